// Direct-message request and response: golden bytes (made independently with python cbor2 and
// json), the readers' rules in both forms, the builders and the responder's judgements.
#include "records/direct_message.h"

#include <gtest/gtest.h>

#include "codec/value.h"
#include "core/hex.h"
#include "records/cbor_map_builder.h"
#include "records/descriptor_samples.h"
#include "records/envelope_json.h"

namespace halvo::records {
namespace {

using testing::CborEntries;
using testing::hex;

constexpr std::string_view kRequestCbor12 =
    "ac7070726f746f636f6c5f76657273696f6e7068616c766f2d7032706d73672f312e3378186d6573736167655f"
    "656e76656c6f70655f76657273696f6e027463727970746f5f73756974655f76657273696f6e78317832353531"
    "392d657068656d6572616c2d686b64662d6368616368613230706f6c79313330352d656432353531392d76326a"
    "6d6573736167655f6964636d2d316d656e76656c6f70655f6a736f6e627b7d7373656e6465725f646973706c61"
    "795f6e616d6567416e6e202241226e73656e6465725f706565725f69646e313244334b6f6f5753656e64657271"
    "73656e6465725f7075626c69635f6b6579646b65793d7273656e6465725f66696e6765727072696e7462667077"
    "73656e6465725f6c697374656e5f61646472657373657381772f6970342f3139322e302e322e312f7463702f34"
    "3030316a637265617465645f61747819323032362d31322d32315432303a31353a30302b30303a303078197375"
    "70706f7274735f7472616e736665725f636f6e74726f6cf5";
// The text key "sender_device_descriptor": 0x78 0x18 and 24 bytes.
constexpr std::string_view kDescriptorKey = "781873656e6465725f6465766963655f64657363726970746f72";
constexpr std::string_view kRequestJson12 =
    R"({"protocol_version":"halvo-p2pmsg/1.3","message_envelope_version":2,)"
    R"("crypto_suite_version":"x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2",)"
    R"("message_id":"m-1","envelope_json":"{}","sender_display_name":"Ann \"A\"",)"
    R"("sender_peer_id":"12D3KooWSender","sender_public_key":"key=","sender_fingerprint":"fp",)"
    R"("sender_listen_addresses":["/ip4/192.0.2.1/tcp/4001"],)"
    R"("created_at":"2026-12-21T20:15:00+00:00","supports_transfer_control":true})";
constexpr std::string_view kReceivedCbor =
    "a46a6d6573736167655f6964636d2d316673746174757368726563656976656466726561736f6ef67819737570"
    "706f7274735f7472616e736665725f636f6e74726f6cf5";
constexpr std::string_view kRejectedCbor =
    "a46a6d6573736167655f6964636d2d31667374617475736872656a656374656466726561736f6e6c726174655f"
    "6c696d697465647819737570706f7274735f7472616e736665725f636f6e74726f6cf5";

DirectRequest sample_request(bool with_descriptor) {
  DirectRequest r;
  r.protocol_version = "halvo-p2pmsg/1.3";
  r.message_envelope_version = 2;
  r.crypto_suite_version = "x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2";
  r.message_id = "m-1";
  r.envelope_json = "{}";
  r.sender_display_name = "Ann \"A\"";
  r.sender_peer_id = "12D3KooWSender";
  r.sender_public_key = "key=";
  r.sender_fingerprint = "fp";
  r.sender_listen_addresses = {"/ip4/192.0.2.1/tcp/4001"};
  r.created_at = "2026-12-21T20:15:00+00:00";
  r.supports_transfer_control = true;
  if (with_descriptor) {
    r.sender_device_descriptor = testing::sample_descriptor(true);
  }
  return r;
}

std::string request_cbor13() {
  return "ad" + std::string(kRequestCbor12.substr(2)) + std::string(kDescriptorKey) +
         std::string(testing::kDescriptorCbor10);
}

codec::CodecResult<DirectRequest> read_request(core::ByteView bytes) {
  codec::CborReader reader(bytes);
  return DirectRequest::deserialize_cbor(reader);
}

std::string json_of(const DirectRequest& r) {
  std::string out;
  codec::JsonWriter w(out);
  r.serialize_json(w);
  return out;
}

TEST(DirectMessageTest, GoldenRequestBytes) {
  core::Bytes cbor;
  sample_request(false).serialize_cbor(cbor);
  EXPECT_EQ(core::hex_encode(cbor), kRequestCbor12);
  EXPECT_EQ(json_of(sample_request(false)), kRequestJson12);

  core::Bytes cbor13;
  sample_request(true).serialize_cbor(cbor13);
  EXPECT_EQ(cbor13[0], 0xAD);
  EXPECT_EQ(core::hex_encode(cbor13), request_cbor13());
  EXPECT_EQ(json_of(sample_request(true)),
            std::string(kRequestJson12.substr(0, kRequestJson12.size() - 1)) +
                R"(,"sender_device_descriptor":)" + std::string(testing::kDescriptorJson10) + "}");

  for (bool with : {false, true}) {
    core::Bytes bytes;
    sample_request(with).serialize_cbor(bytes);
    EXPECT_EQ(read_request(bytes).value(), sample_request(with));
    auto value = codec::parse_json_value(json_of(sample_request(with)));
    ASSERT_TRUE(value);
    EXPECT_EQ(DirectRequest::deserialize_content(*value).value(), sample_request(with));
  }
}

TEST(DirectMessageTest, GoldenResponseBytesAndBuilders) {
  const DirectResponse received = DirectResponse::received("m-1");
  const DirectResponse rejected = DirectResponse::rejected("m-1", "rate_limited");
  EXPECT_EQ(received.status, "received");
  EXPECT_FALSE(received.reason);
  EXPECT_TRUE(received.supports_transfer_control);
  EXPECT_EQ(rejected.status, "rejected");
  EXPECT_EQ(rejected.reason, "rate_limited");
  EXPECT_TRUE(rejected.supports_transfer_control);
  EXPECT_EQ(DirectResponse::rejected_owned("m-1", std::string("rate_limited")), rejected);

  core::Bytes cbor;
  received.serialize_cbor(cbor);
  EXPECT_EQ(core::hex_encode(cbor), kReceivedCbor);
  cbor.clear();
  rejected.serialize_cbor(cbor);
  EXPECT_EQ(core::hex_encode(cbor), kRejectedCbor);
  std::string json;
  codec::JsonWriter w(json);
  received.serialize_json(w);
  EXPECT_EQ(json, R"({"message_id":"m-1","status":"received","reason":null,)"
                  R"("supports_transfer_control":true})");

  for (const auto& [bytes, expected] :
       {std::pair{hex(kReceivedCbor), received}, std::pair{hex(kRejectedCbor), rejected}}) {
    codec::CborReader reader(bytes);
    EXPECT_EQ(DirectResponse::deserialize_cbor(reader).value(), expected);
  }
  // Without the flag a response reads as not supporting transfer control.
  const auto without = CborEntries::from_map(hex(kReceivedCbor))
                           .drop("supports_transfer_control")
                           .drop("reason")
                           .encode();
  codec::CborReader reader(without);
  auto read = DirectResponse::deserialize_cbor(reader);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->supports_transfer_control);
  EXPECT_FALSE(read->reason);
}

