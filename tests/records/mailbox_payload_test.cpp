/*
 * Checks the tagged mailbox payload, the freshness rule for live call signals and the signature on
 * delivery receipts. Payloads go from record to JSON and back, and handwritten JSON then probes
 * what the reader tolerates. The receipt tests first fix the exact bytes that are signed, then
 * show that a zero byte inside a member is refused by both the byte builder and the checker, and
 * last change one member at a time on a properly signed receipt. Layout and verification belong
 * together: a change to the signed bytes invalidates receipts signed under the old layout.
 */
#include "records/mailbox_payload.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base64.h"
#include "core/hex.h"
#include "core/time.h"

namespace halvo::records {
namespace {

// The text is known to parse, so the result is dereferenced at start-up without a check. The rows
// below write the same id without hyphens, and the reader takes both forms.
const core::Uuid kCall = *core::parse_uuid("00112233-4455-6677-8899-aabbccddeeff");

// A fixed seed gives the same key pair on every call, and Ed25519 signing is deterministic, so
// signatures repeat from run to run.
crypto::Ed25519KeyPair identity() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

// The flag decides only whether the optional descriptor is present; even a default-constructed one
// counts as present and is written out.
DirectRequest sample_request(bool with_descriptor) {
  DirectRequest r;
  r.protocol_version = "halvo-p2pmsg/1.3";
  r.message_envelope_version = 2;
  r.crypto_suite_version = "s";
  r.message_id = "m";
  r.envelope_json = "{\"a\":1}";
  r.sender_display_name = "Ann";
  r.sender_peer_id = "P";
  r.sender_public_key = "K";
  r.sender_fingerprint = "F";
  r.sender_listen_addresses = {"/ip4/192.0.2.1/tcp/4001"};
  r.created_at = "t";
  r.supports_transfer_control = true;
  if (with_descriptor) {
    r.sender_device_descriptor = DeviceDescriptor{};
  }
  return r;
}

// The members are filled by position; the empty optional is the reason, which a receipt writes as
// null instead of leaving it out.
MailboxDeliveryReceipt sample_receipt() {
  return MailboxDeliveryReceipt{
      "/halvo/mailbox/2.0.0",      "m", "received", std::nullopt, "P", "K",
      "2026-01-01T00:00:00+00:00", "S", true};
}

// Parses the text and counts entries of the outermost object only, so members of nested objects do
// not disturb the number.
std::size_t top_level_members(const std::string& json) {
  auto v = codec::parse_json_value(json);
  EXPECT_TRUE(v.has_value());
  return v->as_map().size();
}

TEST(MailboxMessagePayload, WritesKindFirstAndReadsBack) {
  // The type held in each payload picks its kind: a bare CallSignal is written as a missed call,
  // while the same type wrapped with two times is a live signal. The kinds array below runs
  // parallel to this list and must be extended with it.
  std::vector<MailboxMessagePayload> payloads = {
      {sample_request(false)},
      {sample_request(true)},
      {sample_receipt()},
      {MailboxLiveCallSignal{CallSignal{"k", "s", CallSignalOffer{kCall, "v=0", {1, 2}, 1}},
                             "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:30+00:00"}},
      {CallSignal{"k", "s", CallSignalHangup{kCall, SignalCloseReason::Timeout}}},
  };
  const char* kinds[] = {"request", "request", "response", "live_call_signal", "missed_call"};
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::string json = payloads[i].to_json();
    // The tag has to open the object, so the check is on the start of the text and not merely on
    // its presence.
    EXPECT_TRUE(json.starts_with(std::string("{\"kind\":\"") + kinds[i] + "\"")) << json;
    auto back = MailboxMessagePayload::deserialize_content(json);
    ASSERT_TRUE(back.has_value()) << i << ": " << back.error().text();
    EXPECT_EQ(*back, payloads[i]) << i;
  }
  // Twelve request members plus the tag make 13; the descriptor adds the fourteenth. Without a
  // descriptor the member is left out, not written as null.
  EXPECT_EQ(top_level_members(payloads[0].to_json()), 13u);
  EXPECT_EQ(top_level_members(payloads[1].to_json()), 14u);
  EXPECT_NE(payloads[1].to_json().find(",\"sender_device_descriptor\":{"), std::string::npos);
  EXPECT_EQ(payloads[2].to_json(),
            R"({"kind":"response","protocol_version":"/halvo/mailbox/2.0.0","message_id":"m",)"
            R"("status":"received","reason":null,"recipient_peer_id":"P",)"
            R"("recipient_public_key":"K","received_at":"2026-01-01T00:00:00+00:00",)"
            R"("recipient_signature":"S","supports_transfer_control":true})");
  // The signal's own members sit beside the outer kind, with no wrapping object. The body carries
  // a second kind, which names the signal's type and not the payload's.
  EXPECT_EQ(payloads[4].to_json(),
            R"({"kind":"missed_call","sender_public_key":"k","sender_signature":"s","body":)"
            R"({"kind":"hangup","call_id":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("reason":"timeout"}})");
}

TEST(MailboxMessagePayload, ReaderRules) {
  struct Row {
    const char* name;
    std::string json;
    std::string error;  // empty: accepted
  };
  // Leaves out reason and supports_transfer_control, the two members with defaults, and also the
  // tag and the braces, so that rows can place the tag first or last.
  std::string receipt_members =
      R"("protocol_version":"v","message_id":"m","status":"received","recipient_peer_id":"P",)"
      R"("recipient_public_key":"K","received_at":"t","recipient_signature":"S")";
  // In the array form the tag comes first and is not counted in reported lengths: the
  // eight-element receipt gives "invalid length 7". One more element makes eight after the tag,
  // which is enough because the ninth member has a default. A signal's body kind may also be a
  // number from 0 to 7, so 5 is read and 8 is refused. Text kinds must match exactly, including
  // case and underscores.
  std::vector<Row> rows = {
      {"receipt defaults", "{\"kind\":\"response\"," + receipt_members + "}", ""},
      {"kind last", "{" + receipt_members + ",\"kind\":\"response\"}", ""},
      {"receipt without received_at",
       R"({"kind":"response","protocol_version":"v","message_id":"m","status":"s",)"
       R"("recipient_peer_id":"P","recipient_public_key":"K","recipient_signature":"S"})",
       "missing field `received_at`"},
      {"receipt array ends before transfer control",
       R"(["response","v","m","received",null,"P","K","t","S"])", ""},
      {"receipt array too short", R"(["response","v","m","received",null,"P","K","t"])",
       "invalid length 7, expected struct MailboxDeliveryReceipt with 9 elements"},
      {"duplicate", "{\"kind\":\"response\"," + receipt_members + ",\"status\":\"x\"}",
       "duplicate field `status`"},
      {"kind Request", R"({"kind":"Request"})",
       "unknown variant `Request`, expected one of `request`, `response`, `live_call_signal`, "
       "`missed_call`"},
      {"kind missed-call", R"({"kind":"missed-call"})", "unknown variant `missed-call`"},
      {"kind empty", R"({"kind":""})", "unknown variant ``"},
      {"not a record", "true", "expected internally tagged enum MailboxMessagePayload"},
      {"live signal without expiry",
       R"({"kind":"live_call_signal","signal":{"sender_public_key":"k","sender_signature":"s",)"
       R"("body":{"kind":"busy","call_id":"00112233445566778899aabbccddeeff"}},"created_at":"c"})",
       "missing field `expires_at`"},
      {"live signal short array",
       R"(["live_call_signal",["k","s",["busy","00112233445566778899aabbccddeeff"]]])",
       "invalid length 1, expected struct variant MailboxMessagePayload::LiveCallSignal with 3 "
       "elements"},
      {"missed call with index kind",
       R"({"kind":"missed_call","sender_public_key":"k","sender_signature":"s",)"
       R"("body":{"kind":5,"call_id":"00112233445566778899aabbccddeeff"}})",
       ""},
      {"missed call kind 8",
       R"({"kind":"missed_call","sender_public_key":"k","sender_signature":"s",)"
       R"("body":{"kind":8,"call_id":"00112233445566778899aabbccddeeff"}})",
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"trailing", "{\"kind\":\"response\"," + receipt_members + "} x", "trailing characters"},
  };
  for (const auto& row : rows) {
    auto r = MailboxMessagePayload::deserialize_content(row.json);
    if (row.error.empty()) {
      ASSERT_TRUE(r.has_value()) << row.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      // Rows hold only a part of the full error text, so this searches instead of comparing; two
      // of the unknown-variant rows leave out the list of expected names.
      EXPECT_NE(r.error().text().find(row.error), std::string::npos)
          << row.name << ": " << r.error().text();
    }
  }
  // The first row has already read this same text, and its ASSERT would have ended the test on
  // failure, so the result is used here without another check.
  auto defaults =
      MailboxMessagePayload::deserialize_content("{\"kind\":\"response\"," + receipt_members + "}");
  const auto& receipt = std::get<MailboxDeliveryReceipt>(defaults->value);
  EXPECT_FALSE(receipt.reason.has_value());
  EXPECT_FALSE(receipt.supports_transfer_control);
}

TEST(MailboxMessagePayload, LiveCallSignalFreshness) {
  using namespace std::chrono_literals;
  auto t = *core::parse_rfc3339("2026-03-01T10:00:00+00:00");
  // The expiry is derived from the given time: 30 seconds after creation.
  MailboxLiveCallSignal live =
      make_live_call_signal(CallSignal{"k", "s", CallSignalBusy{kCall}}, t);
  EXPECT_EQ(live.created_at, "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(live.expires_at, "2026-03-01T10:00:30+00:00");
  struct Row {
    const char* name;
    std::string created_at;
    std::string expires_at;
    std::chrono::system_clock::time_point now;
    bool fresh;
  };
  // Three limits apply: the current time must be before the expiry, creation may lie at most 10
  // seconds ahead, and the lifetime may be at most 40 seconds. The failing rows each break one
  // limit: "made 11 s ahead" keeps a 30-second lifetime, and "lifetime 41 s" is created exactly
  // now. Times are compared as instants, so 11:00 at +01:00 equals 10:00 UTC. A time that cannot
  // be parsed makes the signal stale.
  std::vector<Row> rows = {
      {"just made", live.created_at, live.expires_at, t, true},
      {"29 s later", live.created_at, live.expires_at, t + 29s, true},
      {"at expiry", live.created_at, live.expires_at, t + 30s, false},
      {"31 s later", live.created_at, live.expires_at, t + 31s, false},
      {"made 10 s ahead", "2026-03-01T10:00:10+00:00", "2026-03-01T10:00:40+00:00", t, true},
      {"made 11 s ahead", "2026-03-01T10:00:11+00:00", "2026-03-01T10:00:41+00:00", t, false},
      {"lifetime 40 s", "2026-03-01T10:00:00+00:00", "2026-03-01T10:00:40+00:00", t, true},
      {"lifetime 41 s", "2026-03-01T10:00:00+00:00", "2026-03-01T10:00:41+00:00", t, false},
      {"other offset", "2026-03-01T11:00:00+01:00", "2026-03-01T11:00:30+01:00", t, true},
      {"unparsable", "soon", live.expires_at, t, false},
  };
  for (const auto& row : rows) {
    MailboxLiveCallSignal p = live;
    p.created_at = row.created_at;
    p.expires_at = row.expires_at;
    EXPECT_EQ(live_call_signal_is_fresh(p, row.now), row.fresh) << row.name;
  }
}

TEST(DeliveryReceiptSigning, PayloadLayout) {
  auto bytes =
      mailbox_delivery_receipt_signing_payload("v", "m", "received", std::nullopt, "P", "K", "t");
  ASSERT_TRUE(bytes.has_value());
  // The signed bytes are a fixed prefix followed by a zero byte and the text for each of the seven
  // members. An absent reason still takes its place as empty text.
  std::string expected = "halvo-mailbox-delivery-receipt/1";
  for (std::string_view m : {"v", "m", "received", "", "P", "K", "t"}) {
    expected.push_back('\0');
    expected += m;
  }
  EXPECT_EQ(std::string(core::as_text(*bytes)), expected);
  // The length 11 is needed because a plain literal would end at its first zero byte: 8 letters,
  // two zero bytes and the P.
  EXPECT_NE(std::string(core::as_text(*bytes)).find(std::string("received\0\0P", 11)),
            std::string::npos);
  auto with_reason =
      mailbox_delivery_receipt_signing_payload("v", "m", "rejected", "why", "P", "K", "t");
  EXPECT_NE(std::string(core::as_text(*with_reason)).find(std::string("rejected\0why\0P", 14)),
            std::string::npos);
}

TEST(DeliveryReceiptSigning, ZeroBytesCannotMoveMemberBoundaries) {
  // Without the refusal, status "received\0x" with no reason would sign exactly like status
  // "received" with reason "x".
  auto plain = mailbox_delivery_receipt_signing_payload("v", "m", "received", "x", "P", "K", "t");
  ASSERT_TRUE(plain.has_value());
  // Ten bytes: "received", a zero byte and "x". Without the explicit length the string would be
  // just "received" and the test would prove nothing.
  std::string shifted_status("received\0x", 10);
  auto shifted = mailbox_delivery_receipt_signing_payload("v", "m", shifted_status, std::nullopt,
                                                          "P", "K", "t");
  ASSERT_FALSE(shifted.has_value());
  EXPECT_EQ(shifted.error().kind(), core::AppErrorKind::Internal);
  // The checker refuses such a receipt even with a signature made over the colliding bytes.
  auto id = identity();
  MailboxDeliveryReceipt forged = sample_receipt();
  forged.status = shifted_status;
  // Set before the signed bytes are built, because the key is itself one of the signed members.
  forged.recipient_public_key = core::base64_encode(id.public_key());
  // Splits the same text into status "received" and reason "x", which the builder accepts. The
  // signature over it is genuine, so the refusal below has to come from the zero byte in the
  // status.
  auto honest = mailbox_delivery_receipt_signing_payload(
      forged.protocol_version, forged.message_id, "received", "x", forged.recipient_peer_id,
      forged.recipient_public_key, forged.received_at);
  forged.recipient_signature = crypto::sign_text_ed25519(id, *honest);
  auto checked = verify_mailbox_delivery_receipt_signature(forged);
  ASSERT_FALSE(checked.has_value());
  // The builder reports the zero byte as an internal error, while the checker turns it into an
  // invalid signature, so its callers see one kind of refusal.
  EXPECT_EQ(checked.error().kind(), core::AppErrorKind::InvalidSignature);
}

TEST(DeliveryReceiptSigning, BuildAndVerify) {
  auto id = identity();
  std::string key = core::base64_encode(id.public_key());
  DirectResponse response{"m", "received", std::nullopt, false};
  auto receipt =
      build_mailbox_delivery_receipt(response, "P", key, id, "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(receipt.has_value());
  // Neither the protocol version nor the transfer-control flag is passed in; the builder fills in
  // both.
  EXPECT_EQ(receipt->protocol_version, "/halvo/mailbox/2.0.0");
  EXPECT_TRUE(receipt->supports_transfer_control);
  // An Ed25519 signature has 64 bytes, and base64 writes 4 characters for every 3 bytes begun: 22
  // groups, 88 characters.
  EXPECT_EQ(receipt->recipient_signature.size(), 88u);
  EXPECT_TRUE(verify_mailbox_delivery_receipt_signature(*receipt).has_value());

  struct Row {
    const char* name;
    std::function<void(MailboxDeliveryReceipt&)> change;
    bool still_valid;
  };
  // An empty reason gives the same signed bytes as no reason, so that change goes unnoticed by the
  // signature. The transfer-control flag is not among the signed members, so it can change without
  // breaking verification and proves nothing about the signer.
  std::vector<Row> rows = {
      {"status", [](auto& r) { r.status = "rejected"; }, false},
      {"reason added", [](auto& r) { r.reason = "x"; }, false},
      {"empty reason signs like none", [](auto& r) { r.reason = ""; }, true},
      {"peer id", [](auto& r) { r.recipient_peer_id = "Q"; }, false},
      {"time", [](auto& r) { r.received_at = "2026-01-01T00:00:01+00:00"; }, false},
      {"transfer control is not signed", [](auto& r) { r.supports_transfer_control = false; },
       true},
      {"signature not base64", [](auto& r) { r.recipient_signature = "!"; }, false},
      {"key not base64", [](auto& r) { r.recipient_public_key = "!"; }, false},
  };
  for (const auto& row : rows) {
    // Each row starts from a new copy of the valid receipt, so a failure can be put down to that
    // row's change alone.
    MailboxDeliveryReceipt r = *receipt;
    row.change(r);
    EXPECT_EQ(verify_mailbox_delivery_receipt_signature(r).has_value(), row.still_valid)
        << row.name;
  }
}

}  // namespace
}  // namespace halvo::records
