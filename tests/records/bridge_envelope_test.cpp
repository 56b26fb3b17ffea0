// Realtime-bridge envelope: forms, signed bytes (checked against an independent python
// implementation), the ordered checks with their boundaries, and the replay window.
#include "records/bridge_envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "core/hex.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/sha256.h"
#include "records/direct_message.h"
#include "records/records_test_util.h"

namespace halvo::records {
namespace {

using namespace std::chrono;
using E = BridgeEnvelopeError;
using testing::identity_of;

const system_clock::time_point kNow = sys_days{2026y / 12 / 21} + 20h + 15min;

// Alice builds and signs, Bob is the node that checks. A test takes a good envelope from build,
// changes it, signs it again with resign where the signature must not be the fault, and passes it
// to check.
class BridgeEnvelopeTest : public ::testing::Test {
 protected:
  const crypto::Ed25519KeyPair alice_ = identity_of(0x11);
  // The oracle test derives this peer id from the same seed byte 0x22, so the two have to agree.
  const crypto::Ed25519KeyPair bob_ = identity_of(0x22);
  // Members are initialised in declaration order, so the ids must stay below the keys they are
  // computed from.
  const std::string alice_id_ = peer_id_of_ed25519(alice_.public_key());
  const std::string bob_id_ = peer_id_of_ed25519(bob_.public_key());