TEST(DirectMessageTest, RequestCborReaderRules) {
  const auto base = CborEntries::from_map(hex(kRequestCbor12));
  const core::Bytes descriptor = hex(testing::kDescriptorCbor10);
  core::Bytes deep;  // an unknown value nested 200 levels deep
  for (int i = 0; i < 200; ++i) {
    deep.push_back(0x81);
  }
  deep.push_back(0xA0);
  core::Bytes too_deep;  // deeper than the whole budget
  for (int i = 0; i < 300; ++i) {
    too_deep.push_back(0x81);
  }
  too_deep.push_back(0x00);
  core::Bytes truncated = base.encode();
  truncated.resize(truncated.size() - 3);
  core::Bytes trailing = base.encode();
  trailing.push_back(0xFF);
  struct Row {
    const char* what;
    core::Bytes input;
    std::string error;  // empty: reads; "?": any error
    std::function<void(const DirectRequest&)> check = nullptr;
  };
  const std::vector<Row> rows = {
      {"indefinite map", base.encode(true), "",
       [](const auto& r) { EXPECT_EQ(r, sample_request(false)); }},
      {"bytes after the map", trailing, ""},
      {"no transfer-control flag", CborEntries(base).drop("supports_transfer_control").encode(), "",
       [](const auto& r) { EXPECT_FALSE(r.supports_transfer_control); }},
      {"flag as integer 1", CborEntries(base).set("supports_transfer_control", {0x01}).encode(),
       "?"},
      {"descriptor null", CborEntries(base).add("sender_device_descriptor", {0xF6}).encode(), "",
       [](const auto& r) { EXPECT_FALSE(r.sender_device_descriptor); }},
      {"descriptor undefined", CborEntries(base).add("sender_device_descriptor", {0xF7}).encode(),
       "", [](const auto& r) { EXPECT_FALSE(r.sender_device_descriptor); }},
      {"descriptor twice",
       CborEntries(base)
           .add("sender_device_descriptor", {0xF6})
           .add("sender_device_descriptor", descriptor)
           .encode(),
       "duplicate field `sender_device_descriptor`"},
      {"descriptor that cannot be read",
       CborEntries(base).add("sender_device_descriptor", hex("a0")).encode(),
       "missing field `version`"},
      {"no protocol_version and created_at",
       CborEntries(base).drop("protocol_version").drop("created_at").encode(),
       "missing field `protocol_version`"},
      {"key in other letter case", CborEntries(base).rename("message_id", "Message_id").encode(),
       "missing field `message_id`"},
      {"unknown key with deep value", CborEntries(base).add("zzz", deep).encode(), ""},
      {"unknown key deeper than the budget", CborEntries(base).add("zzz", too_deep).encode(), "?"},
      {"version as float 2.0",
       CborEntries(base).set("message_envelope_version", hex("fb4000000000000000")).encode(), "?"},
      {"version beyond i64",
       CborEntries(base).set("message_envelope_version", hex("1b8000000000000000")).encode(), "?"},
      {"version as text", CborEntries(base).set("message_envelope_version", hex("6132")).encode(),
       "?"},
      {"version 1 reads", CborEntries(base).set("message_envelope_version", {0x01}).encode(), "",
       [](const auto& r) { EXPECT_EQ(r.message_envelope_version, 1); }},
      {"text as byte string", CborEntries(base).set("message_id", hex("436d2d31")).encode(), "?"},
      {"invalid UTF-8", CborEntries(base).set("message_id", hex("62c328")).encode(), "?"},
      {"address list of bytes",
       CborEntries(base).set("sender_listen_addresses", hex("814161")).encode(), "?"},
      {"an array", hex("8100"), "?"},
      {"truncated", truncated, "?"},
  };
  for (const auto& row : rows) {
    auto read = read_request(row.input);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << row.what << ": " << read.error().text();
      if (row.check) {
        row.check(*read);
      }
    } else {
      ASSERT_FALSE(read) << row.what;
      if (row.error != "?") {
        EXPECT_EQ(read.error().text(), row.error) << row.what;
      }
    }
  }
}

