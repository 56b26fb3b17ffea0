/*
 * Builds signed restore requests and event bundles with throwaway Ed25519 keys, then checks how
 * they are encoded, judged and timed. The first tests push records through CBOR and back and feed
 * the reader hand-made bytes. The next ones alter a valid request or bundle one step at a time and
 * compare the reason returned, where no value means accepted. The last two drive the consent table
 * with made-up steady-clock times, where the order of expire, start, decide and served decides
 * what is still found. The tests share no state: keys and tables are made afresh in each.
 */
#include "p2p/chat_restore/chat_restore_protocol.h"
#include "p2p/base/consent_table.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/sha256.h"
#include "storage/device_descriptor_store.h"

namespace halvo::p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 1 March 2026, 10:00 UTC. The request and descriptor times are computed from this value and it is
// also passed in as the current time, so no result depends on the day the tests run.
const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(10);
// Written into the descriptor and also passed as the connected peer. The two must be equal for a
// request to be admitted; a case below passes another peer id to get the mismatch reason.
constexpr std::string_view kPeer = "12D3KooWAsker";

// An asking device: the account key signs its descriptor, the device key signs its requests.
struct Asker {
  // Made once per Asker, so repeated calls to descriptor() name the same keys, while two Askers
  // differ in account and device key although their device id and peer id are equal.
  crypto::Ed25519KeyPair account = crypto::Ed25519KeyPair::generate();
  crypto::Ed25519KeyPair device = crypto::Ed25519KeyPair::generate();

  records::DeviceDescriptor descriptor() const {
    records::DeviceDescriptor d;
    d.version = 2;
    d.account_id = core::base64_encode(account.public_key());
    d.device_id = "device-a";
    d.device_signing_public_key = core::base64_encode(device.public_key());
    d.device_peer_id = std::string(kPeer);
    d.issued_at = core::format_rfc3339(kNow - std::chrono::hours(1));
    d.expires_at = core::format_rfc3339(kNow + std::chrono::hours(24));
    d.registry_epoch = 1;
    d.app_version = "1.0.0";
    // Comes last because the signing text is built from the fields as they stand. A field of that
    // text filled in after this would no longer match the signature.
    d.signature_by_account = core::base64_encode(
        account.sign(core::as_bytes(storage::device_descriptor_signing_text(d))));
    return d;
  }

  // The default window of 120 s lies inside the accepted range; the cases below pass 0 s, 240 s
  // and 240.001 s to reach its ends.
  ChatRestoreRequest request(std::chrono::system_clock::time_point created,
                             std::chrono::system_clock::duration window = seconds(120)) const {
    ChatRestoreRequest r;
    r.request_id = "5b0e7f9c-3a51-4c8e-9d2f-1a6b7c8d9e0f";
    r.requester_descriptor = descriptor();
    r.max_events = 200;
    r.max_bytes = 262144;
    r.created_at = core::format_rfc3339(created);
    r.expires_at = core::format_rfc3339(created + window);
    // Signs the finished request with the device key, not the account key. A test that changes a
    // signed field afterwards has to sign again, or it gets the signature reason instead of the
    // one it is after.
    sign_chat_restore_request(r, device);
    return r;
  }
};

// Sequence 1 gives message id "m1" and a clock text ending in ":00000001". The seven zeros are
// fixed, so the last part keeps its eight digits only for sequences 0 to 9.
storage::SyncJournalEvent event(std::int64_t sequence, std::string payload) {
  return {"device-b",
          sequence,
          "conv-key",
          "message_out",
          "m" + std::to_string(sequence),
          std::move(payload),
          "0000019c00000000:0000000" + std::to_string(sequence)};
}

TEST(ChatRestoreRecords, RequestAndEveryAnswerRoundTripInTheirWireForm) {
  const Asker asker;
  auto request = asker.request(kNow);
  // Set after signing, which does not matter here because the round trip compares members and
  // verifies no signature. The -1 makes the encoding carry a negative integer as well.
  request.cursors = {{"device-b", 7}, {"device-c", -1}};
  const auto bytes = request.to_cbor();
  // A CBOR map head is 0xA0 plus the number of entries when there are fewer than 24, hence 0xA0 +
  // 9.
  ASSERT_EQ(bytes.front(), 0xA9);  // a map of exactly nine entries
  auto back = ChatRestoreRequest::from_cbor(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, request);

  // The first payload holds a backslash and quotes, so it comes back equal only if the string is
  // carried unchanged. The signature "sig" shows that reading a bundle does not verify it.
  const ChatRestoreBundle bundle{{event(1, R"({"text":"a\"b"})"), event(2, "{}")}, true, "sig"};
  for (const ChatRestoreResponse& response :
       {ChatRestoreResponse{ChatRestorePendingConsent{}},
        ChatRestoreResponse{ChatRestoreDenied{"declined"}}, ChatRestoreResponse{bundle}}) {
    auto read = ChatRestoreResponse::from_cbor(response.to_cbor());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, response);
  }
  // PendingConsent is the bare name; the others a one-entry map from the name to the members.
  const auto pending = ChatRestoreResponse{ChatRestorePendingConsent{}}.to_cbor();
  // The first byte of the expected text is a CBOR text head: 0x60 plus the 14 letters of the name
  // gives 0x6E.
  const std::string pending_text(pending.begin(), pending.end());
  EXPECT_EQ(pending_text,
            "\x6E"
            "PendingConsent");
  const auto denied = ChatRestoreResponse{ChatRestoreDenied{"declined"}}.to_cbor();
  EXPECT_EQ(denied[0], 0xA1);
  EXPECT_EQ(ChatRestoreResponse{bundle}.to_cbor()[0], 0xA1);
}

