#include <gtest/gtest.h>

#include "codec/value.h"
#include "core/hex.h"
#include "records/call_signal.h"
#include "records/webrtc_signal.h"
#include "value_builders.h"

namespace halvo::records {
namespace {

using codec::Value;
using namespace testing;  // the value builders

const core::Uuid kId = *core::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
const std::string kIdText = "00112233-4455-6677-8899-aabbccddeeff";

std::string call_json(const std::string& body) {
  return R"({"sender_public_key":"k","sender_signature":"s","body":)" + body + "}";
}

Value id_bytes(std::size_t n = 16) {
  core::Bytes b(kId.bytes.begin(), kId.bytes.end());
  b.resize(n);
  return Value(b);
}

Value signal_with_body(Value body) {
  return map_of({{"sender_public_key", "k"}, {"sender_signature", "s"}, {"body", std::move(body)}});
}

TEST(CallSignalRecord, JsonFormAndRoundTrips) {
  CallSignal busy{"x", "y", CallSignalBusy{kId}};
  EXPECT_EQ(busy.to_json(), R"({"sender_public_key":"x","sender_signature":"y","body":)"
                            R"({"kind":"busy","call_id":")" +
                                kIdText + R"("}})");
  std::vector<CallSignalBody> bodies = {
      CallSignalOffer{kId, "v=0\r\n", core::Bytes(64, 200), 1},
      CallSignalAnswer{kId, "", {}},
      CallSignalIceCandidate{kId, "c", std::nullopt, std::nullopt},
      CallSignalIceCandidate{kId, "c", "0", 65535},
      CallSignalHangup{kId, SignalCloseReason::NetworkDrop},
      CallSignalReject{kId, CallRejectReason::RateLimited},
      CallSignalBusy{kId},
      CallSignalNoMicrophone{kId},
      CallSignalNoAnswer{kId},
  };
  for (const auto& body : bodies) {
    CallSignal s{"k", "s", body};
    auto from_cbor = CallSignal::from_cbor(s.to_cbor());
    ASSERT_TRUE(from_cbor.has_value())
        << call_signal_kind(body) << ": " << from_cbor.error().text();
    EXPECT_EQ(*from_cbor, s);
    auto from_json = CallSignal::from_json(s.to_json());
    ASSERT_TRUE(from_json.has_value())
        << call_signal_kind(body) << ": " << from_json.error().text();
    EXPECT_EQ(*from_json, s);
    auto from_value = CallSignal::from_value(*codec::parse_json_value(s.to_json()));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(*from_value, s);
  }
  // Absent optional members are written as null.
  std::string ice_json = CallSignal{"k", "s", bodies[2]}.to_json();
  EXPECT_NE(ice_json.find(R"("sdp_mid":null,"sdp_m_line_index":null)"), std::string::npos);
}

