// Realtime-bridge requests and responses: the response readers on a table of bodies, the
// request forms, the signed requests, the per-sender share of the replay window, and the golden
// vectors a bridge node implementation is checked against.
#include "records/realtime_bridge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "codec/json_writer.h"
#include "codec/value.h"
#include "core/hex.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/sha256.h"
#include "records/records_test_util.h"

namespace halvo::records {
namespace {

using namespace std::chrono;
using testing::identity_of;

// A fixed instant keeps expiry times exact: 90 s later is 12:01:30.
const system_clock::time_point kNoon = sys_days{2026y / 12 / 30} + 12h;

// The rows hold bare pointers, so the strings built for them in the test must outlive the table.
struct ResponseCase {
  const char* json;
  // The variant read, or -1 when the read fails with `error` in its text.
  int variant;
  const char* error = "";
};

TEST(RealtimeBridgeResponseTest, JsonBodiesReadAsTheirVariantOrFail) {
  // Key, payload and signature are arrays of numbers here, and reply_to is missing, which the
  // reader must accept as none.
  const std::string envelope =
      R"({"version":1,"frame_id":"f","sender_peer_id":"s","sender_public_key":[1],)"
      R"("recipient_peer_id":"r","payload_kind":"direct_response","payload":[],)"
      R"("created_at":"c","expires_at":"e","signature":[2,3]})";
  const std::string application = R"({"Application":{"envelope":)" + envelope + "}}";
  const std::string drained = R"({"Drained":{"frames":[)" + envelope + "," + envelope + "]}}";
  // The same envelope with its public key as base64 text. It is otherwise readable, so the refusal
  // can only come from the form of the key.
  const std::string base64_key =
      R"({"Application":{"envelope":{"version":1,"frame_id":"f","sender_peer_id":"s",)"
      R"("sender_public_key":"AQ==","recipient_peer_id":"r","payload_kind":"direct_response",)"
      R"("payload":[],"created_at":"c","expires_at":"e","signature":[]}}})";
  // A response is an object with one key that names the variant, or a bare string when there is no
  // body. Bodies may be objects or arrays in member order, and unknown members are skipped. The
  // retry hint spans all 64 bits: 18446744073709551615 reads, one more is refused, and so are
  // negative and fractional numbers. Text after the closing brace or a second variant key is an
  // error too.
  const ResponseCase cases[] = {
      {R"({"Registered":{"expires_at":"2026-12-30T12:01:30Z"}})", 0},
      {R"("Withdrawn")", 1},
      {R"({"Withdrawn":null})", 1},
      {application.c_str(), 2},
      {R"({"Unavailable":{"reason":"backpressure","retry_after_ms":15}})", 3},
      {R"({"Unavailable":{"reason":"timeout"}})", 3},
      {R"({"Unavailable":{"reason":"timeout","retry_after_ms":null}})", 3},
      {R"({"Unavailable":["timeout"]})", 3},
      {R"({"Unavailable":{"reason":{"timeout":null}}})", 3},
      {R"({"Unavailable":{"reason":"timeout","retry_after_ms":18446744073709551615}})", 3},
      {R"({"Queued":{"expires_at":"x","note":1}})", 4},
      {R"({"Queued":["x"]})", 4},
      {R"( {"Queued" : {"expires_at":"x"}} )", 4},
      {R"({"Drained":{"frames":[]}})", 5},
      {drained.c_str(), 5},
      // Refusals.
      {R"({"Withdrawn":{}})", -1, "expected unit"},
      {R"("Queued")", -1, "invalid type: unit variant, expected struct variant"},
      {R"({"queued":{"expires_at":"x"}})", -1,
       "unknown variant `queued`, expected one of `Registered`, `Withdrawn`, `Application`, "
       "`Unavailable`, `Queued`, `Drained`"},
      {R"({"Queued":{}})", -1, "missing field `expires_at`"},
      {R"({"Queued":{"expires_at":"a","expires_at":"b"}})", -1, "duplicate field `expires_at`"},
      {R"({"Queued":[]})", -1,
       "invalid length 0, expected struct variant RealtimeBridgeResponse::Queued with 1 element"},
      {R"({"Queued":["x","y"]})", -1, "trailing characters"},
      {R"({"Unavailable":{"reason":"Timeout"}})", -1, "unknown variant `Timeout`"},
      {R"({"Unavailable":{"reason":"timeout","retry_after_ms":-1}})", -1, "invalid"},
      {R"({"Unavailable":{"reason":"timeout","retry_after_ms":1.5}})", -1, "invalid type"},
      {R"({"Unavailable":{"reason":"timeout","retry_after_ms":18446744073709551616}})", -1,
       "invalid type"},
      {R"({"Drained":{"frames":null}})", -1, "invalid type: null, expected a sequence"},
      {R"({"Queued":{"expires_at":"x"},"Drained":{"frames":[]}})", -1, "expected value"},
      {R"({"Queued":{"expires_at":"x"}} x)", -1, "trailing characters"},
      {"", -1, "EOF while parsing a value"},
      {base64_key.c_str(), -1, "expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = RealtimeBridgeResponse::from_json(c.json);
    // A refusal ends the row here, because there is no value for the checks below to look at.
    if (c.variant < 0) {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
      continue;
    }
    ASSERT_TRUE(read) << read.error().text();
    // The number is the position of the alternative in the variant, so reordering the alternatives
    // means renumbering the table.
    EXPECT_EQ(static_cast<int>(read->value.index()), c.variant);
    // What was read writes out and reads back the same in both forms.
    EXPECT_EQ(RealtimeBridgeResponse::from_json(read->to_json()).value(), *read);
    EXPECT_EQ(RealtimeBridgeResponse::from_cbor(read->to_cbor()).value(), *read);
  }
  const auto unavailable = RealtimeBridgeResponse::from_json(R"({"Unavailable":["timeout"]})");
  // The array form with one element fills the reason and leaves the retry hint absent.
  EXPECT_EQ(std::get<BridgeUnavailable>(unavailable->value),
            (BridgeUnavailable{BridgeDeliveryError::Timeout, std::nullopt}));
  const auto pulled = RealtimeBridgeResponse::from_json(drained);
  // Both frames are the same envelope, so the list is read without merging equal entries.
  EXPECT_EQ(std::get<BridgeDrained>(pulled->value).frames.size(), 2U);
}

TEST(RealtimeBridgeResponseTest, CborForms) {
  // The body-less answer is the bare text.
  const core::Bytes withdrawn = RealtimeBridgeResponse{BridgeWithdrawn{}}.to_cbor();
  // 0x69 is the CBOR head of a text of 9 bytes, 0x60 plus the length of "Withdrawn". No map is
  // wrapped around it.
  EXPECT_EQ(core::hex_encode(withdrawn), "69" + core::hex_encode(core::as_bytes("Withdrawn")));
  EXPECT_EQ(RealtimeBridgeResponse::from_cbor(withdrawn)->value.index(), 1U);
  // An absent retry hint is left out: an inner map of one entry.
  const core::Bytes busy =
      RealtimeBridgeResponse{BridgeUnavailable{BridgeDeliveryError::Backpressure, std::nullopt}}
          .to_cbor();
  // The outer map has one entry, the variant name. Its text head sits at index 1 and its 11
  // letters at 2 to 12, so the head of the body is at index 13.
  EXPECT_EQ(busy[0], 0xA1);
  EXPECT_EQ(busy[1 + 1 + 11], 0xA1);  // after the key "Unavailable"
  const core::Bytes hinted =
      RealtimeBridgeResponse{BridgeUnavailable{BridgeDeliveryError::Backpressure, 15}}.to_cbor();
  // With a hint the inner map grows to two entries, reason and retry_after_ms.
  EXPECT_EQ(hinted[1 + 1 + 11], 0xA2);
  EXPECT_EQ(
      std::get<BridgeUnavailable>(RealtimeBridgeResponse::from_cbor(hinted)->value).retry_after_ms,
      15U);
  // The debug text shows an optional number as Some(15) and puts text members in quotes, so
  // changing either format breaks this comparison.
  EXPECT_EQ(bridge_response_debug_text(RealtimeBridgeResponse::from_cbor(hinted).value()),
            "Unavailable { reason: Backpressure, retry_after_ms: Some(15) }");
  EXPECT_EQ(bridge_response_debug_text(RealtimeBridgeResponse{BridgeQueued{"x"}}),
            "Queued { expires_at: \"x\" }");
}

// Shares two fixed identities between the request tests: the client signs, and the node is used
// just for its peer id. The id is derived from node_, so node_ has to be declared before it.
class RealtimeBridgeRequestTest : public ::testing::Test {
 protected:
  const crypto::Ed25519KeyPair client_ = identity_of(0x11);
  const crypto::Ed25519KeyPair node_ = identity_of(0x33);
  const std::string node_id_ = peer_id_of_ed25519(node_.public_key());
};

TEST_F(RealtimeBridgeRequestTest, EveryVariantRoundTripsInCbor) {
  // The envelope is built once and wrapped in submit, forward and deliver, which carry the same
  // body and differ in the variant name alone.
  BridgeEnvelopeParams params;
  params.payload = {1, 2, 3};
  params.recipient_peer_id = node_id_;
  const BridgeEnvelope envelope = build_bridge_envelope(client_, params, kNoon).value();
  const RealtimeBridgeRequest requests[] = {
      {build_bridge_registration(client_, node_id_, kNoon)},
      {build_bridge_withdrawal(client_, node_id_, core::new_uuid_v4(), kNoon)},
      {BridgeSubmit{envelope}},
      {BridgeForward{envelope}},
      {BridgeDeliver{envelope}},
      {build_bridge_drain(client_, node_id_, kNoon)},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.to_json());
    const auto bytes = request.to_cbor();
    // One map entry holds the variant name and its body. A request has no bare-text form here,
    // since all six variants have a body.
    EXPECT_EQ(bytes[0], 0xA1);
    EXPECT_EQ(RealtimeBridgeRequest::from_cbor(bytes).value(), request);
  }
  // JSON: {"Name":{members in order}}, byte vectors as arrays of numbers.
  const std::string submit = RealtimeBridgeRequest{BridgeSubmit{envelope}}.to_json();
  // rfind with position 0 tests for a prefix: it can match only at the start, so the variant name
  // and the first two members are fixed in order.
  EXPECT_EQ(submit.rfind(R"({"Submit":{"version":1,"frame_id":")", 0), 0U) << submit;
  EXPECT_NE(submit.find(R"("payload":[1,2,3])"), std::string::npos);
  // The wrapper puts the request in as JSON, not as a quoted string, so the inner text appears
  // unchanged.
  EXPECT_EQ(realtime_bridge_chttp_body(RealtimeBridgeRequest{BridgeSubmit{envelope}}),
            R"({"kind":"realtime_bridge","request":)" + submit + "}");
}

TEST_F(RealtimeBridgeRequestTest, ReaderRefusesMalformedRequests) {
  const BridgeDrain drain = build_bridge_drain(client_, node_id_, kNoon);
  auto cbor_of = [](const codec::Value& v) { return codec::to_cbor(v); };
  // Builds the body by hand because a BridgeDrain can neither lack its signature nor hold an id
  // twice. The flags add one fault at a time, so the error found belongs to that fault.
  auto drain_map = [&](bool with_signature, bool twice_id) {
    codec::Value body = codec::Value::map();
    body.insert(codec::Value(std::string("version")), codec::Value(std::uint64_t{1}));
    body.insert(codec::Value(std::string("drain_id")), codec::Value(drain.drain_id));
    if (twice_id) {
      body.insert(codec::Value(std::string("drain_id")), codec::Value(drain.drain_id));
    }
    body.insert(codec::Value(std::string("client_peer_id")), codec::Value(drain.client_peer_id));
    body.insert(codec::Value(std::string("node_peer_id")), codec::Value(drain.node_peer_id));
    // An empty key is enough: the expected errors are about the shape of the map, not about the
    // key or the signature.
    body.insert(codec::Value(std::string("client_public_key")), codec::Value::sequence());
    body.insert(codec::Value(std::string("created_at")), codec::Value(drain.created_at));
    if (with_signature) {
      body.insert(codec::Value(std::string("signature")), codec::Value::sequence());
    }
    return body;
  };
  struct Case {
    std::string name;
    codec::Value body;
    const char* error;
  };
  // The first row has a complete body under a lower-case name, so only the name is at fault;
  // variant names are matched by case.
  const Case cases[] = {
      {"register", drain_map(true, false), "unknown variant `register`"},
      {"Drain", drain_map(false, false), "missing field `signature`"},
      {"Drain", drain_map(true, true), "duplicate field `drain_id`"},
  };
  for (const auto& c : cases) {
    codec::Value request = codec::Value::map();
    request.insert(codec::Value(c.name), c.body);
    const auto read = RealtimeBridgeRequest::from_cbor(cbor_of(request));
    ASSERT_FALSE(read) << c.error;
    EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
  }
}

TEST_F(RealtimeBridgeRequestTest, SignedRequestsVerifyAndAnyChangeBreaksThem) {
  const BridgeRegister first = build_bridge_registration(client_, node_id_, kNoon);
  const BridgeRegister second = build_bridge_registration(client_, node_id_, kNoon);
  // The inputs are equal, so the differing ids show that each build draws a fresh one.
  EXPECT_NE(first.registration_id, second.registration_id);
  EXPECT_EQ(first.expires_at, core::format_rfc3339(kNoon + 90s));
  EXPECT_EQ(core::parse_rfc3339(first.expires_at), kNoon + 90s);
  EXPECT_EQ(first.client_peer_id, peer_id_of_ed25519(client_.public_key()));

  const BridgeDrain drain = build_bridge_drain(client_, node_id_, kNoon);
  const core::Bytes drain_bytes = bridge_drain_signed_bytes(drain);
  // The signed bytes open with an 8-byte big-endian length, 0x1e or 30, then the 30 bytes of the
  // domain text, then the version as two bytes: 8 + 30 + 2 = 40. The domain keeps a signature made
  // for one kind of request from fitting another.
  EXPECT_EQ(core::hex_encode(core::ByteView(drain_bytes).first(40)),
            "000000000000001e" + core::hex_encode(core::as_bytes(kBridgeDrainDomain)) + "0001");

  // Rebuilds the signed bytes from the members as they now stand, so a changed member shows up as
  // a signature that no longer fits.
  auto check_register = [](const BridgeRegister& r) {
    return verify_bridge_request_signature(r.client_peer_id, r.client_public_key,
                                           bridge_registration_signed_bytes(r), r.signature);
  };
  using E = BridgeEnvelopeError;
  struct Tamper {
    const char* what;
    std::function<void(BridgeRegister&)> change;
    std::optional<E> error;  // none: still verifies
  };
  // The error tells which step stopped. The id has to parse first, then it has to belong to the
  // key, and only then is the signature tried. Another client's id therefore ends as a key
  // mismatch although the signature itself was not touched, and so does a key that is not a key at
  // all.
  const Tamper cases[] = {
      {"untouched", [](BridgeRegister&) {}, std::nullopt},
      {"expiry", [](BridgeRegister& r) { r.expires_at = core::format_rfc3339(kNoon + 1h); },
       E::InvalidSignature},
      {"node", [&](BridgeRegister& r) { r.node_peer_id = first.client_peer_id; },
       E::InvalidSignature},
      {"version", [](BridgeRegister& r) { r.version = 2; }, E::InvalidSignature},
      {"signature", [](BridgeRegister& r) { r.signature[5] ^= 1; }, E::InvalidSignature},
      {"other client's id", [&](BridgeRegister& r) { r.client_peer_id = node_id_; },
       E::PeerIdKeyMismatch},
      {"garbage id", [](BridgeRegister& r) { r.client_peer_id = "nope"; }, E::InvalidPeerId},
      {"garbage key",
       [](BridgeRegister& r) {
         r.client_public_key = {8, 1};
       },
       E::PeerIdKeyMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Tampering works on a copy, because first is also read by some of the changes and by the
    // withdrawal below.
    BridgeRegister r = first;
    c.change(r);
    const auto result = check_register(r);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
  // The withdrawal names the registration by its id but carries its own signature over its own
  // bytes.
  const BridgeWithdraw withdraw =
      build_bridge_withdrawal(client_, node_id_, first.registration_id, kNoon);
  EXPECT_TRUE(verify_bridge_request_signature(withdraw.client_peer_id, withdraw.client_public_key,
                                              bridge_withdrawal_signed_bytes(withdraw),
                                              withdraw.signature));
  EXPECT_TRUE(verify_bridge_request_signature(drain.client_peer_id, drain.client_public_key,
                                              drain_bytes, drain.signature));
}

// A flood of valid, self-signed frames from one identity fills only that identity's share of
// the window: a contact's frame is still taken, and a replay of it is refused.
TEST(BridgeReplayShareTest, FloodFromOneSenderDoesNotBlockAnother) {
  const crypto::Ed25519KeyPair flooder = identity_of(0x44);
  const crypto::Ed25519KeyPair contact = identity_of(0x55);
  const crypto::Ed25519KeyPair me = identity_of(0x66);
  const std::string my_id = peer_id_of_ed25519(me.public_key());
  BridgeReplayWindow window;
  BridgeEnvelopeParams params;
  params.payload = {0xA0};
  params.recipient_peer_id = my_id;
  std::size_t taken = 0;
  for (int i = 0; i < 10000; ++i) {
    const auto e = build_bridge_envelope(flooder, params, kNoon).value();
    // Each flood frame is valid by itself, so a refusal in the next step comes from the window and
    // not from the envelope check.
    ASSERT_TRUE(verify_bridge_envelope(e, my_id, std::nullopt, kNoon));
    // A full share makes remember return an error, which is expected here and just not counted.
    if (window.remember(e, kNoon)) {
      ++taken;
    }
  }
  // The loop count must stay above the share; otherwise all frames would be taken and the limit
  // would go untested. Reaching the limit also shows that frames with equal contents count as
  // different ones.
  EXPECT_EQ(taken, kBridgeReplayPerSender);
  EXPECT_EQ(window.held_for(peer_id_of_ed25519(flooder.public_key())), kBridgeReplayPerSender);

  const auto from_contact = build_bridge_envelope(contact, params, kNoon).value();
  ASSERT_TRUE(verify_bridge_envelope(from_contact, my_id, std::nullopt, kNoon + 1s));
  EXPECT_TRUE(window.remember(from_contact, kNoon + 1s));
  // The same frame is offered a second time one second later, while it is still held, and is named
  // as a replay and not as a full share.
  EXPECT_EQ(window.remember(from_contact, kNoon + 2s).error(), BridgeEnvelopeError::Replay);
  // The flooder's share comes back only as its frames expire.
  const auto later = build_bridge_envelope(flooder, params, kNoon + 60s).value();
  // No call clears the window. Moving the time on by 60 s is enough for the noon frames to stop
  // counting, so the limit delays a busy sender without shutting it out for good.
  EXPECT_TRUE(window.remember(later, kNoon + 60s));
}

// ---- golden vectors ----
//
// Fixed inputs signed with the Ed25519 key whose seed is 32 bytes of 0x11. The file is written
// by this encoder (HALVO_WRITE_BRIDGE_VECTORS=1 rewrites it) so that another implementation of a
// bridge node can be checked against the same bytes.

struct Vector {
  std::string name;
  std::string cbor_hex;
  std::string json;
  std::string signed_bytes_hex;  // empty for records without a signature
};

// Fills the records by hand instead of calling the builders, which would draw fresh ids and change
// the file on each run. Ed25519 signatures are deterministic, so fixed members give fixed bytes
// throughout.
std::vector<Vector> make_vectors() {
  const crypto::Ed25519KeyPair key = identity_of(0x11);
  const crypto::Ed25519KeyPair node = identity_of(0x33);
  const std::string client_id = peer_id_of_ed25519(key.public_key());
  const std::string node_id = peer_id_of_ed25519(node.public_key());
  const std::string created = "2026-12-30T12:00:00Z";
  // Signs the SHA-256 digest, not the bytes themselves. Another implementation must hash first as
  // well, or its signatures will not match.
  auto sign = [&](const core::Bytes& bytes) {
    const auto s = key.sign(crypto::sha256(bytes));
    return core::Bytes(s.begin(), s.end());
  };
  std::vector<Vector> out;
  auto add_request = [&](std::string name, const RealtimeBridgeRequest& r, core::Bytes signed_) {
    out.push_back(
        {std::move(name), core::hex_encode(r.to_cbor()), r.to_json(), core::hex_encode(signed_)});
  };
  // The empty last member marks a response; the golden test uses it to pick the reader.
  auto add_response = [&](std::string name, const RealtimeBridgeResponse& r) {
    out.push_back({std::move(name), core::hex_encode(r.to_cbor()), r.to_json(), ""});
  };

  BridgeRegister reg;
  reg.version = 1;
  reg.registration_id = "6f1c2a8e-4b7d-4c1e-9a3f-0d2b5e7c9a10";
  reg.client_peer_id = client_id;
  reg.node_peer_id = node_id;
  // This is the key in its libp2p encoding, not the raw 32 bytes, and the other records reuse it.
  reg.client_public_key = libp2p_ed25519_public_key(key.public_key());
  reg.created_at = created;
  reg.expires_at = "2026-12-30T12:01:30Z";
  // Signing comes last, once the other members are set; a member changed afterwards would make the
  // vector invalid.
  reg.signature = sign(bridge_registration_signed_bytes(reg));
  add_request("register", {reg}, bridge_registration_signed_bytes(reg));

  BridgeWithdraw withdraw;
  withdraw.version = 1;
  withdraw.registration_id = reg.registration_id;
  withdraw.client_peer_id = client_id;
  withdraw.node_peer_id = node_id;
  withdraw.client_public_key = reg.client_public_key;
  withdraw.created_at = created;
  withdraw.signature = sign(bridge_withdrawal_signed_bytes(withdraw));
  add_request("withdraw", {withdraw}, bridge_withdrawal_signed_bytes(withdraw));

  BridgeDrain drain;
  drain.version = 1;
  drain.drain_id = "0b9e4d3c-2a1f-4e8d-8c7b-6a5f4e3d2c1b";
  drain.client_peer_id = client_id;
  drain.node_peer_id = node_id;
  drain.client_public_key = reg.client_public_key;
  drain.created_at = created;
  drain.signature = sign(bridge_drain_signed_bytes(drain));
  add_request("drain", {drain}, bridge_drain_signed_bytes(drain));

  BridgeEnvelope e;
  e.version = 1;
  e.frame_id = "3d5e7f90-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
  e.sender_peer_id = client_id;
  e.sender_public_key = reg.client_public_key;
  // The recipient is a third identity, so a reader that mixes up sender, node and recipient is
  // noticed.
  e.recipient_peer_id = peer_id_of_ed25519(identity_of(0x22).public_key());
  e.payload_kind = BridgePayloadKind::DirectRequest;
  e.payload = {0xA1, 0x61, 0x61, 0x01};
  e.created_at = created;
  e.expires_at = "2026-12-30T12:01:00Z";
  e.signature = sign(bridge_envelope_signed_bytes(e));
  add_request("submit", {BridgeSubmit{e}}, bridge_envelope_signed_bytes(e));

  // Starts as a full copy, old signature included, so it has to be signed again after the changes.
  // Sender, recipient and times stay those of the first envelope.
  BridgeEnvelope answer = e;
  answer.frame_id = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
  answer.reply_to = e.frame_id;
  answer.payload_kind = BridgePayloadKind::FileChunkResponse;
  answer.signature = sign(bridge_envelope_signed_bytes(answer));
  add_request("deliver_with_reply_to", {BridgeDeliver{answer}},
              bridge_envelope_signed_bytes(answer));

  add_response("registered", {BridgeRegistered{reg.expires_at}});
  add_response("withdrawn", {BridgeWithdrawn{}});
  add_response("application", {BridgeApplication{answer}});
  // The empty braces mean no retry hint; the next vector has one, so both shapes of the body are
  // on file.
  add_response("unavailable", {BridgeUnavailable{BridgeDeliveryError::SecurityRejected, {}}});
  add_response("unavailable_with_retry",
               {BridgeUnavailable{BridgeDeliveryError::Backpressure, 250}});
  add_response("queued", {BridgeQueued{e.expires_at}});
  // Two frames, one with reply_to and one without, cover a list of envelopes of different shapes.
  add_response("drained", {BridgeDrained{{e, answer}}});
  return out;
}

// Lays the file out by hand, since it is compared byte for byte. Sixty-four digits "1" are the hex
// form of 32 bytes of 0x11, the seed of the signing key; the "3" and "2" lines work the same way.
std::string vectors_json(const std::vector<Vector>& vectors) {
  std::string out = "{\n  \"ed25519_seed_hex\": \"" + std::string(64, '1') + "\",\n";
  out += "  \"node_ed25519_seed_hex\": \"" + std::string(64, '3') + "\",\n";
  out += "  \"recipient_ed25519_seed_hex\": \"" + std::string(64, '2') + "\",\n";
  out += "  \"signature\": \"Ed25519 over SHA-256 of signed_bytes\",\n  \"vectors\": [\n";
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const auto& v = vectors[i];
    std::string json_text;
    // The record's JSON is stored as an escaped string, not as a nested object, so its exact
    // spelling is preserved and can be compared.
    codec::append_json_string(json_text, v.json);
    // Names and hex go in without escaping, so a vector name must not contain quotes, backslashes
    // or control characters.
    out += "    {\"name\": \"" + v.name + "\",\n     \"cbor_hex\": \"" + v.cbor_hex +
           "\",\n     \"json\": " + json_text;
    // Responses get no signed_bytes_hex member at all, instead of an empty one.
    if (!v.signed_bytes_hex.empty()) {
      out += ",\n     \"signed_bytes_hex\": \"" + v.signed_bytes_hex + "\"";
    }
    // The last entry has no comma after it, as JSON demands.
    out += i + 1 < vectors.size() ? "},\n" : "}\n";
  }
  out += "  ]\n}\n";
  return out;
}

TEST(RealtimeBridgeVectorsTest, EncoderMatchesTheGoldenFile) {
  const std::string path =
      std::string(HALVO_SOURCE_DIR) + "/tests/fixtures/bridge_vectors/bridge_vectors.json";
  const auto vectors = make_vectors();
  const std::string expected = vectors_json(vectors);
  if (std::getenv("HALVO_WRITE_BRIDGE_VECTORS") != nullptr) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading. In this mode the comparison below sees the text just
    // written.
    std::ofstream(path, std::ios::binary) << expected;
  }
  // Binary mode stops line endings from being translated, which would upset the exact comparison.
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << path;
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), expected);
  // Every vector reads back to what wrote it.
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const auto bytes = core::hex_decode(v.cbor_hex).value();
    // Responses are read from both forms and compared with each other, while requests are encoded
    // again and compared with the original hex.
    if (v.signed_bytes_hex.empty()) {
      const auto response = RealtimeBridgeResponse::from_cbor(bytes).value();
      EXPECT_EQ(RealtimeBridgeResponse::from_json(v.json).value(), response);
    } else {
      EXPECT_EQ(core::hex_encode(RealtimeBridgeRequest::from_cbor(bytes).value().to_cbor()),
                v.cbor_hex);
    }
  }
}

