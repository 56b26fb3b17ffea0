#include "records/call_signal_ack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo::records {
namespace {

core::Bytes text_key(std::string_view key) {
  core::Bytes out;
  out.push_back(static_cast<std::uint8_t>(0x60 + key.size()));
  for (char c : key) {
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

core::Bytes cat(std::initializer_list<core::Bytes> parts) {
  core::Bytes out;
  for (const auto& p : parts) {
    for (std::uint8_t b : p) {
      out.push_back(b);
    }
  }
  return out;
}

const core::Uuid kId = [] {
  core::Uuid id;
  for (std::uint8_t i = 0; i < 16; ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  return id;
}();

core::Bytes id_bytes(std::size_t length = 16) {
  core::Bytes out;
  out.push_back(static_cast<std::uint8_t>(0x40 + length));
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(kId.bytes[i]);
  }
  return out;
}

TEST(CallSignalAck, WrittenAsATwoEntryMapInOrder) {
  for (bool accepted : {false, true}) {
    const core::Bytes expected = cat({{0xa2},
                                      text_key("call_id"),
                                      id_bytes(),
                                      text_key("accepted"),
                                      {static_cast<std::uint8_t>(accepted ? 0xf5 : 0xf4)}});
    const CallSignalAck ack{kId, accepted};
    EXPECT_EQ(ack.to_cbor(), expected);
    auto back = CallSignalAck::from_cbor(expected);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, ack);
  }
}

TEST(CallSignalAck, ReaderRules) {
  struct Row {
    const char* name;
    core::Bytes input;
    const char* error;  // "" when it reads
  };
  const core::Bytes yes{0xf5};
  const std::vector<Row> rows = {
      {"indefinite map",
       cat({{0xbf}, text_key("call_id"), id_bytes(), text_key("accepted"), yes, {0xff}}), ""},
      {"members swapped", cat({{0xa2}, text_key("accepted"), yes, text_key("call_id"), id_bytes()}),
       ""},
      {"unknown key skipped",
       cat({{0xa3},
            text_key("call_id"),
            id_bytes(),
            text_key("extra"),
            {0x01},
            text_key("accepted"),
            yes}),
       ""},
      {"no call id", cat({{0xa1}, text_key("accepted"), yes}), "missing field `call_id`"},
      {"no accepted", cat({{0xa1}, text_key("call_id"), id_bytes()}), "missing field `accepted`"},
      {"repeated key",
       cat({{0xa3},
            text_key("call_id"),
            id_bytes(),
            text_key("accepted"),
            yes,
            text_key("accepted"),
            yes}),
       "duplicate"},
      {"short call id", cat({{0xa2}, text_key("call_id"), id_bytes(15), text_key("accepted"), yes}),
       "16"},
      {"accepted not a bool",
       cat({{0xa2}, text_key("call_id"), id_bytes(), text_key("accepted"), {0x01}}), "bool"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = CallSignalAck::from_cbor(row.input);
    if (std::string_view(row.error).empty()) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->call_id, kId);
      EXPECT_TRUE(read->accepted);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().text().find(row.error), std::string::npos) << read.error().text();
    }
  }
}

}  // namespace
}  // namespace halvo::records