TEST(CallSignalRecord, BufferedReaderRules) {
  struct Row {
    const char* name;
    std::string json;
    std::string error;  // empty: accepted
  };
  std::string id = "\"" + kIdText + "\"";
  std::vector<Row> rows = {
      {"kind last", call_json(R"({"call_id":)" + id + R"(,"kind":"busy"})"), ""},
      {"busy with sdp", call_json(R"({"kind":"busy","sdp":"x","call_id":)" + id + "}"), ""},
      {"answer with protocol_version",
       call_json(R"({"kind":"answer","call_id":)" + id +
                 R"(,"sdp":"","dtls_fingerprint_sig":[],"protocol_version":1})"),
       ""},
      {"kind index 0",
       call_json(R"({"kind":0,"call_id":)" + id +
                 R"(,"sdp":"","dtls_fingerprint_sig":[],"protocol_version":1})"),
       ""},
      {"uuid forms",
       call_json(R"({"kind":"busy","call_id":"urn:uuid:00112233-4455-6677-8899-AABBCCDDEEFF"})"),
       ""},
      {"body array", call_json(R"(["busy",)" + id + "]"), ""},
      {"ice without optionals",
       call_json(R"({"kind":"ice_candidate","call_id":)" + id + R"(,"candidate":"c"})"), ""},
      {"reason as map",
       call_json(R"({"kind":"hangup","call_id":)" + id + R"(,"reason":{"normal":{}}})"), ""},
      {"reason as map to null",
       call_json(R"({"kind":"hangup","call_id":)" + id + R"(,"reason":{"normal":null}})"), ""},
      {"outer extra member",
       R"({"x":1,"sender_public_key":"k","sender_signature":"s","body":["busy",)" + id + "]}", ""},
      {"offer without version",
       call_json(R"({"kind":"offer","call_id":)" + id + R"(,"sdp":"","dtls_fingerprint_sig":[]})"),
       "missing field `protocol_version`"},
      {"hangup without reason", call_json(R"({"kind":"hangup","call_id":)" + id + "}"),
       "missing field `reason`"},
      {"reject with close reason",
       call_json(R"({"kind":"reject","call_id":)" + id + R"(,"reason":"timeout"})"),
       "unknown variant `timeout`, expected one of `user_declined`, `unverified`, `rate_limited`"},
      {"hangup with reject reason",
       call_json(R"({"kind":"hangup","call_id":)" + id + R"(,"reason":"user_declined"})"),
       "unknown variant `user_declined`, expected one of `normal`, `network_drop`, `timeout`"},
      {"kind OFFER", call_json(R"({"kind":"OFFER"})"),
       "unknown variant `OFFER`, expected one of `offer`, `answer`, `ice_candidate`, `hangup`, "
       "`reject`, `busy`, `no_microphone`, `no_answer`"},
      {"kind 8", call_json(R"({"kind":8})"),
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"kind float", call_json(R"({"kind":1.5})"), "expected variant identifier"},
      {"index 65536",
       call_json(R"({"kind":"ice_candidate","call_id":)" + id +
                 R"(,"candidate":"c","sdp_m_line_index":65536})"),
       "invalid value: integer `65536`, expected u16"},
      {"reason key as digit text",
       call_json(R"({"kind":"hangup","call_id":)" + id + R"(,"reason":{"2":null}})"),
       "unknown variant `2`"},
      {"reason empty map", call_json(R"({"kind":"hangup","call_id":)" + id + R"(,"reason":{}})"),
       "invalid value: map, expected map with a single key"},
      {"reason number", call_json(R"({"kind":"hangup","call_id":)" + id + R"(,"reason":2})"),
       "invalid type: integer `2`, expected string or map"},
      {"reason map to 1",
       call_json(R"({"kind":"hangup","call_id":)" + id + R"(,"reason":{"normal":1}})"),
       "invalid type: integer `1`, expected unit"},
      {"busy array with extra", call_json(R"(["busy",)" + id + ",1]"),
       "invalid length 2, expected 1 element in sequence"},
      {"busy array short", call_json(R"(["busy"])"),
       "invalid length 0, expected struct variant CallSignalBody::Busy with 1 element"},
      {"offer array short", call_json(R"(["offer",)" + id + "]"),
       "invalid length 1, expected struct variant CallSignalBody::Offer with 4 elements"},
      {"empty body array", call_json("[]"), "missing field `kind`"},
      {"body not a record", call_json("1"), "expected internally tagged enum CallSignalBody"},
      {"outer short array", R"(["k","s"])",
       "invalid length 2, expected struct CallSignal with 3 elements"},
      {"outer long array", R"(["k","s",["busy",)" + id + "],1]",
       "invalid length 4, expected 3 elements in sequence"},
      {"bad uuid", call_json(R"({"kind":"busy","call_id":"0011"})"), "UUID parsing failed: "},
      {"uuid not text", call_json(R"({"kind":"busy","call_id":5})"),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"sig element 256",
       call_json(R"({"kind":"answer","call_id":)" + id +
                 R"(,"sdp":"","dtls_fingerprint_sig":[256]})"),
       "invalid value: integer `256`, expected u8"},
      {"duplicate body member",
       call_json(R"({"kind":"busy","call_id":)" + id + R"(,"call_id":)" + id + "}"),
       "duplicate field `call_id`"},
  };
  for (const auto& row : rows) {
    auto v = codec::parse_json_value(row.json);
    ASSERT_TRUE(v.has_value()) << row.name;
    auto r = CallSignal::from_value(*v);
    if (row.error.empty()) {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_NE(r.error().text().find(row.error), std::string::npos)
          << row.name << ": " << r.error().text();
    }
  }
}