  BridgeEnvelope build(std::size_t payload_size = 16,
                       std::optional<std::string> reply_to = std::nullopt) const {
    BridgeEnvelopeParams params;
    params.payload_kind = BridgePayloadKind::DirectResponse;
    params.payload = core::Bytes(payload_size, 0xA5);
    params.recipient_peer_id = bob_id_;
    params.reply_to = std::move(reply_to);
    auto e = build_bridge_envelope(alice_, std::move(params), kNow);
    EXPECT_TRUE(e);
    return *e;
  }
  // Signs the SHA-256 of the signed bytes and replaces the signature. The sender's id and key stay
  // as they are, so signing with a key other than the sender's gives an envelope that fails.
  void resign(BridgeEnvelope& e, const crypto::Ed25519KeyPair& key) const {
    const auto signature = key.sign(crypto::sha256(bridge_envelope_signed_bytes(e)));
    e.signature.assign(signature.begin(), signature.end());
  }
  std::expected<std::string, E> check(const BridgeEnvelope& e, system_clock::time_point now = kNow,
                                      std::optional<std::string_view> reply = std::nullopt) const {
    return verify_bridge_envelope(e, bob_id_, reply, now);
  }
};

TEST_F(BridgeEnvelopeTest, BuiltEnvelopeChecksForItsRecipient) {
  const BridgeEnvelope e = build();
  EXPECT_EQ(e.version, 1);
  EXPECT_TRUE(core::parse_uuid(e.frame_id));
  EXPECT_EQ(e.frame_id.size(), 36U);
  EXPECT_EQ(e.sender_peer_id, alice_id_);
  // The key travels in its libp2p wrapping: the four-byte prefix checked below and the 32 raw
  // bytes, which makes 36.
  EXPECT_EQ(e.sender_public_key.size(), 36U);
  EXPECT_EQ(core::hex_encode(core::ByteView(e.sender_public_key).first(4)), "08011220");
  EXPECT_EQ(e.created_at, "2026-12-21T20:15:00+00:00");
  EXPECT_EQ(e.expires_at, "2026-12-21T20:16:00+00:00");
  EXPECT_EQ(check(e).value(), alice_id_);
  EXPECT_EQ(verify_bridge_envelope(e, alice_id_, std::nullopt, kNow).error(), E::RecipientMismatch);
  // A second build at the same instant gets another frame id; the replay window tells envelopes
  // apart by it.
  EXPECT_NE(build().frame_id, e.frame_id);
}

TEST_F(BridgeEnvelopeTest, PayloadAndLifetimeBoundaries) {
  // The limit itself is allowed; one byte more is refused both by the builder and by the check.
  EXPECT_TRUE(check(build(kMaxBridgePayload)));
  BridgeEnvelopeParams big;
  big.payload = core::Bytes(kMaxBridgePayload + 1);
  big.recipient_peer_id = bob_id_;
  EXPECT_EQ(build_bridge_envelope(alice_, std::move(big), kNow).error(), E::FrameTooLarge);
  BridgeEnvelope oversized = build(kMaxBridgePayload);
  oversized.payload.push_back(0);
  resign(oversized, alice_);
  EXPECT_EQ(check(oversized).error(), E::FrameTooLarge);

  struct Row {
    const char* what;
    system_clock::duration created;  // relative to kNow
    system_clock::duration expires;
    system_clock::duration check_at;
    std::optional<E> error;
  };
  const auto s60 = duration_cast<system_clock::duration>(60s);
  const auto s30 = duration_cast<system_clock::duration>(30s);
  // Needs a system clock that counts nanoseconds; with a coarser tick the cast would give zero,
  // and the rows just past a limit would sit on it.
  const auto ns = duration_cast<system_clock::duration>(1ns);
  // A lifetime must be above zero and at most 60 s, and the creation time may lie up to 30 s
  // ahead. Failing rows keep the other rules intact. For example, the row that expires when
  // created is checked 1 ns earlier, so it has not expired yet, and the one created 30 s and 1 ns
  // ahead lives for slightly under 60 s.
  const std::vector<Row> rows = {
      {"lifetime of exactly 60 s", {}, s60, {}, std::nullopt},
      {"lifetime of 60 s and 1 ns", {}, s60 + ns, {}, E::TtlExceeded},
      {"expires when created", {}, {}, -ns, E::TtlExceeded},
      {"expires before created", s30, ns, {}, E::TtlExceeded},
      {"created 30 s ahead", s30, s30 + s60, {}, std::nullopt},
      {"created 30 s and 1 ns ahead", s30 + ns, s30 + s60, {}, E::InvalidTimestamp},
      {"checked at the expiry instant", {}, s60, s60, E::Expired},
      {"checked 1 ns before expiry", {}, s60, s60 - ns, std::nullopt},
  };
  for (const auto& row : rows) {
    BridgeEnvelope e = build();
    e.created_at = core::format_rfc3339(kNow + row.created);
    e.expires_at = core::format_rfc3339(kNow + row.expires);
    resign(e, alice_);
    const auto result = check(e, kNow + row.check_at);
    if (row.error) {
      ASSERT_FALSE(result) << row.what;
      EXPECT_EQ(result.error(), *row.error) << row.what;
    } else {
      EXPECT_TRUE(result) << row.what << " " << bridge_envelope_error_text(result.error());
    }
  }
  // Instants compare whatever offset the text carries.
  BridgeEnvelope offset = build();
  // 21:15 at +01:00 is 20:15 UTC and 15:16 at -05:00 is 20:16 UTC, which gives the allowed 60 s
  // starting at kNow.
  offset.created_at = "2026-12-21T21:15:00+01:00";
  offset.expires_at = "2026-12-21T15:16:00-05:00";
  resign(offset, alice_);
  EXPECT_TRUE(check(offset));
}

TEST_F(BridgeEnvelopeTest, ChecksRunInOrderAndReportTheFirstFault) {
  const std::string other_frame = "9b2f4c1e-7d3a-4b5c-8e6f-0a1b2c3d4e5f";
  struct Row {
    const char* what;
    std::function<void(BridgeEnvelope&)> change;
    // False leaves the old signature in place. That is wanted where the signature is the fault
    // under test, and where an earlier check has to win over a bad signature.
    bool resign;
    E error;
  };
  // Rows with two faults fix the order: version before expiry, size before frame id, recipient id
  // before timestamps, expiry before signature. Bob's key under Alice's id also breaks the
  // signature, yet the key mismatch is what gets reported. The expired row spans 20:13 to 20:14, a
  // legal 60 s that ended a minute before kNow.
  const std::vector<Row> rows = {
      {"version 2, bad signature, expired",
       [](auto& e) { e.version = 2, e.expires_at = "2000-01-01T00:00:00+00:00"; }, false,
       E::UnsupportedProtocol},
      {"too large and bad frame id",
       [](auto& e) { e.payload.resize(kMaxBridgePayload + 1), e.frame_id = "x"; }, false,
       E::FrameTooLarge},
      {"frame id not a uuid", [](auto& e) { e.frame_id = "frame-1"; }, true, E::InvalidFrameId},
      {"reply_to not a uuid", [](auto& e) { e.reply_to = "r"; }, true, E::InvalidFrameId},
      {"recipient not a peer id, bad times",
       [](auto& e) { e.recipient_peer_id = "not-a-peer", e.created_at = "?"; }, true,
       E::InvalidPeerId},
      {"recipient another node", [&](auto& e) { e.recipient_peer_id = alice_id_; }, true,
       E::RecipientMismatch},
      {"created_at unreadable", [](auto& e) { e.created_at = "yesterday"; }, true,
       E::InvalidTimestamp},
      {"expires_at unreadable", [](auto& e) { e.expires_at = "soon"; }, true, E::InvalidTimestamp},
      {"expired and signature bad",
       [](auto& e) {
         e.created_at = "2026-12-21T20:13:00+00:00", e.expires_at = "2026-12-21T20:14:00+00:00";
       },
       false, E::Expired},
      {"sender not a peer id", [](auto& e) { e.sender_peer_id = "Qm"; }, true, E::InvalidPeerId},
      {"sender key not a libp2p key",
       [](auto& e) {
         e.sender_public_key = {1, 2, 3};
       },
       true, E::PeerIdKeyMismatch},
      {"sender key of another node",
       [&](auto& e) { e.sender_public_key = libp2p_ed25519_public_key(bob_.public_key()); }, true,
       E::PeerIdKeyMismatch},
      {"payload changed after signing", [](auto& e) { e.payload[0] ^= 1; }, false,
       E::InvalidSignature},
      {"reply_to added after signing", [&](auto& e) { e.reply_to = other_frame; }, false,
       E::InvalidSignature},
      {"kind changed after signing",
       [](auto& e) { e.payload_kind = BridgePayloadKind::FileChunkResponse; }, false,
       E::InvalidSignature},
      {"signature of 63 bytes", [](auto& e) { e.signature.pop_back(); }, false,
       E::InvalidSignature},
  };
  for (const auto& row : rows) {
    BridgeEnvelope e = build();
    row.change(e);
    if (row.resign) {
      resign(e, alice_);
    }
    const auto result = check(e);
    ASSERT_FALSE(result) << row.what;
    EXPECT_EQ(bridge_envelope_error_text(result.error()), bridge_envelope_error_text(row.error))
        << row.what;
  }
}

TEST_F(BridgeEnvelopeTest, AnswersMustNameTheRequest) {
  const std::string request = "9b2f4c1e-7d3a-4b5c-8e6f-0a1b2c3d4e5f";
  const BridgeEnvelope answer = build(16, request);
  EXPECT_TRUE(check(answer, kNow, request));
  // A request id that differs in its first character and a missing reply_to give the same error.
  EXPECT_EQ(check(answer, kNow, "0b2f4c1e-7d3a-4b5c-8e6f-0a1b2c3d4e5f").error(), E::ReplyMismatch);
  EXPECT_EQ(check(build(), kNow, request).error(), E::ReplyMismatch);
  // Without an expected request, an answer checks like any envelope.
  EXPECT_TRUE(check(answer));
}

TEST_F(BridgeEnvelopeTest, SignedBytesLayout) {
  BridgeEnvelope e = build(3);
  const core::Bytes bytes = bridge_envelope_signed_bytes(e);
  const std::string hex = core::hex_encode(bytes);
  // Length 33 and the domain, then version 1.
  EXPECT_EQ(hex.substr(0, 16), "0000000000000021");
  EXPECT_EQ(core::as_text(core::ByteView(bytes).subspan(8, 33)), kBridgeEnvelopeDomain);
  // Hex offset 82 is twice the 41 bytes of length and domain. The version follows as two
  // big-endian bytes with no length of its own.
  EXPECT_EQ(hex.substr(82, 4), "0001");
  // An absent reply_to signs like an empty one.
  BridgeEnvelope empty_reply = e;
  empty_reply.reply_to = "";
  EXPECT_EQ(bridge_envelope_signed_bytes(empty_reply), bytes);
  // Texts and byte strings carry an eight-byte length, while the version and the kind have fixed
  // widths and carry none. The lone 8 is the length of the absent reply_to, 36 is first a
  // hyphenated UUID and then the wrapped key, and 25 is a timestamp such as
  // 2026-12-21T20:15:00+00:00.
  EXPECT_EQ(bytes.size(), 8 + 33 + 2 + (8 + 36) + 8 + (8 + e.sender_peer_id.size()) + (8 + 36) +
                              (8 + e.recipient_peer_id.size()) + 1 + (8 + 3) + (8 + 25) + (8 + 25));
  // The kind's code sits just before the payload's length.
  const std::size_t kind_at = bytes.size() - (8 + 25) * 2 - (8 + 3) - 1;
  // The 2 is the signed code of DirectResponse, the kind that build sets. Renumbering the kinds
  // would change the signed bytes.
  EXPECT_EQ(bytes[kind_at], 2);
}

TEST_F(BridgeEnvelopeTest, OracleAgreesOnSignedBytesSignatureAndCbor) {
  if (!testing::have_python()) {
    GTEST_SKIP() << "no /usr/bin/python3";
  }
  testing::TempDir dir;
  for (const auto& reply : {std::optional<std::string>(),
                            std::optional<std::string>("9b2f4c1e-7d3a-4b5c-8e6f-0a1b2c3d4e5f")}) {
    BridgeEnvelope e = build(40, reply);
    std::string json;
    codec::append_json(e, json);
    testing::write_file(dir.file("env.json"), json);
    const auto out =
        testing::run_oracle("records_bridge_oracle.py", {"check", dir.file("env.json")});
    ASSERT_EQ(out.exit_code, 0);
    std::istringstream lines(out.output);
    // The oracle prints four lines in this order, and the reads below must follow it.
    std::string signed_hex, verdict, cbor_hex, oracle_json;
    std::getline(lines, signed_hex);
    std::getline(lines, verdict);
    std::getline(lines, cbor_hex);
    std::getline(lines, oracle_json);
    EXPECT_EQ(core::hex_encode(bridge_envelope_signed_bytes(e)), signed_hex);
    EXPECT_EQ(verdict, "valid");
    EXPECT_EQ(core::hex_encode(codec::to_cbor(e)), cbor_hex);
    EXPECT_EQ(json, oracle_json);
    // The map head is A0 plus the entry count: AA for ten members, AB for eleven with reply_to.
    EXPECT_EQ(codec::to_cbor(e)[0], reply ? 0xAB : 0xAA);
    // A signature the oracle refuses is refused here too.
    e.signature[10] ^= 0x40;
    // The assignment empties json first because append_json adds to what is there; without it the
    // file would hold two documents.
    codec::append_json(e, json = {});
    testing::write_file(dir.file("env.json"), json);
    const auto bad =
        testing::run_oracle("records_bridge_oracle.py", {"check", dir.file("env.json")});
    EXPECT_NE(bad.output.find("\ninvalid\n"), std::string::npos);
    EXPECT_EQ(check(e).error(), E::InvalidSignature);
  }
  // Peer ids: the base58 text we derive, and its CIDv1 form, name the same key.
  const auto ids =
      testing::run_oracle("records_bridge_oracle.py", {"peer-id", testing::seed_hex(0x22)});
  ASSERT_EQ(ids.exit_code, 0);
  const std::string base58 = ids.output.substr(0, ids.output.find('\n'));
  const std::string cid = ids.output.substr(ids.output.find('\n') + 1);
  EXPECT_EQ(base58, bob_id_);
  BridgeEnvelope to_cid = build();
  // The CID text stands both as recipient and as the checking node's own id. Changing the
  // recipient changes the signed bytes, so the envelope is signed again.
  to_cid.recipient_peer_id = cid;
  resign(to_cid, alice_);
  EXPECT_EQ(verify_bridge_envelope(to_cid, cid, std::nullopt, kNow).value(), alice_id_);
}

TEST_F(BridgeEnvelopeTest, JsonForms) {
  BridgeEnvelope e;
  e.version = 1;
  e.frame_id = "f";
  e.sender_peer_id = "s";
  e.sender_public_key = {8, 1};
  e.recipient_peer_id = "r";
  e.payload_kind = BridgePayloadKind::ReadReceiptRequest;
  e.payload = {0, 255};
  e.created_at = "c";
  e.expires_at = "x";
  e.signature = {7};
  // Kept without its braces so that the rows can append members, cut some out or wrap it.
  const std::string body =
      R"("version":1,"frame_id":"f","sender_peer_id":"s","sender_public_key":[8,1],)"
      R"("recipient_peer_id":"r","payload_kind":"read_receipt_request","payload":[0,255],)"
      R"("created_at":"c","expires_at":"x","signature":[7])";
  std::string out;
  e.serialize("Submit", out);
  EXPECT_EQ(out, R"({"Submit":{)" + body + "}}");
  EXPECT_EQ(BridgeEnvelope::deserialize("{" + body + "}").value(), e);

  BridgeEnvelope with_reply = e;
  with_reply.reply_to = "q";
  // reply_to is written third, right after frame_id. The 43 characters reach just past its comma.
  EXPECT_EQ(codec::to_json(with_reply).substr(0, 43),
            R"({"version":1,"frame_id":"f","reply_to":"q",)");

  struct Row {
    std::string text;
    std::string error;  // message without position; empty: reads as `e`
  };
  // An explicit null reply_to reads as absent and an unknown member is skipped. The third row
  // moves the kind to the front and writes it as an object with one null member, which reads the
  // same as the plain name. Ten positional elements lack index 10, the signature. 256 does not fit
  // a byte, and 65536 is one above the largest 16-bit version.
  const std::vector<Row> rows = {
      {"{" + body + R"(,"reply_to":null})", ""},
      {"{" + body + R"(,"note":{"a":[1,2]}})", ""},
      {R"({"payload_kind":{"read_receipt_request":null},)" +
           body.substr(0, body.find(R"(,"payload_kind")")) +
           body.substr(body.find(R"(,"payload":)")) + "}",
       ""},
      {R"([1,"f",null,"s",[8,1],"r","read_receipt_request",[0,255],"c","x",[7]])", ""},
      {R"([1,"f",null,"s",[8,1],"r","read_receipt_request",[0,255],"c","x"])",
       "invalid length 10, expected struct BridgeEnvelope with 11 elements"},
      {"{" + body + R"(,"frame_id":"f"})", "duplicate field `frame_id`"},
      {"{" + body.substr(body.find(R"("frame_id")")) + "}", "missing field `version`"},
      {"{" + std::string(body).replace(body.find("[8,1]"), 5, R"("CAE=")") + "}",
       "invalid type: string \"CAE=\", expected a sequence"},
      {"{" + std::string(body).replace(body.find("[0,255]"), 7, "[0,256]") + "}", "?"},
      {"{" + std::string(body).replace(body.find("read_receipt_request"), 20, "direct") + "}",
       "unknown variant `direct`, expected one of `direct_request`, `direct_response`, "
       "`read_receipt_request`, `read_receipt_response`, `file_chunk_request`, "
       "`file_chunk_response`"},
      {"{" + std::string(body).replace(body.find(":1,"), 2, ":65536") + "}", "?"},
      {"7", "invalid type: integer `7`, expected struct BridgeEnvelope"},
  };
  for (const auto& row : rows) {
    auto read = BridgeEnvelope::deserialize(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << row.text << ": " << read.error().text();
      EXPECT_EQ(*read, e) << row.text;
    } else {
      ASSERT_FALSE(read) << row.text;
      if (row.error != "?") {
        EXPECT_EQ(read.error().message(), row.error) << row.text;
      }
    }
  }
  // Golden CBOR (made with python cbor2 from the same values): 10 entries, or 11 with reply_to
  // third; byte vectors as arrays of unsigned integers.
  const std::string golden10 =
      "aa6776657273696f6e01686672616d655f696461666e73656e6465725f706565725f696461737173656e6465725f"
      "7075626c69635f6b657982080171726563697069656e745f706565725f696461726c7061796c6f61645f6b696e64"
      "74726561645f726563656970745f72657175657374677061796c6f6164820018ff6a637265617465645f61746163"
      "6a657870697265735f61746178697369676e61747572658107";
  const std::string golden11 =
      "ab6776657273696f6e01686672616d655f69646166687265706c795f746f61716e73656e6465725f706565725f69"
      "6461737173656e6465725f7075626c69635f6b657982080171726563697069656e745f706565725f696461726c70"
      "61796c6f61645f6b696e6474726561645f726563656970745f72657175657374677061796c6f6164820018ff6a63"
      "7265617465645f617461636a657870697265735f61746178697369676e61747572658107";
  // In these bytes 255 appears as 18 ff, since integers above 23 need more than the head byte;
  // smaller ones are a single byte.
  EXPECT_EQ(core::hex_encode(codec::to_cbor(e)), golden10);
  EXPECT_EQ(core::hex_encode(codec::to_cbor(with_reply)), golden11);
  EXPECT_EQ(codec::from_cbor<BridgeEnvelope>(*core::hex_decode(golden11)).value(), with_reply);
  // The CBOR reader takes the same members as byte arrays only: a byte string is refused.
  std::string byte_string_key = golden10;
  // Head 82 opens an array of two items and 42 a byte string of two bytes, so the content 08 01
  // stays the same and just the type changes.
  byte_string_key.replace(byte_string_key.find("820801"), 6, "420801");
  EXPECT_FALSE(codec::from_cbor<BridgeEnvelope>(*core::hex_decode(byte_string_key)));

  // A drained list reads element by element.
  const std::string two = "[{" + body + "},{" + body + "}]";
  codec::JsonReader list(two);
  EXPECT_EQ(read_bridge_envelope_list(list).value().size(), 2U);
  // The first element is good, so the error shows that one bad envelope fails the whole list.
  const std::string second_bad = "[{" + body + "},{}]";
  codec::JsonReader bad_list(second_bad);
  EXPECT_EQ(read_bridge_envelope_list(bad_list).error().message(), "missing field `version`");

  EXPECT_EQ(bridge_envelope_debug_text(with_reply),
            "BridgeEnvelope { version: 1, frame_id: \"f\", reply_to: Some(\"q\"), sender_peer_id: "
            "\"s\", sender_public_key: [8, 1], recipient_peer_id: \"r\", payload_kind: "
            "ReadReceiptRequest, payload: [0, 255], created_at: \"c\", expires_at: \"x\", "
            "signature: [7] }");
}

TEST_F(BridgeEnvelopeTest, CarriesDirectRequestPayloads) {
  DirectResponse response = DirectResponse::received("m-1");
  core::Bytes payload;
  response.serialize_cbor(payload);
  BridgeEnvelopeParams params{BridgePayloadKind::DirectResponse, payload, bob_id_, std::nullopt};
  auto e = build_bridge_envelope(alice_, params, kNow);
  ASSERT_TRUE(e);
  const core::Bytes cbor = codec::to_cbor(*e);
  auto back = codec::from_cbor<BridgeEnvelope>(cbor);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *e);
  ASSERT_TRUE(check(*back));
  // The envelope carries the payload as plain bytes. After the round trip and the check a separate
  // reader decodes them and must give back the response that went in.
  codec::CborReader reader(back->payload);
  EXPECT_EQ(DirectResponse::deserialize_cbor(reader).value(), response);
}

TEST_F(BridgeEnvelopeTest, ReplayWindowKeepsIdsUntilExpiry) {
  BridgeReplayWindow window;
  const BridgeEnvelope first = build();
  ASSERT_TRUE(window.remember(first, kNow));
  EXPECT_EQ(window.remember(first, kNow).error(), E::Replay);
  // A flood of other envelopes does not push the first one out while it is still valid.
  BridgeEnvelope other = first;
  // Starts at 1 because first already holds a slot, so the loop ends with the window exactly full.
  // The copies keep first's expiry, so all of them run out at kNow + 60 s.
  for (std::size_t i = 1; i < kBridgeReplayCapacity; ++i) {
    other.frame_id = core::new_uuid_v4();
    other.sender_peer_id = "sender-" + std::to_string(i % 64);  // each within its own share
    ASSERT_TRUE(window.remember(other, kNow + 1s));
  }
  EXPECT_EQ(window.size(), kBridgeReplayCapacity);
  other.frame_id = core::new_uuid_v4();
  EXPECT_EQ(window.remember(other, kNow + 2s).error(), E::Replay);  // full: refused, not evicted
  EXPECT_EQ(window.remember(first, kNow + 59s).error(), E::Replay);
  // Once the envelopes have expired their ids are let go (the check refuses them anyway).
  ASSERT_TRUE(window.remember(other, kNow + 60s));
  EXPECT_EQ(window.size(), 1U);
  // Check and window share the same boundary: from the instant an id is forgotten, the check
  // refuses its envelope. The window by itself takes the id again, as the next line shows, so it
  // relies on the check being run too.
  EXPECT_EQ(check(first, kNow + 60s).error(), E::Expired);
  ASSERT_TRUE(window.remember(first, kNow + 60s));
}

// Random sequences against a plain model: ids live until their expiry, a full window refuses.
TEST(BridgeReplayWindowModelTest, MatchesASimpleModel) {
  // The fixed seed gives the same sequence on every run, so a failing run and step can be
  // repeated.
  std::mt19937 random(7);
  for (int run = 0; run < 20; ++run) {
    // Eight slots against 24 possible ids let both refusals come up, the repeated id and the full
    // window. The sender id is never set, so all steps count as one sender, and a share per sender
    // must allow it all eight slots at this size.
    BridgeReplayWindow window(8);
    std::map<std::string, system_clock::time_point> model;
    system_clock::time_point now = kNow;
    BridgeEnvelope e;
    for (int step = 0; step < 400; ++step) {
      now += seconds(random() % 4);
      e.frame_id = "id-" + std::to_string(random() % 24);
      const auto expires = now + seconds(1 + random() % 60);
      e.expires_at = core::format_rfc3339(expires);
      // Has to run before the refusal is decided. Entries that expire exactly now are dropped, the
      // same boundary the window uses.
      std::erase_if(model, [&](const auto& entry) { return entry.second <= now; });
      const bool refuse = model.contains(e.frame_id) || model.size() >= 8;
      if (!refuse) {
        model.emplace(e.frame_id, expires);
      }
      const auto result = window.remember(e, now);
      ASSERT_EQ(result.has_value(), !refuse) << run << " " << step;
      // Compared after refusals too: the window must let expired ids go even on a call that adds
      // nothing.
      ASSERT_EQ(window.size(), model.size()) << run << " " << step;
    }
  }
}

}  // namespace
}  // namespace halvo::records