// An independent reading of the golden file (cbor2, PyNaCl): the CBOR and JSON of each vector
// agree, and its signed bytes, rebuilt from the members, carry a valid signature.
TEST(RealtimeBridgeVectorsTest, OracleAgreesWithTheGoldenFile) {
  // Without the interpreter the test is reported as skipped, not as passed.
  if (!std::filesystem::exists("/usr/bin/python3")) {
    GTEST_SKIP() << "no /usr/bin/python3";
  }
  const std::string source = HALVO_SOURCE_DIR;
  // Error output is joined to the normal output, so a Python traceback ends up in the failure
  // message.
  const std::string command = "/usr/bin/python3 " + source +
                              "/tests/oracles/bridge_vectors_oracle.py " + source +
                              "/tests/fixtures/bridge_vectors/bridge_vectors.json 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[512];
  // Reads until fread returns 0, before the pipe is closed, so the script can write all its output
  // and finish by itself.
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) {
    text.append(buf, n);
  }
  // A result of 0 means the script ran and exited with success. The "ok " prefix is asked for as
  // well, so a script that ends quietly without reporting does not pass.
  EXPECT_EQ(pclose(pipe), 0) << text;
  EXPECT_EQ(text.rfind("ok ", 0), 0U) << text;
}

}  // namespace
}  // namespace halvo::records