TEST(ChatRestoreRecords, ReaderRefusesWhatNoPeerMaySend) {
  // The bundle without its signature, an unknown variant, a number where the name belongs, and
  // has_more that is not a boolean.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Matched as a part of the message, so a case pins down which problem was reported without
    // fixing the whole wording.
    std::string error_part;
  };
  // Writes a CBOR text string with its length inside the head byte. This holds for up to 23 bytes;
  // from 24 on, the head would announce a separate length. "rate_limited" gives 0x60 + 12 = 0x6C.
  auto text = [](std::string_view s) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + s.size());
    out.push_back(static_cast<std::uint8_t>(0x60 + s.size()));
    for (const char c : s) {
      out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
  };
  // Only concatenates, so the map heads written by hand in the cases must agree with the number of
  // name and value pairs that follow them.
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  // In these bytes 0xA1, 0xA2 and 0xA3 open maps of one, two and three entries, 0x80 is an empty
  // array, 0xF4 is false and 0x01 is the integer 1. The first bundle is therefore well-formed CBOR
  // that merely lacks a member, and the last is complete but has an integer for has_more.
  const std::vector<Case> cases{
      {"missing signature",
       join({{0xA1}, text("Bundle"), {0xA2}, text("events"), {0x80}, text("has_more"), {0xF4}}),
       "signature"},
      {"unknown variant", text("Granted"), "PendingConsent"},
      {"not a name", {0x01}, "type mismatch"},
      {"has_more not a bool",
       join({{0xA1},
             text("Bundle"),
             {0xA3},
             text("events"),
             {0x80},
             text("has_more"),
             {0x01},
             text("signature"),
             text("s")}),
       "bool"},
  };
  for (const auto& c : cases) {
    auto read = ChatRestoreResponse::from_cbor(c.bytes);
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().message().find(c.error_part), std::string::npos)
        << c.name << ": " << read.error().message();
  }
  // Denied given as the bare name followed by its members is read too.
  auto bare = ChatRestoreResponse::from_cbor(
      join({text("Denied"), {0xA1}, text("reason"), text("rate_limited")}));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(*bare, ChatRestoreResponse{ChatRestoreDenied{"rate_limited"}});
}