TEST(DirectMessageTest, EnvelopeVersionHeads) {
  struct Row {
    std::int64_t version;
    std::string_view head;
  };
  const std::vector<Row> rows = {{0, "00"},         {23, "17"}, {24, "1818"},
                                 {65535, "19ffff"}, {-1, "20"}, {4294967296, "1b0000000100000000"}};
  // The value follows the 26-byte key "message_envelope_version" (0x78 0x18 ...).
  const std::string key = "78186d6573736167655f656e76656c6f70655f76657273696f6e";
  for (const auto& row : rows) {
    DirectRequest r = sample_request(false);
    r.message_envelope_version = row.version;
    core::Bytes bytes;
    r.serialize_cbor(bytes);
    const std::string text = core::hex_encode(bytes);
    EXPECT_NE(text.find(key + std::string(row.head) + "74"), std::string::npos) << row.version;
    EXPECT_EQ(read_request(bytes)->message_envelope_version, row.version);
  }
}

TEST(DirectMessageTest, RequestFromBufferedJson) {
  const std::string head =
      R"(["halvo-p2pmsg/1.3",2,"x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2","m-1","{}",)"
      R"("Ann","peer","key=","fp",[])";
  struct Row {
    std::string text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {head + R"(,"2026-12-21T20:15:00+00:00"])", ""},
      {head + R"(,"2026-12-21T20:15:00+00:00",true,null])", ""},
      {head + "]", "invalid length 10, expected struct DirectRequest with 13 elements"},
      {head + R"(,"t",true,null,1])", "invalid length 14, expected 13 elements in sequence"},
      {R"({"3":"x"})", "missing field `protocol_version`"},
      {std::string(kRequestJson12).replace(kRequestJson12.find("2,"), 1, "2.0"),
       "invalid type: floating point `2.0`, expected i64"},
      {std::string(kRequestJson12).replace(kRequestJson12.find("true"), 4, "1"),
       "invalid type: integer `1`, expected a boolean"},
      {std::string(kRequestJson12)
           .replace(kRequestJson12.size() - 1, 1, R"(,"sender_device_descriptor":null})"),
       ""},
      {std::string(kRequestJson12).replace(kRequestJson12.size() - 1, 1, R"(,"message_id":"x"})"),
       "duplicate field `message_id`"},
      {R"("text")", "invalid type: string \"text\", expected struct DirectRequest"},
      {"null", "?"},
  };
  for (const auto& row : rows) {
    auto value = codec::parse_json_value(row.text);
    ASSERT_TRUE(value) << row.text;
    auto read = DirectRequest::deserialize_content(*value);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << row.text << ": " << read.error().text();
      EXPECT_FALSE(read->sender_device_descriptor);
    } else {
      ASSERT_FALSE(read) << row.text;
      if (row.error != "?") {
        EXPECT_EQ(read.error().text(), row.error) << row.text;
      }
    }
  }
  // Member indexes as keys: 3 is message_id; an index past the last member is ignored.
  codec::Value indexed = *codec::parse_json_value(kRequestJson12);
  indexed.as_map().erase(indexed.as_map().begin() + 3);
  indexed.insert(codec::Value(std::uint64_t{3}), codec::Value("m-1"));
  indexed.insert(codec::Value(std::uint64_t{13}), codec::Value("ignored"));
  EXPECT_EQ(DirectRequest::deserialize_content(indexed).value(), sample_request(false));
  // A response array needs three values; the flag may be left off.
  auto short_response = DirectResponse::deserialize_content(
      *codec::parse_json_value(R"(["m-1","rejected","rate_limited"])"));
  ASSERT_TRUE(short_response);
  EXPECT_FALSE(short_response->supports_transfer_control);
  EXPECT_FALSE(
      DirectResponse::deserialize_content(*codec::parse_json_value(R"(["m-1","received"])")));
}

