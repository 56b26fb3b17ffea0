// Device descriptor forms: golden CBOR and JSON bytes (produced independently with python
// cbor2 and json), the readers' rules and the canonical signed text.
#include "records/device_descriptor.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "records/cbor_map_builder.h"
#include "records/descriptor_samples.h"

namespace halvo::records {
namespace {

using testing::CborEntries;
using testing::hex;

TEST(DeviceDescriptorTest, GoldenCborAndJson) {
  for (bool with_version : {true, false}) {
    const DeviceDescriptor d = testing::sample_descriptor(with_version);
    core::Bytes cbor;
    d.encode_cbor(cbor);
    EXPECT_EQ(core::hex_encode(cbor),
              with_version ? testing::kDescriptorCbor10 : testing::kDescriptorCbor9);
    std::string json;
    d.serialize(json);
    EXPECT_EQ(json, with_version ? testing::kDescriptorJson10 : testing::kDescriptorJson9);

    codec::CborReader reader(cbor);
    EXPECT_EQ(DeviceDescriptor::decode_cbor(reader).value(), d);
    codec::JsonReader json_reader(json);
    EXPECT_EQ(DeviceDescriptor::deserialize(json_reader).value(), d);
  }
}

TEST(DeviceDescriptorTest, CanonicalText) {
  DeviceDescriptor d = testing::sample_descriptor(true);
  const std::string head =
      "halvo-device-descriptor:v2|acct=|0123456789abcdef0123456789abcdef|devkey=|12D3KooWDevice|"
      "2026-12-21T20:15:00+00:00|2027-01-20T20:15:00+00:00|-1";
  EXPECT_EQ(d.canonical_text(), head + "|0.1.0");
  d.app_version.reset();
  EXPECT_EQ(d.canonical_text(), head + "|");
  d.version = 1;
  d.app_version = "0.1.0";
  EXPECT_EQ(d.canonical_text(), "halvo-device-descriptor:v1" + head.substr(26));
  d.version = 3;
  d.registry_epoch = 42;
  d.app_version = " x ";  // entered as it stands
  EXPECT_EQ(d.canonical_text(),
            "halvo-device-descriptor:v3|acct=|0123456789abcdef0123456789abcdef|devkey=|"
            "12D3KooWDevice|2026-12-21T20:15:00+00:00|2027-01-20T20:15:00+00:00|42| x ");
}

TEST(DeviceDescriptorTest, CborReaderRules) {
  const auto base = CborEntries::from_map(hex(testing::kDescriptorCbor10));
  struct Row {
    const char* what;
    core::Bytes input;
    std::string error;  // empty: reads
    bool has_app_version = true;
  };
  const std::vector<Row> rows = {
      {"indefinite map", base.encode(true), ""},
      {"app_version null", CborEntries(base).set("app_version", {0xF6}).encode(), "", false},
      {"app_version undefined", CborEntries(base).set("app_version", {0xF7}).encode(), "", false},
      {"unknown key with nested value",
       CborEntries(base).add("future", hex("a1618182a0f6")).encode(), ""},
      {"version 3 reads", CborEntries(base).set("version", {0x03}).encode(), ""},
      {"version twice", CborEntries(base).add("version", {0x02}).encode(),
       "duplicate field `version`"},
      {"missing device_id", CborEntries(base).drop("device_id").encode(),
       "missing field `device_id`"},
      {"signature missing", CborEntries(base).drop("signature_by_account").encode(),
       "missing field `signature_by_account`"},
      {"epoch as float",
       CborEntries(base).set("registry_epoch", hex("fb4000000000000000")).encode(), "?"},
      {"text as byte string", CborEntries(base).set("account_id", hex("4161")).encode(), "?"},
      {"an array", hex("80"), "?"},
  };
  for (const auto& row : rows) {
    codec::CborReader reader(row.input);
    auto read = DeviceDescriptor::decode_cbor(reader);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << row.what << ": " << read.error().text();
      EXPECT_EQ(read->app_version.has_value(), row.has_app_version) << row.what;
    } else {
      ASSERT_FALSE(read) << row.what;
      if (row.error != "?") {
        EXPECT_EQ(read.error().text(), row.error) << row.what;
      }
    }
  }
}

TEST(DeviceDescriptorTest, JsonReaderRules) {
  const std::string array_head =
      R"([2,"acct=","dev","key=","peer","2026-12-21T20:15:00+00:00","2027-01-20T20:15:00+00:00",-1,)";
  struct Row {
    std::string text;
    std::string error;  // message without position; empty: reads
  };
  const std::vector<Row> rows = {
      {array_head + R"(null,"sig="])", ""},
      {array_head + R"("0.1.0","sig="])", ""},
      {array_head + R"("sig="])",
       "invalid length 9, expected struct DeviceDescriptor with 10 elements"},
      {array_head + R"(null,"sig=",1])", "trailing characters"},
      {std::string(testing::kDescriptorJson9).replace(1, 12, R"("version":2.0,)"),
       "invalid type: floating point `2.0`, expected i64"},
      {std::string(testing::kDescriptorJson9).replace(1, 12, ""), "missing field `version`"},
      {R"({"app_version":null,)" + std::string(testing::kDescriptorJson9).substr(1), ""},
  };
  for (const auto& row : rows) {
    codec::JsonReader reader(row.text);
    auto read = DeviceDescriptor::deserialize(reader);
    if (row.error.empty()) {
      EXPECT_TRUE(read) << row.text << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << row.text;
      EXPECT_EQ(read.error().message(), row.error) << row.text;
    }
  }
}

}  // namespace
}  // namespace halvo::records