TEST(CallSignalRecord, BinaryReaderRules) {
  struct Row {
    const char* name;
    Value input;
    std::string error;
  };
  std::vector<Row> rows = {
      {"uuid as text", signal_with_body(map_of({{"kind", "busy"}, {"call_id", kIdText}})), ""},
      {"uuid of 15 bytes", signal_with_body(map_of({{"kind", "busy"}, {"call_id", id_bytes(15)}})),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"reason map to cbor null",
       signal_with_body(map_of({{"kind", "hangup"},
                                {"call_id", id_bytes()},
                                {"reason", map_of({{"normal", Value::none()}})}})),
       "invalid type: Option value, expected unit"},
      {"reason map to empty map",
       signal_with_body(map_of({{"kind", "hangup"},
                                {"call_id", id_bytes()},
                                {"reason", map_of({{"normal", Value::map()}})}})),
       ""},
      {"reject reason index 2",
       signal_with_body(map_of({{"kind", "reject"},
                                {"call_id", id_bytes()},
                                {"reason", map_of({{Value(2u), Value::map()}})}})),
       ""},
      {"sig as byte string",
       signal_with_body(map_of({{"kind", "answer"},
                                {"call_id", id_bytes()},
                                {"sdp", ""},
                                {"dtls_fingerprint_sig", core::Bytes(64, 1)}})),
       "invalid type: byte array, expected a sequence"},
      {"kind index refused in binary",
       signal_with_body(map_of({{"kind", 5}, {"call_id", id_bytes()}})),
       "expected variant identifier"},
      {"body missing", map_of({{"sender_public_key", "k"}, {"sender_signature", "s"}}),
       "missing field `body`"},
      {"key twice",
       [] {
         Value m = signal_with_body(map_of({{"kind", "busy"}, {"call_id", id_bytes()}}));
         m.insert("sender_signature", "t");
         return m;
       }(),
       "duplicate field `sender_signature`"},
      {"integer member keys in the body",
       signal_with_body(map_of({{"kind", "ice_candidate"},
                                {Value(0u), id_bytes()},
                                {Value(1u), "c"},
                                {Value(4u), "skipped"}})),
       ""},
  };
  for (const auto& row : rows) {
    auto r = CallSignal::from_cbor(cbor_of(row.input));
    if (row.error.empty()) {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_NE(r.error().text().find(row.error), std::string::npos)
          << row.name << ": " << r.error().text();
    }
  }
  auto reject = CallSignal::from_cbor(
      cbor_of(signal_with_body(map_of({{"kind", "reject"},
                                       {"call_id", id_bytes()},
                                       {"reason", map_of({{Value(2u), Value::map()}})}}))));
  ASSERT_TRUE(reject.has_value());
  EXPECT_EQ(std::get<CallSignalReject>(reject->body).reason, CallRejectReason::RateLimited);
}

