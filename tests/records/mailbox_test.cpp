#include <gtest/gtest.h>

#include "codec/value.h"
#include "core/hex.h"
#include "records/mailbox_request.h"
#include "records/mailbox_response.h"
#include "value_builders.h"

namespace halvo::records {
namespace {

using codec::Value;
using namespace testing;  // the value builders

// A buffered-value map built in order (duplicates allowed), for writing test inputs.

codec::CodecResult<WebRtcMailboxRequest> read_request(const Value& v) {
  core::Bytes bytes = cbor_of(v);
  codec::CborReader r(bytes);
  return WebRtcMailboxRequest::deserialize_cbor(r);
}
codec::CodecResult<WebRtcMailboxResponse> read_response(const Value& v) {
  core::Bytes bytes = cbor_of(v);
  codec::CborReader r(bytes);
  return WebRtcMailboxResponse::deserialize_cbor(r);
}

Value put_map(std::initializer_list<std::pair<Value, Value>> extra, bool with_class = true) {
  Value m = map_of({{"kind", "put"}, {"protocol_version", "/halvo/mailbox/2.0.0"}});
  if (with_class) {
    m.insert("class", "message");
  }
  for (const auto& [k, v] :
       std::initializer_list<std::pair<Value, Value>>{{"recipient_peer_id", "R"},
                                                      {"sender_peer_id", "S"},
                                                      {"signal_blob", int_seq({1, 2})},
                                                      {"created_at", "c"},
                                                      {"expires_at", "e"}}) {
    m.insert(k, v);
  }
  for (const auto& [k, v] : extra) {
    m.insert(k, v);
  }
  return m;
}

TEST(MailboxRequest, RoundTripsAndWritesDeterministicJson) {
  std::vector<WebRtcMailboxRequest> requests = {
      {MailboxGet{"/halvo/mailbox/2.0.0", std::nullopt, "P", {}, "t"}},
      {MailboxGet{"/halvo/mailbox/2.0.0", MailboxItemClass::Message, "P", {"a", "b"}, "t"}},
      {MailboxPut{"/halvo/mailbox/2.0.0",
                  MailboxItemClass::Signal,
                  "R",
                  "S",
                  {},
                  std::nullopt,
                  std::nullopt,
                  "c",
                  "e"}},
      {MailboxPut{"/halvo/mailbox/2.0.0",
                  MailboxItemClass::Message,
                  "R",
                  "S",
                  {0, 23, 24, 255},
                  "m",
                  MailboxTransportHints{"M", "T", {"turn:x"}, "c", "e"},
                  "c",
                  "e"}},
  };
  for (const auto& request : requests) {
    core::Bytes bytes;
    request.serialize_cbor(bytes);
    codec::CborReader r(bytes);
    auto back = WebRtcMailboxRequest::deserialize_cbor(r);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, request);
    EXPECT_EQ(request.to_json(), request.to_json());
  }
  EXPECT_EQ(requests[0].to_json(),
            R"({"kind":"get","protocol_version":"/halvo/mailbox/2.0.0","requester_peer_id":"P",)"
            R"("ack_item_ids":[],"created_at":"t"})");
  EXPECT_EQ(requests[3].to_json(),
            R"({"kind":"put","protocol_version":"/halvo/mailbox/2.0.0","class":"message",)"
            R"("recipient_peer_id":"R","sender_peer_id":"S","signal_blob":[0,23,24,255],)"
            R"("message_id":"m","transport_hints":{"mailbox_peer_id":"M","turn_peer_id":"T",)"
            R"("turn_urls":["turn:x"],"created_at":"c","expires_at":"e"},"created_at":"c",)"
            R"("expires_at":"e"})");
  EXPECT_EQ(requests[2].to_json(),
            R"({"kind":"put","protocol_version":"/halvo/mailbox/2.0.0","class":"signal",)"
            R"("recipient_peer_id":"R","sender_peer_id":"S","signal_blob":[],"created_at":"c",)"
            R"("expires_at":"e"})");
}

TEST(MailboxRequest, MemberWritersMatchTheRecordWriter) {
  std::string out = "{";
  serialize_class_member(out, true, MailboxItemClass::Message);
  serialize_signal_blob_member(out, false, core::Bytes{0, 255});
  serialize_transport_hints_member(out, false,
                                   MailboxTransportHints{std::nullopt, std::nullopt, {}, "c", "e"});
  out += "}";
  EXPECT_EQ(out, R"({"class":"message","signal_blob":[0,255],"transport_hints":{"turn_urls":[],)"
                 R"("created_at":"c","expires_at":"e"}})");
  core::Bytes hints;
  cbor_write_optional_transport_hints(hints, std::nullopt);
  EXPECT_EQ(core::hex_encode(hints),
            "6f" + core::hex_encode(core::as_bytes("transport_hints")) + "f6");
}

TEST(MailboxRequest, ReaderDefaultsAndForms) {
  {
    auto r = read_request(put_map({}, false));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(std::get<MailboxPut>(r->value).item_class, MailboxItemClass::Signal);
  }
  {
    auto r = read_request(map_of({{"protocol_version", "v"},
                                  {"requester_peer_id", "P"},
                                  {"created_at", "t"},
                                  {"kind", "get"}}));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const auto& get = std::get<MailboxGet>(r->value);
    EXPECT_FALSE(get.item_class.has_value());
    EXPECT_TRUE(get.ack_item_ids.empty());
  }
  {
    auto r = read_request(map_of({{"kind", "get"},
                                  {"protocol_version", "v"},
                                  {"class", Value::none()},
                                  {"requester_peer_id", "P"},
                                  {"created_at", "t"}}));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_FALSE(std::get<MailboxGet>(r->value).item_class.has_value());
  }
  {
    auto r = read_request(seq_of({"get", "v", Value::none(), "P", Value::sequence(), "t"}));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(std::get<MailboxGet>(r->value), (MailboxGet{"v", std::nullopt, "P", {}, "t"}));
  }
  {
    // Integer keys name members by index; unknown keys of any shape are skipped.
    auto r = read_request(map_of({{"kind", "get"},
                                  {Value(0u), "v"},
                                  {Value(2u), "P"},
                                  {Value(4u), "t"},
                                  {"note", map_of({{"x", seq_of({1.5})}})}}));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(std::get<MailboxGet>(r->value).requester_peer_id, "P");
  }
}

TEST(MailboxRequest, ReaderRefusals) {
  Value put_missing_two = map_of({{"kind", "put"},
                                  {"protocol_version", "v"},
                                  {"recipient_peer_id", "R"},
                                  {"created_at", "c"},
                                  {"expires_at", "e"}});
  Value put_no_expiry = put_map({});
  put_no_expiry.as_map().pop_back();
  struct Row {
    const char* name;
    Value input;
    std::string error;
  };
  std::vector<Row> rows = {
      {"put class null", put_map({{"class", Value::none()}}, false),
       "invalid type: Option value, expected string or map"},
      {"blob as byte string", put_map({{"signal_blob", core::Bytes{1, 2}}}, true),
       "duplicate field `signal_blob`"},
      {"kind in capitals", put_map({{"kind", "PUT"}}, true), "duplicate field `kind`"},
      {"unknown kind", map_of({{"kind", "PUT"}}), "unknown variant `PUT`, expected `put` or `get`"},
      {"no expiry", put_no_expiry, "missing field `expires_at`"},
      {"no sender and blob", put_missing_two, "missing field `sender_peer_id`"},
      {"short array", seq_of({"get", "v"}),
       "invalid length 2, expected struct variant WebRtcMailboxRequest::Get with 5 elements"},
      {"long array", seq_of({"get", "v", Value::none(), "P", Value::sequence(), "t", 1}),
       "invalid length 6, expected 5 elements in sequence"},
      {"empty array", Value::sequence(), "missing field `kind`"},
      {"no kind", map_of({{"protocol_version", "v"}}), "missing field `kind`"},
      {"not a map", Value(1),
       "invalid type: integer `1`, expected internally tagged enum "
       "WebRtcMailboxRequest"},
      {"duplicate member", map_of({{"kind", "get"}, {"created_at", "t"}, {"created_at", "t"}}),
       "duplicate field `created_at`"},
      {"blob element 256", put_map({}, true), ""},
  };
  // A byte-string blob in place of the array.
  rows[1].input = put_map({}, true);
  for (auto& e : rows[1].input.as_map()) {
    if (e.key == Value("signal_blob")) {
      e.value = core::Bytes{1, 2};
    }
  }
  rows[1].error = "invalid type: byte array, expected a sequence";
  rows[2].input = put_map({}, true);
  rows[2].input.as_map()[0].value = "PUT";
  rows[2].error = "unknown variant `PUT`, expected `put` or `get`";
  for (auto& e : rows.back().input.as_map()) {
    if (e.key == Value("signal_blob")) {
      e.value = int_seq({1, 256});
    }
  }
  rows.back().error = "invalid value: integer `256`, expected u8";
  for (const auto& row : rows) {
    auto r = read_request(row.input);
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().message(), row.error) << row.name;
  }
}