TEST(ChatRestoreProtocol, RequestCheckGivesTheFirstFailingReason) {
  const Asker asker;
  // Lends its account id and its device key to the cases that need a valid value belonging to
  // someone else.
  const Asker stranger;
  struct Case {
    const char* name;
    std::function<ChatRestoreRequest()> make;
    bool verified;
    std::string_view peer;
    std::chrono::system_clock::time_point now;
    // No value means the request is admitted; otherwise this is the exact reason expected.
    std::optional<std::string_view> expected;
  };
  // Changes a good request and signs it again, so the change itself is judged and not a stale
  // signature. The returned function copies the change, because the parameter is gone by the time
  // the case runs, and refers to the asker, which outlives the table.
  const auto resigned = [&](std::function<void(ChatRestoreRequest&)> change) {
    return [&asker, change] {
      auto r = asker.request(kNow);
      change(r);
      sign_chat_restore_request(r, asker.device);
      return r;
    };
  };
  // The default request expires at 120 s: 59 s later it is still admitted and 61 s later it is
  // not. A window of 240 s passes and one a millisecond longer fails, so the written times must
  // keep their fractions.
  const std::vector<Case> cases{
      {"admitted", [&] { return asker.request(kNow); }, true, kPeer, kNow, std::nullopt},
      // The protocol check comes before the contact check.
      {"newer protocol from a stranger",
       resigned([](auto& r) { r.protocol_version = "/halvo/chat-restore/1.0.1"; }), false, kPeer,
       kNow, kRestoreUnsupportedProtocol},
      {"not a verified contact", [&] { return asker.request(kNow); }, false, kPeer, kNow,
       kRestoreNotVerifiedContact},
      {"created at its expiry", [&] { return asker.request(kNow, seconds(0)); }, true, kPeer, kNow,
       kRestoreInvalidRequest},
      {"window of exactly 240 s", [&] { return asker.request(kNow, seconds(240)); }, true, kPeer,
       kNow, std::nullopt},
      {"window of 240.001 s", [&] { return asker.request(kNow, milliseconds(240001)); }, true,
       kPeer, kNow, kRestoreInvalidRequest},
      {"unreadable time", resigned([](auto& r) { r.created_at = "yesterday"; }), true, kPeer, kNow,
       kRestoreInvalidRequest},
      {"59 s after expiry", [&] { return asker.request(kNow); }, true, kPeer,
       kNow + seconds(120 + 59), std::nullopt},
      {"61 s after expiry", [&] { return asker.request(kNow); }, true, kPeer,
       kNow + seconds(120 + 61), kRestoreRequestExpired},
      {"descriptor of another account", resigned([&](auto& r) {
         // Only the request is signed again afterwards. The descriptor still carries the signature
         // of the original account, made over the original account id.
         r.requester_descriptor.account_id = stranger.descriptor().account_id;
       }),
       true, kPeer, kNow, kRestoreDescriptorRejected},
      {"descriptor names another peer", [&] { return asker.request(kNow); }, true,
       "12D3KooWSomeoneElse", kNow, kRestoreDescriptorPeerMismatch},
      {"max_events changed after signing",
       [&] {
         auto r = asker.request(kNow);
         r.max_events = 201;
         return r;
       },
       true, kPeer, kNow, kRestoreInvalidSignature},
      {"signed by another device key",
       [&] {
         auto r = asker.request(kNow);
         // Replaces the signature that request() made; the descriptor still names the asker's own
         // device key, so the two no longer belong together.
         sign_chat_restore_request(r, stranger.device);
         return r;
       },
       true, kPeer, kNow, kRestoreInvalidSignature},
      {"cursors are not covered",
       [&] {
         auto r = asker.request(kNow);
         r.cursors = {{"device-b", 40}};
         return r;
       },
       true, kPeer, kNow, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_chat_restore_request(c.make(), c.peer, c.verified, c.now), c.expected)
        << c.name;
  }
  auto broken = asker.request(kNow);
  // Text that does not decode is reported as a malformed request, whereas a decodable signature
  // that does not match gives kRestoreInvalidSignature.
  broken.signature = "not base64!";
  EXPECT_EQ(check_chat_restore_request(broken, kPeer, true, kNow), kRestoreInvalidRequest);
}

TEST(ChatRestoreProtocol, BundleSignatureCoversTheRequestAndEveryEvent) {
  const auto identity = crypto::Ed25519KeyPair::generate();
  const auto key = core::base64_encode(identity.public_key());
  const std::vector<storage::SyncJournalEvent> events{event(1, R"({"t":"x"})"), event(2, "{}")};
  const auto signature = sign_chat_restore_bundle(identity, "req-1", events);
  EXPECT_EQ(verify_chat_restore_bundle(key, "req-1", events, signature), std::nullopt);

  auto changed = events;
  changed[1].payload_json = R"({"t":"y"})";
  // Holds the same two events unchanged, so this failure comes from their order alone.
  auto reordered = std::vector{events[1], events[0]};
  EXPECT_EQ(verify_chat_restore_bundle(key, "req-1", changed, signature),
            kRestoreInvalidBundleSignature);
  EXPECT_EQ(verify_chat_restore_bundle(key, "req-1", reordered, signature),
            kRestoreInvalidBundleSignature);
  EXPECT_EQ(verify_chat_restore_bundle(key, "req-2", events, signature),
            kRestoreInvalidBundleSignature);
  // Undecodable base64, in the signature here or in the key on the next check, gives a different
  // reason from a signature that decodes but does not match.
  EXPECT_EQ(verify_chat_restore_bundle(key, "req-1", events, "***"), kRestoreInvalidBundle);
  EXPECT_EQ(verify_chat_restore_bundle("***", "req-1", events, signature), kRestoreInvalidBundle);

  // The text is fixed byte for byte: the empty bundle hashes "[]", an event its seven members
  // in wire order with the payload as a string.
  EXPECT_EQ(chat_restore_bundle_signing_text("r", {}),
            "halvo-chat-restore-bundle:v1|r|" +
                core::base64_encode(crypto::sha256(core::as_bytes(std::string_view("[]")))));
  // Spelled out by hand instead of being produced by the serializer, so a changed member order,
  // added space or different escaping shows up as another hash. The quotes inside the payload are
  // escaped because it is embedded as a string, not as an object.
  const std::string one =
      R"([{"origin_device_id":"device-b","sequence":1,"conversation_key":"conv-key",)"
      R"("kind":"message_out","message_id":"m1","payload_json":"{\"t\":\"x\"}",)"
      R"("created_hlc":"0000019c00000000:00000001"}])";
  EXPECT_EQ(chat_restore_bundle_signing_text("r", std::span(events).first(1)),
            "halvo-chat-restore-bundle:v1|r|" +
                core::base64_encode(crypto::sha256(core::as_bytes(std::string_view(one)))));
}

