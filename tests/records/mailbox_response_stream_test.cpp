// The streaming "signals" readers against the general buffered reader: same records, same
// refusals.
#include <gtest/gtest.h>

#include <random>

#include "codec/value.h"
#include "core/hex.h"
#include "records/mailbox_response.h"
#include "value_builders.h"

namespace halvo::records {
namespace {

using codec::Value;
using namespace testing;  // the value builders
using Sum = std::variant<MailboxPutAck, MailboxSignals>;

void expect_same_cbor(const core::Bytes& bytes, const std::string& name) {
  codec::CborReader a(bytes);
  auto streamed = WebRtcMailboxResponse::deserialize_cbor(a);
  auto general = codec::from_cbor<Sum>(bytes);
  ASSERT_EQ(streamed.has_value(), general.has_value())
      << name << ": " << (streamed ? general.error().text() : streamed.error().text());
  if (streamed) {
    EXPECT_EQ(streamed->value, *general) << name;
  } else {
    EXPECT_EQ(streamed.error().message(), general.error().message()) << name;
  }
}

void expect_same_json(const std::string& text, const std::string& name) {
  auto streamed = WebRtcMailboxResponse::deserialize_content(text);
  auto general = codec::from_json<Sum>(text);
  ASSERT_EQ(streamed.has_value(), general.has_value())
      << name << ": " << (streamed ? general.error().text() : streamed.error().text());
  if (streamed) {
    EXPECT_EQ(streamed->value, *general) << name;
  } else {
    EXPECT_EQ(streamed.error().message(), general.error().message()) << name;
  }
}

std::vector<std::pair<std::string, Value>> cbor_cases() {
  Value full_item = map_of({{"sender_peer_id", "S"},
                            {"class", "message"},
                            {"item_id", "i"},
                            {"message_id", Value::none()},
                            {"transport_hints", map_of({{"created_at", "c"}, {"expires_at", "e"}})},
                            {"signal_blob", int_seq({0, 255, 24})}});
  return {
      {"empty", map_of({{"kind", "signals"}, {"items", Value::sequence()}})},
      {"full item, kind last", map_of({{"items", seq_of({full_item})}, {"kind", "signals"}})},
      {"array form", seq_of({"signals", seq_of({full_item, full_item})})},
      {"array form extra", seq_of({"signals", Value::sequence(), 1})},
      {"array form short", seq_of({"signals"})},
      {"no items", map_of({{"kind", "signals"}})},
      {"items twice",
       map_of({{"kind", "signals"}, {"items", Value::sequence()}, {"items", Value::sequence()}})},
      {"items by index",
       map_of({{"kind", "signals"}, {Value(0u), Value::sequence()}, {Value(1u), 5}})},
      {"float key", map_of({{"kind", "signals"}, {Value(0.5), Value::sequence()}})},
      {"items not array", map_of({{"kind", "signals"}, {"items", core::Bytes{1}}})},
      {"item not map", map_of({{"kind", "signals"}, {"items", seq_of({7})}})},
      {"item array", map_of({{"kind", "signals"},
                             {"items", seq_of({seq_of({"S", "signal", Value::none(), Value::none(),
                                                       Value::none(), int_seq({1})})})}})},
      {"item array short",
       map_of({{"kind", "signals"}, {"items", seq_of({seq_of({"S", "signal"})})}})},
      {"item array empty", map_of({{"kind", "signals"}, {"items", seq_of({Value::sequence()})}})},
      {"item array long",
       map_of({{"kind", "signals"},
               {"items", seq_of({seq_of({"S", "signal", Value::none(), Value::none(), Value::none(),
                                         int_seq({1}), 9})})}})},
      {"blob byte string",
       map_of({{"kind", "signals"},
               {"items",
                seq_of({map_of({{"sender_peer_id", "S"}, {"signal_blob", core::Bytes{1}}})})}})},
      {"blob element 256",
       map_of({{"kind", "signals"},
               {"items",
                seq_of({map_of({{"sender_peer_id", "S"}, {"signal_blob", int_seq({1, 256})}})})}})},
      {"blob element -1",
       map_of({{"kind", "signals"},
               {"items",
                seq_of({map_of({{"sender_peer_id", "S"}, {"signal_blob", int_seq({-1})}})})}})},
      {"blob element text",
       map_of({{"kind", "signals"},
               {"items",
                seq_of({map_of({{"sender_peer_id", "S"}, {"signal_blob", seq_of({"x"})}})})}})},
      {"no blob",
       map_of({{"kind", "signals"}, {"items", seq_of({map_of({{"sender_peer_id", "S"}})})}})},
      {"no sender",
       map_of({{"kind", "signals"}, {"items", seq_of({map_of({{"signal_blob", int_seq({})}})})}})},
      {"sender twice", map_of({{"kind", "signals"},
                               {"items", seq_of({map_of({{"sender_peer_id", "S"},
                                                         {"sender_peer_id", "S"},
                                                         {"signal_blob", int_seq({})}})})}})},
      {"class null", map_of({{"kind", "signals"},
                             {"items", seq_of({map_of({{"sender_peer_id", "S"},
                                                       {"class", Value::none()},
                                                       {"signal_blob", int_seq({})}})})}})},
      {"bytes keys",
       map_of({{Value(core::to_bytes("kind")), "signals"},
               {Value(core::to_bytes("items")),
                seq_of({map_of({{Value(core::to_bytes("sender_peer_id")), core::to_bytes("S")},
                                {Value(5u), int_seq({3})}})})}})},
      {"unknown members", map_of({{"kind", "signals"},
                                  {"x", map_of({{"y", seq_of({1.5, true})}})},
                                  {"items", seq_of({map_of({{"z", Value::none()},
                                                            {"sender_peer_id", "S"},
                                                            {"signal_blob", int_seq({})}})})}})},
      {"put_ack", map_of({{"kind", "put_ack"}, {"accepted", true}})},
      {"kind twice",
       map_of({{"kind", "signals"}, {"kind", "signals"}, {"items", Value::sequence()}})},
      {"kind unknown", map_of({{"kind", "signal"}, {"items", Value::sequence()}})},
      {"kind not text", map_of({{"kind", 1}, {"items", Value::sequence()}})},
      {"no kind", map_of({{"items", Value::sequence()}})},
      {"empty array", Value::sequence()},
      {"scalar", Value(3)},
  };
}

TEST(MailboxResponseStream, CborMatchesTheGeneralReader) {
  for (const auto& [name, value] : cbor_cases()) {
    expect_same_cbor(cbor_of(value), name);
  }
}

TEST(MailboxResponseStream, JsonMatchesTheGeneralReader) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", R"({"kind":"signals","items":[]})"},
      {"kind last",
       R"({"items":[{"sender_peer_id":"S","class":{"message":null},"signal_blob":[1,2]}],"kind":"signals"})"},
      {"array form",
       R"(["signals",[["S","message",null,"m",{"created_at":"c","expires_at":"e"},[255]]]])"},
      {"array short", R"(["signals"])"},
      {"array extra", R"(["signals",[],{}])"},
      {"blob float", R"({"kind":"signals","items":[{"sender_peer_id":"S","signal_blob":[1.0]}]})"},
      {"blob 256", R"({"kind":"signals","items":[{"sender_peer_id":"S","signal_blob":[256]}]})"},
      {"blob not array",
       R"({"kind":"signals","items":[{"sender_peer_id":"S","signal_blob":"AQ=="}]})"},
      {"hints array short",
       R"({"kind":"signals","items":[{"sender_peer_id":"S","transport_hints":[null,null],"signal_blob":[]}]})"},
      {"no items", R"({"kind":"signals","note":[1,2,{"a":null}]})"},
      {"items twice", R"({"kind":"signals","items":[],"items":[]})"},
      {"item scalar", R"({"kind":"signals","items":[1]})"},
      {"trailing", R"({"kind":"signals","items":[]} x)"},
      {"trailing array form", R"(["signals",[]] x)"},
      {"kind twice", R"({"kind":"signals","kind":"signals","items":[]})"},
      {"put_ack", R"({"kind":"put_ack","accepted":true,"reason":"r"})"},
      {"malformed", R"({"kind":"signals","items":[{"sender_peer_id":"S",]})"},
  };
  for (const auto& [name, text] : cases) {
    expect_same_json(text, name);
  }
}