Value item_map(std::initializer_list<std::pair<Value, Value>> extra) {
  Value m = map_of({{"sender_peer_id", "S"}});
  for (const auto& [k, v] : extra) {
    m.insert(k, v);
  }
  return m;
}

TEST(MailboxResponse, ReadsTagAnywhereAndBothForms) {
  auto expect_ack = [](const codec::CodecResult<WebRtcMailboxResponse>& r, bool accepted,
                       std::optional<std::string> reason) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(std::get<MailboxPutAck>(r->value), (MailboxPutAck{accepted, reason}));
  };
  expect_ack(read_response(map_of({{"accepted", true}, {"reason", "r"}, {"kind", "put_ack"}})),
             true, "r");
  expect_ack(read_response(map_of({{"accepted", true}, {"kind", "put_ack"}, {"reason", "r"}})),
             true, "r");
  expect_ack(WebRtcMailboxResponse::deserialize_content(
                 R"({"accepted":false,"kind":"put_ack","reason":null})"),
             false, std::nullopt);
  expect_ack(WebRtcMailboxResponse::deserialize_content(" [\"put_ack\",true] \n"), true,
             std::nullopt);
  auto signals = WebRtcMailboxResponse::deserialize_content(R"(["signals",[]])");
  ASSERT_TRUE(signals.has_value());
  EXPECT_TRUE(std::get<MailboxSignals>(signals->value).items.empty());
}