// A restore no page was served for lives 120 s from its prompt whatever the user answered; one
// account gets at most four prompts an hour, and the oldest one leaving the hour makes room for
// the next.
TEST(ChatRestoreConsents, ExpiryAndPromptLimit) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(10);
  ChatRestoreConsents table;
  EXPECT_FALSE(table.decide("r0", true));  // unknown: nothing changes
  for (int i = 0; i < 4; ++i) {
    // Follows the order the table is used in here: drop what is outdated, ask whether a prompt is
    // allowed, then record it. The four prompts fall at 0, 1, 2 and 3 s.
    table.expire(t0 + seconds(i), "alice");
    ASSERT_TRUE(table.may_prompt("alice")) << i;
    table.start("r" + std::to_string(i), "alice", t0 + seconds(i));
  }
  EXPECT_FALSE(table.may_prompt("alice"));
  EXPECT_TRUE(table.may_prompt("bob"));
  ASSERT_TRUE(table.decide("r1", true));
  EXPECT_EQ(table.find("r1")->state, RestoreConsentState::Allowed);
  EXPECT_EQ(table.find("r1")->requester_key, "alice");

  // A restore goes as soon as its age reaches 120 s. r1 began at 1 s, so it is 119 s old here and
  // goes at 121 s, although it was allowed, since no page was served for it.
  table.expire(t0 + seconds(120), "alice");  // r0's 120 s are up, r1's not
  EXPECT_EQ(table.find("r0"), nullptr);
  ASSERT_NE(table.find("r1"), nullptr);
  table.expire(t0 + seconds(121), "alice");
  EXPECT_EQ(table.find("r1"), nullptr);
  EXPECT_FALSE(table.decide("r1", false));
  EXPECT_FALSE(table.may_prompt("alice"));  // the prompts still count for the hour

  // Unlike the 120 s limit, the hour includes its end: the prompt made at 0 s is exactly 3600 s
  // old and still counts, so four remain until the next second.
  table.expire(t0 + seconds(3600), "alice");
  EXPECT_FALSE(table.may_prompt("alice"));
  table.expire(t0 + seconds(3601), "alice");  // the first prompt is more than an hour old
  EXPECT_TRUE(table.may_prompt("alice"));
}

// An allowed restore that is being paged lives 120 s past each page it was served, however
// long the whole restore takes; pages served to a pending or declined request keep nothing alive.
TEST(ChatRestoreConsents, AnAllowedRestoreLivesWhilePagesAreServed) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(10);
  ChatRestoreConsents table;
  table.start("allowed", "alice", t0);
  table.start("pending", "bob", t0);
  table.start("declined", "carol", t0);
  ASSERT_TRUE(table.decide("allowed", true));
  ASSERT_TRUE(table.decide("declined", false));
  // A page every 30 s for 150 s.
  for (int s = 30; s <= 150; s += 30) {
    // Runs before the page is recorded, so at 120 s the allowed restore survives by the page
    // served at 90 s, while the other two, still counted from their start, are dropped. Later
    // served calls for those two ids must not bring them back.
    table.expire(t0 + seconds(s), "alice");
    ASSERT_NE(table.find("allowed"), nullptr) << s;
    table.served("allowed", t0 + seconds(s));
    table.served("pending", t0 + seconds(s));
    table.served("declined", t0 + seconds(s));
  }
  // These belonged to bob and carol, yet the loop passed "alice" to expire: outdated restores go
  // whichever account is named.
  EXPECT_EQ(table.find("pending"), nullptr);
  EXPECT_EQ(table.find("declined"), nullptr);
  // The last page was served at 150 s, so this is 119 s after it.
  table.expire(t0 + seconds(269), "alice");
  ASSERT_NE(table.find("allowed"), nullptr);
  EXPECT_EQ(table.find("allowed")->state, RestoreConsentState::Allowed);
  table.expire(t0 + seconds(270), "alice");  // 120 s past the last page
  EXPECT_EQ(table.find("allowed"), nullptr);
  EXPECT_TRUE(table.may_prompt("alice"));  // one prompt in all
}

}  // namespace
}  // namespace halvo::p2p