TEST(DirectMessageTest, RefusalReasonsCarryCodeAndPhraseOnly) {
  struct Row {
    core::AppError error;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {core::AppErrorKind::MessageDeliveryFailed,
       "message_delivery_failed: message delivery failed"},
      {core::AppError::internal("sqlite: no such table at /home/ann/.local/share/halvo/db"),
       "internal"},
      {core::AppError(core::AppErrorKind::NodePassportRejected, "token=secret"),
       "node_passport_rejected: node passport rejected"},
      {core::AppErrorKind::ProfileLocked, "profile_locked: profile locked"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(refusal_reason(row.error), row.reason);
  }
  // Every variant, with a long detail, gives a short reason whose response fits the limit.
  const std::string long_detail(5000, 'x');
  for (std::size_t k = 0; k < core::kAppErrorKindCount; ++k) {
    const core::AppError error(static_cast<core::AppErrorKind>(k), long_detail);
    const std::string reason = refusal_reason(error);
    EXPECT_LE(reason.size(), kMaxRefusalReasonBytes) << error.debug();
    EXPECT_EQ(reason.find("xxx"), std::string::npos) << error.debug();
    EXPECT_EQ(reason.rfind(error.code(), 0), 0U) << error.debug();
    core::Bytes encoded;
    DirectResponse::rejected_owned(std::string(36, 'm'), reason).serialize_cbor(encoded);
    EXPECT_LE(encoded.size(), kDirectResponseLimit);
  }
}

TEST(DirectMessageTest, ResponderJudgesVersionsThenEnvelope) {
  struct VersionRow {
    std::string protocol;
    std::int64_t version;
    std::string suite;
    std::optional<std::string_view> refusal;
  };
  const std::string v1 = "x25519+hkdf+chacha20poly1305+ed25519-v1";
  const std::string v2 = "x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2";
  const std::vector<VersionRow> rows = {
      {"halvo-p2pmsg/1.3", 2, v2, std::nullopt},
      {"halvo-p2pmsg/1.3", 1, v1, std::nullopt},
      {"halvo-p2pmsg/1.2", 2, "other", direct_reason::kUnsupportedProtocolVersion},
      {"halvo-p2pmsg/1.3", 1, v2, direct_reason::kUnsupportedEnvelopeVersion},
      {"halvo-p2pmsg/1.3", 3, v2, direct_reason::kUnsupportedEnvelopeVersion},
  };
  for (const auto& row : rows) {
    DirectRequest r = sample_request(false);
    r.protocol_version = row.protocol;
    r.message_envelope_version = row.version;
    r.crypto_suite_version = row.suite;
    EXPECT_EQ(direct_request_version_refusal(r), row.refusal) << row.protocol << row.version;
  }

  MessageEnvelope envelope;
  envelope.message_id = "m-1";
  envelope.sender_public_key = "key=";
  DirectRequest r = sample_request(false);
  r.envelope_json = message_envelope_to_json(envelope);
  EXPECT_EQ(direct_request_envelope(r).value(), envelope);
  r.message_id = "m-2";
  EXPECT_EQ(direct_request_envelope(r).error(), direct_reason::kMessageIdMismatch);
  r.message_id = "m-1";
  r.sender_public_key = "other=";
  EXPECT_EQ(direct_request_envelope(r).error(), direct_reason::kSenderKeyMismatch);
  r.envelope_json = "{}";
  EXPECT_EQ(direct_request_envelope(r).error(), direct_reason::kInvalidEnvelope);
}

TEST(DirectMessageTest, SenderBuildsRequestFromEnvelope) {
  MessageEnvelope envelope;
  envelope.message_id = "id-7";
  envelope.sender_public_key = "sender=";
  const DirectRequest r = build_direct_request(envelope, "Ann", "12D3KooWSender", "fp", {},
                                               "2026-12-21T20:15:00+00:00", std::nullopt);
  EXPECT_EQ(r.protocol_version, "halvo-p2pmsg/1.3");
  EXPECT_EQ(r.message_envelope_version, 2);
  EXPECT_EQ(r.crypto_suite_version, "x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2");
  EXPECT_TRUE(r.supports_transfer_control);
  EXPECT_EQ(direct_request_version_refusal(r), std::nullopt);
  EXPECT_EQ(direct_request_envelope(r).value(), envelope);
  DirectRequest copy = r.clone();
  copy.sender_listen_addresses.push_back("/ip4/192.0.2.9/tcp/1");
  EXPECT_TRUE(r.sender_listen_addresses.empty());
}

}  // namespace
}  // namespace halvo::records