TEST(MailboxResponse, Refusals) {
  struct Row {
    const char* name;
    std::string json;
    std::string error;
  };
  std::vector<Row> rows = {
      {"trailing", R"({"accepted":false,"kind":"put_ack","reason":null}x)", "trailing characters"},
      {"short ack", R"(["put_ack"])",
       "invalid length 0, expected struct variant WebRtcMailboxResponse::PutAck with 2 elements"},
      {"short signals", R"(["signals"])",
       "invalid length 0, expected struct variant WebRtcMailboxResponse::Signals with 1 element"},
      {"kind get", R"({"kind":"get"})", "unknown variant `get`, expected `put_ack` or `signals`"},
      {"kind PutAck", R"({"kind":"PutAck"})", "unknown variant `PutAck`"},
      {"kind signal", R"({"kind":"signal","items":[]})", "unknown variant `signal`"},
      {"no accepted", R"({"kind":"put_ack"})", "missing field `accepted`"},
      {"accepted not bool", R"({"kind":"put_ack","accepted":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"items twice", R"({"kind":"signals","items":[],"items":[]})", "duplicate field `items`"},
      {"not a record", R"("put_ack")",
       "invalid type: string \"put_ack\", expected internally tagged enum WebRtcMailboxResponse"},
      {"kind not text", R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
  };
  for (const auto& row : rows) {
    auto r = WebRtcMailboxResponse::deserialize_content(row.json);
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_NE(r.error().text().find(row.error), std::string::npos)
        << row.name << ": " << r.error().text();
  }
}

TEST(MailboxItem, ReaderRules) {
  Value hints = map_of({{"created_at", "c"}, {"expires_at", "e"}});
  struct Row {
    const char* name;
    Value item;
    std::optional<WebRtcMailboxItem> expect;  // nullopt: refused with `error`
    std::string error;
  };
  auto item = [](MailboxItemClass c, core::Bytes b) {
    return WebRtcMailboxItem{"S", c, std::nullopt, std::nullopt, std::nullopt, std::move(b)};
  };
  std::vector<Row> rows = {
      {"no class", item_map({{"signal_blob", int_seq({})}}), item(MailboxItemClass::Signal, {}),
       ""},
      {"class message", item_map({{"class", "message"}, {"signal_blob", int_seq({255})}}),
       item(MailboxItemClass::Message, {255}), ""},
      {"class as map to empty map",
       item_map({{"class", map_of({{"message", Value::map()}})}, {"signal_blob", int_seq({})}}),
       item(MailboxItemClass::Message, {}), ""},
      {"class as index map",
       item_map({{"class", map_of({{Value(1u), Value::map()}})}, {"signal_blob", int_seq({})}}),
       item(MailboxItemClass::Message, {}), ""},
      {"class name to cbor null",
       item_map({{"class", map_of({{"message", Value::none()}})}, {"signal_blob", int_seq({})}}),
       std::nullopt, "invalid type: Option value, expected unit"},
      {"class name to 1",
       item_map({{"class", map_of({{"message", 1}})}, {"signal_blob", int_seq({})}}), std::nullopt,
       "invalid type: integer `1`, expected unit"},
      {"class empty map", item_map({{"class", Value::map()}, {"signal_blob", int_seq({})}}),
       std::nullopt, "invalid value: map, expected map with a single key"},
      {"class index 2",
       item_map({{"class", map_of({{Value(2u), Value::map()}})}, {"signal_blob", int_seq({})}}),
       std::nullopt, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"class unknown", item_map({{"class", "Signal"}, {"signal_blob", int_seq({})}}), std::nullopt,
       "unknown variant `Signal`, expected `signal` or `message`"},
      {"class number", item_map({{"class", 0}, {"signal_blob", int_seq({})}}), std::nullopt,
       "invalid type: integer `0`, expected string or map"},
      {"blob byte string", item_map({{"signal_blob", core::Bytes{1}}}), std::nullopt,
       "invalid type: byte array, expected a sequence"},
      {"blob -1", item_map({{"signal_blob", int_seq({-1})}}), std::nullopt,
       "invalid value: integer `-1`, expected u8"},
      {"blob float", item_map({{"signal_blob", seq_of({1.0})}}), std::nullopt,
       "invalid type: floating point `1.0`, expected u8"},
      {"no blob", item_map({}), std::nullopt, "missing field `signal_blob`"},
      {"float key", item_map({{Value(1.5), 1}, {"signal_blob", int_seq({})}}), std::nullopt,
       "invalid type: floating point `1.5`, expected field identifier"},
      {"byte-string key and null optionals",
       item_map({{Value(core::to_bytes("signal_blob")), int_seq({7})},
                 {"item_id", Value::none()},
                 {"transport_hints", Value::unit()}}),
       item(MailboxItemClass::Signal, {7}), ""},
      {"five elements", seq_of({"S", "signal", Value::none(), Value::none(), Value::none()}),
       std::nullopt, "invalid length 5, expected struct WebRtcMailboxItem with 6 elements"},
      {"hints without created_at",
       item_map({{"transport_hints", map_of({{"expires_at", "e"}})}, {"signal_blob", int_seq({})}}),
       std::nullopt, "missing field `created_at`"},
      {"hints array of two",
       item_map({{"transport_hints", seq_of({Value::none(), Value::none()})},
                 {"signal_blob", int_seq({})}}),
       std::nullopt, "invalid length 3, expected struct MailboxTransportHints with 5 elements"},
  };
  for (const auto& row : rows) {
    auto r = WebRtcMailboxItem::deserialize_content(row.item);
    if (row.expect) {
      ASSERT_TRUE(r.has_value()) << row.name << ": " << r.error().text();
      EXPECT_EQ(*r, *row.expect) << row.name;
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().message(), row.error) << row.name;
    }
  }
  // Hints without turn_urls read with an empty list.
  auto with_hints = WebRtcMailboxItem::deserialize_content(
      item_map({{"transport_hints", hints}, {"signal_blob", int_seq({})}}));
  ASSERT_TRUE(with_hints.has_value());
  EXPECT_EQ(with_hints->transport_hints,
            (MailboxTransportHints{std::nullopt, std::nullopt, {}, "c", "e"}));
}

TEST(MailboxItem, JsonClassNameToNullIsAccepted) {
  auto r = WebRtcMailboxResponse::deserialize_content(
      R"({"kind":"signals","items":[{"sender_peer_id":"S","class":{"message":null},)"
      R"("signal_blob":[1,2]}]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const auto& items = std::get<MailboxSignals>(r->value).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].item_class, MailboxItemClass::Message);
  EXPECT_EQ(items[0].signal_blob, (core::Bytes{1, 2}));
}

TEST(MailboxResponse, WrittenItemsReadBack) {
  WebRtcMailboxResponse response{MailboxSignals{
      {WebRtcMailboxItem{"S", MailboxItemClass::Message, "i", "m",
                         MailboxTransportHints{"M", std::nullopt, {"u"}, "c", "e"},
                         core::Bytes(300, 0xAB)},
       WebRtcMailboxItem{
           "T", MailboxItemClass::Signal, std::nullopt, std::nullopt, std::nullopt, {}}}}};
  core::Bytes bytes = response.to_cbor();
  codec::CborReader r(bytes);
  auto back = WebRtcMailboxResponse::deserialize_cbor(r);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, response);
}

}  // namespace
}  // namespace halvo::records