TEST(MailboxResponseStream, MutatedInputsMatchTheGeneralReader) {
  std::mt19937 rng(20261221);
  std::vector<core::Bytes> seeds;
  for (const auto& [name, value] : cbor_cases()) {
    seeds.push_back(cbor_of(value));
  }
  for (int round = 0; round < 20000; ++round) {
    core::Bytes b = seeds[rng() % seeds.size()];
    testing::mutate_bytes(rng, b);
    codec::CborReader a(b);
    auto streamed = WebRtcMailboxResponse::deserialize_cbor(a);
    auto general = codec::from_cbor<Sum>(b);
    ASSERT_EQ(streamed.has_value(), general.has_value())
        << "round " << round << " " << core::hex_encode(b) << ": "
        << (streamed ? general.error().text() : streamed.error().text());
    if (streamed) {
      EXPECT_EQ(streamed->value, *general) << "round " << round;
    }
  }
}

TEST(MailboxResponseStream, MutatedJsonMatchesTheGeneralReader) {
  std::mt19937 rng(7);
  const std::vector<std::string> seeds = {
      R"({"kind":"signals","items":[{"sender_peer_id":"S","class":"message","item_id":"i",)"
      R"("transport_hints":{"turn_urls":["u"],"created_at":"c","expires_at":"e"},)"
      R"("signal_blob":[0,1,255]}],"x":[1,{"y":null}]})",
      R"(["signals",[["S","signal",null,null,null,[9,8]]]])",
  };
  const std::string alphabet = "{}[],:\"0123456789-.e nulltrue\\x";
  for (int round = 0; round < 20000; ++round) {
    std::string t = seeds[rng() % seeds.size()];
    std::size_t at = rng() % t.size();
    switch (rng() % 3) {
      case 0:
        t[at] = alphabet[rng() % alphabet.size()];
        break;
      case 1:
        t.erase(at, 1);
        break;
      default:
        t.insert(at, 1, alphabet[rng() % alphabet.size()]);
    }
    auto streamed = WebRtcMailboxResponse::deserialize_content(t);
    auto general = codec::from_json<Sum>(t);
    ASSERT_EQ(streamed.has_value(), general.has_value())
        << t << ": " << (streamed ? general.error().text() : streamed.error().text());
    if (streamed) {
      EXPECT_EQ(streamed->value, *general) << t;
    }
  }
}

}  // namespace
}  // namespace halvo::records

namespace halvo::records {
namespace {

TEST(MailboxResponseStream, NestingBudgetHoldsInSkippedMembers) {
  auto nested_cbor = [](int depth) {
    core::Bytes b = {0xA3};
    codec::CborWriter w(b);
    w.write_text("kind");
    w.write_text("signals");
    w.write_text("items");
    w.begin_array(0);
    w.write_text("unknown");
    for (int i = 0; i < depth; ++i) {
      w.begin_array(1);
    }
    w.write_uint(1);
    return b;
  };
  for (int depth : {100, 254, 255, 300, 100000}) {
    expect_same_cbor(nested_cbor(depth), "depth " + std::to_string(depth));
  }
  core::Bytes deepest = nested_cbor(100000);
  codec::CborReader r(deepest);
  auto deep = WebRtcMailboxResponse::deserialize_cbor(r);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), codec::CodecErrorKind::DepthLimit);

  auto nested_json = [](int depth) {
    return R"({"kind":"signals","items":[],"unknown":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  for (int depth : {10, 126, 127, 128, 200, 100000}) {
    expect_same_json(nested_json(depth), "json depth " + std::to_string(depth));
  }
}

}  // namespace
}  // namespace halvo::records