TEST(WebRtcSignalRecord, FormsAndRules) {
  WebRtcSignal busy{"k", "s", WebRtcSignalBusy{kId}};
  EXPECT_EQ(core::hex_encode(busy.to_cbor()),
            "a3"
            "71" +
                core::hex_encode(core::as_bytes("sender_public_key")) +
                "616b"
                "70" +
                core::hex_encode(core::as_bytes("sender_signature")) +
                "6173"
                "64" +
                core::hex_encode(core::as_bytes("body")) +
                "a2"
                "64" +
                core::hex_encode(core::as_bytes("kind")) + "64" +
                core::hex_encode(core::as_bytes("busy")) + "6a" +
                core::hex_encode(core::as_bytes("session_id")) + "50" +
                "00112233445566778899aabbccddeeff");
  auto ice = WebRtcSignal::from_json(
      R"({"sender_public_key":"k","sender_signature":"s","body":{"candidate":"c","session_id":")" +
      kIdText + R"(","kind":"ice_candidate"}})");
  ASSERT_TRUE(ice.has_value()) << ice.error().text();
  const auto& candidate = std::get<WebRtcSignalIceCandidate>(ice->body);
  EXPECT_FALSE(candidate.sdp_mid.has_value());
  EXPECT_FALSE(candidate.sdp_m_line_index.has_value());
  // Written again, both optional members are present as null.
  EXPECT_NE(
      core::hex_encode(ice->to_cbor()).find(core::hex_encode(core::as_bytes("sdp_mid")) + "f6"),
      std::string::npos);

  struct Row {
    const char* name;
    std::string json;
    std::string error;
  };
  std::string id = "\"" + kIdText + "\"";
  auto with_body = [](const std::string& b) {
    return R"({"sender_public_key":"k","sender_signature":"s","body":)" + b + "}";
  };
  std::vector<Row> rows = {
      {"array outer", R"(["k","s",["busy",)" + id + "]]", ""},
      {"busy array short", with_body(R"(["busy"])"),
       "invalid length 0, expected struct variant WebRtcSignalBody::Busy with 1 element"},
      {"empty body array", with_body("[]"), "missing field `kind`"},
      {"kind Offer", with_body(R"({"kind":"Offer"})"),
       "unknown variant `Offer`, expected one of `offer`, `answer`, `ice_candidate`, `close`, "
       "`reject`, `busy`"},
      {"kind as number in text form", with_body(R"({"kind":0})"), "expected variant identifier"},
      {"version 1.0",
       with_body(R"({"kind":"offer","session_id":)" + id +
                 R"(,"sdp":"","dtls_fingerprint_sig":[],"protocol_version":1.0})"),
       "invalid type: floating point `1.0`, expected u16"},
      {"version 65536",
       with_body(R"({"kind":"offer","session_id":)" + id +
                 R"(,"sdp":"","dtls_fingerprint_sig":[],"protocol_version":65536})"),
       "invalid value: integer `65536`, expected u16"},
      {"close reason object",
       with_body(R"({"kind":"close","session_id":)" + id + R"(,"reason":{"timeout":null}})"), ""},
      {"close reason Timeout",
       with_body(R"({"kind":"close","session_id":)" + id + R"(,"reason":"Timeout"})"),
       "unknown variant `Timeout`"},
      {"reject reason of calls",
       with_body(R"({"kind":"reject","session_id":)" + id + R"(,"reason":"user_declined"})"),
       "unknown variant `user_declined`, expected one of `unverified`, `rate_limited`, "
       "`unsupported_version`, `invalid_media_identity`, `data_channel_unavailable`"},
      {"trailing value", with_body(R"(["busy",)" + id + "]") + " {}", "trailing characters"},
      {"missing key", R"({"sender_signature":"s","body":["busy",)" + id + "]}",
       "missing field `sender_public_key`"},
      {"short outer array", R"(["k"])",
       "invalid length 1, expected struct WebRtcSignal with 3 elements"},
  };
  for (const auto& row : rows) {
    auto r = WebRtcSignal::from_json(row.json);
    if (row.error.empty()) {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_NE(r.error().text().find(row.error), std::string::npos)
          << row.name << ": " << r.error().text();
    }
  }
  // Binary: a reject reason given as {4: {}} reads as data_channel_unavailable; 5 is refused.
  for (auto [index, ok] : {std::pair{4u, true}, std::pair{5u, false}}) {
    auto r = WebRtcSignal::from_cbor(
        cbor_of(signal_with_body(map_of({{"kind", "reject"},
                                         {"session_id", id_bytes()},
                                         {"reason", map_of({{Value(index), Value::map()}})}}))));
    EXPECT_EQ(r.has_value(), ok) << index;
    if (ok) {
      EXPECT_EQ(std::get<WebRtcSignalReject>(r->body).reason,
                WebRtcRejectReason::DataChannelUnavailable);
    } else {
      EXPECT_EQ(r.error().message(),
                "invalid value: integer `5`, expected variant index 0 <= i < 5");
    }
  }
}

}  // namespace
}  // namespace halvo::records

namespace halvo::records {
namespace {

// A record with an optional signal member, as an acknowledgement carries one.
struct SignalHolder {
  std::optional<WebRtcSignal> signal;
  static const codec::RecordTable<SignalHolder>& codec_table() {
    static const codec::RecordTable<SignalHolder> table{
        "SignalHolder", {codec::field<&SignalHolder::signal>("signal")}};
    return table;
  }
};

TEST(WebRtcSignalRecord, OptionalSignalMember) {
  SignalHolder none;
  core::Bytes written = codec::to_cbor(none);
  EXPECT_EQ(core::hex_encode(written),
            "a1"
            "66" +
                core::hex_encode(core::as_bytes("signal")) + "f6");
  core::Bytes undefined = written;
  undefined.back() = 0xF7;
  auto read = codec::from_cbor<SignalHolder>(undefined);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->signal.has_value());
  SignalHolder some{WebRtcSignal{"k", "s", WebRtcSignalBusy{kId}}};
  auto back = codec::from_cbor<SignalHolder>(codec::to_cbor(some));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->signal, some.signal);
}

}  // namespace
}  // namespace halvo::records
