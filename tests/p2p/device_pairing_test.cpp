// Pairing a new own device, on the device that shows the code: the checks on a joining device's
// request (a table of the refusals in their order), the pairing slot's rules (ten wrong codes
// end the pairing, it expires once and for good, an accepted code serves one device), and the
// pairing service answering a second real node on loopback.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "codec/cbor_writer.h"
#include "core/base64.h"
#include "core/time.h"
#include "crypto/signature.h"
#include "libp2p/request_response.h"
#include "p2p/devices/pair_request_checks.h"
#include "p2p/devices/pairing_slot_rules.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/handler_fixture.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/node/protocol_events.h"
#include "records/device_pairing.h"
#include "storage/db.h"
#include "storage/device_descriptor_store.h"
#include "storage/devices.h"
#include "storage/local_device.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using records::DevicePairRequest;
using testing::test_time;
using E = libp2p::RequestResponseEvent;

// Tests pairing at three levels: the check of a single request, the slot that holds the pending
// pairing, and the service answering a remote node. All three use the same builders for the
// pending pairing, the request and the signed descriptor. Beginning a pairing fills the slot; an
// accepted code, an expiry or the tenth wrong code empties it, and a failed registration puts the
// pairing back. In the service tests the slot sits behind a mutex, which the tests hold only
// between requests.
core::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// 32 key bytes whose standard base64 holds "+" and "/", and the same bytes in the URL alphabet.
const core::Bytes kKeyBytes(32, 0xfb);
// Three bytes of 0xfb encode to "+/v7" here and to "-_v7" in the URL alphabet. These constants are
// initialised from top to bottom, so kKeyBytes must stay above them.
const std::string kKey = core::base64_encode(kKeyBytes);
const std::string kKeyOtherAlphabet = core::base64url_encode(kKeyBytes);

// A version-2 descriptor of a device with `peer` issued by `account` at test time, valid for
// `valid` from then on.
records::DeviceDescriptor descriptor_for(const crypto::Ed25519KeyPair& account,
                                         const std::string& peer,
                                         std::chrono::seconds valid = 86'400s) {
  records::DeviceDescriptor d;
  d.version = 2;
  d.account_id = core::base64_encode(account.public_key());
  d.device_id = "joining-device";
  d.device_signing_public_key = "devkey=";
  d.device_peer_id = peer;
  d.issued_at = core::format_rfc3339(test_time());
  // The lifetime counts from test time, not from the call: with 30 s the descriptor has run out
  // when it is checked at test_time(60).
  d.expires_at = core::format_rfc3339(test_time() + valid);
  d.registry_epoch = 1;
  d.app_version = "1.26.60";
  // Signing comes last because the signature covers canonical_text() as the fields stand at this
  // moment. Changing a signed field afterwards would invalidate it.
  const auto signature = account.sign(bytes_of(d.canonical_text()));
  d.signature_by_account = core::base64_encode(core::ByteView(signature.data(), signature.size()));
  return d;
}

// The pairing ends 300 s from now on both clocks. Its secret is the base64 text itself, not the 32
// bytes behind it, so another spelling of the same bytes is a different code.
PendingPairing pending_at(std::chrono::system_clock::time_point wall,
                          std::chrono::steady_clock::time_point mono) {
  return {"pairing-1", crypto::SecretBytes(bytes_of(kKey)), wall + 300s, mono + 300s, 0};
}

// protocol_version keeps the record's default, which the accepted cases show to be the supported
// one. Tests for other versions overwrite it.
DevicePairRequest request_with(std::string pairing_id, std::string key,
                               records::DeviceDescriptor descriptor) {
  DevicePairRequest r;
  r.pairing_id = std::move(pairing_id);
  r.psk_b64 = std::move(key);
  r.descriptor = std::move(descriptor);
  r.created_at = core::format_rfc3339(test_time());
  return r;
}

// Also the base of the slot tests. account_id_ is computed from account_, so it has to be declared
// after it.
class PairRequestChecks : public ::testing::Test {
 protected:
  crypto::Ed25519KeyPair account_ = crypto::Ed25519KeyPair::generate();
  crypto::Ed25519KeyPair other_account_ = crypto::Ed25519KeyPair::generate();
  std::string account_id_ = core::base64_encode(account_.public_key());
  std::string joining_ = testing::test_peer(1).to_string();
  std::string stranger_ = testing::test_peer(2).to_string();
};

TEST_F(PairRequestChecks, RefusalsInTheirOrder) {
  // check_device_pair_request is given wall time only, so the monotonic deadline can start from
  // zero here.
  const PendingPairing pending = pending_at(test_time(), std::chrono::steady_clock::time_point{});
  const auto good = descriptor_for(account_, joining_);
  struct Case {
    const char* name;
    DevicePairRequest request;
    std::chrono::system_clock::time_point now;
    std::optional<std::string_view> refusal;
  };
  // Id, key, account and peer are wrong as well, so the protocol refusal can only appear if the
  // version is checked before them.
  auto with_protocol = [&](std::string protocol) {
    auto r = request_with("wrong", "wrong", descriptor_for(other_account_, stranger_));
    r.protocol_version = std::move(protocol);
    return r;
  };
  const auto expiry = pending.expires_at;
  // The order is protocol, expiry, id and key, descriptor, then peer. Cases with two faults pin
  // it: an expired pairing with a wrong key reports the expiry, and a foreign descriptor naming
  // another peer is rejected as a descriptor. The expiry instant itself is already too late, one
  // nanosecond before it is not. A wrong id and a wrong key share one refusal, which does not tell
  // the sender which of the two was right.
  const std::vector<Case> cases = {
      {"everything right", request_with("pairing-1", kKey, good), test_time(60), std::nullopt},
      {"a later protocol version, all else wrong too", with_protocol("/halvo/device-pair/1.0.1"),
       test_time(), kPairUnsupportedProtocol},
      {"the protocol followed by a blank", with_protocol("/halvo/device-pair/1.0.0 "), test_time(),
       kPairUnsupportedProtocol},
      {"exactly at the expiry", request_with("pairing-1", kKey, good), expiry, kPairExpired},
      {"a nanosecond before the expiry", request_with("pairing-1", kKey, good), expiry - 1ns,
       std::nullopt},
      {"expired and a wrong key", request_with("pairing-1", "wrong", good), expiry + 1s,
       kPairExpired},
      {"the right id with a wrong key", request_with("pairing-1", "AAAA", good), test_time(),
       kPairMismatch},
      {"the right key with a wrong id", request_with("pairing-2", kKey, good), test_time(),
       kPairMismatch},
      {"the same key bytes in another alphabet", request_with("pairing-1", kKeyOtherAlphabet, good),
       test_time(), kPairMismatch},
      {"the key with one character more", request_with("pairing-1", kKey + "=", good), test_time(),
       kPairMismatch},
      {"a descriptor of another account",
       request_with("pairing-1", kKey, descriptor_for(other_account_, joining_)), test_time(),
       kPairDescriptorRejected},
      {"an expired descriptor",
       request_with("pairing-1", kKey, descriptor_for(account_, joining_, 30s)), test_time(60),
       kPairDescriptorRejected},
      {"a foreign descriptor naming another peer",
       request_with("pairing-1", kKey, descriptor_for(other_account_, stranger_)), test_time(),
       kPairDescriptorRejected},
      {"a valid descriptor of another device",
       request_with("pairing-1", kKey, descriptor_for(account_, stranger_)), test_time(),
       kPairDescriptorPeerMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_device_pair_request(pending, c.request, account_id_, joining_, c.now),
              c.refusal);
  }
}

class PairingSlotRules : public PairRequestChecks {
 protected:
  // Members are initialised before this body runs, so the clock can be read and the slot filled
  // here. Each test starts with an open pairing.
  PairingSlotRules() { slot_.begin(pending_at(clock_.wall_now(), clock_.monotonic_now())); }

  // Passes both clocks, since the slot expires by whichever reaches its deadline first. Everything
  // but the key is right, so the key decides the outcome.
  PairingRedeem redeem(std::string key) {
    return redeem_pairing(slot_, request_with("pairing-1", std::move(key), good_), account_id_,
                          joining_, clock_.wall_now(), clock_.monotonic_now());
  }

  core::ManualClock clock_{test_time()};
  PairingSlot slot_;
  records::DeviceDescriptor good_ = descriptor_for(account_, joining_);
};

TEST_F(PairingSlotRules, TenWrongCodesEndThePairing) {
  for (int i = 1; i <= 9; ++i) {
    auto wrong = redeem("wrong-" + std::to_string(i));
    EXPECT_EQ(wrong.refusal, kPairMismatch);
    EXPECT_FALSE(wrong.dropped_for_wrong_codes);
  }
  ASSERT_TRUE(slot_.pending.has_value()) << "nine wrong codes leave the pairing open";
  // The tenth attempt gets the same refusal as the others; only dropped_for_wrong_codes shows that
  // it ended the pairing. From then on the slot is empty, so even the right key finds no active
  // pairing.
  auto tenth = redeem("wrong-10");
  EXPECT_EQ(tenth.refusal, kPairMismatch);
  EXPECT_TRUE(tenth.dropped_for_wrong_codes);
  EXPECT_EQ(redeem(kKey).refusal, kPairNoActivePairing) << "the right code no longer works";

  // With nine wrong codes before it, the right one still gets through.
  slot_.begin(pending_at(clock_.wall_now(), clock_.monotonic_now()));
  // begin() starts a fresh count, so the ten failures above do not weigh on this pairing.
  for (int i = 0; i < 9; ++i)
    (void)redeem("wrong");
  EXPECT_EQ(redeem(kKey).refusal, std::nullopt);
}

TEST_F(PairingSlotRules, ExpiresOnceByTheEarlierOfItsTwoClocks) {
  struct Case {
    const char* name;
    std::function<void(core::ManualClock&)> move;
  };
  // advance() moves both clocks, set_wall() the wall clock alone. In the second case the wall
  // clock ends at -3600 + 300 = -3300 s, long before the expiry, so the monotonic deadline must
  // end the pairing. In the third no monotonic time passes and the wall clock does it.
  const std::vector<Case> cases = {
      {"the wall clock reaches the expiry", [](core::ManualClock& c) { c.advance(300s); }},
      {"the wall clock is set back, but 300 s pass",
       [](core::ManualClock& c) {
         c.set_wall(test_time(-3600));
         c.advance(300s);
       }},
      {"the wall clock is set forward past the expiry",
       [](core::ManualClock& c) { c.set_wall(test_time(301)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set_wall(test_time());
    // The monotonic clock is not reset between cases. The new deadline is taken from its current
    // reading, so time spent in earlier cases does not count.
    slot_.begin(pending_at(clock_.wall_now(), clock_.monotonic_now()));
    c.move(clock_);
    // Expiry is found when a code is redeemed, and that call also empties the slot. This is why
    // the refusal is "expired" once and "no active pairing" afterwards.
    EXPECT_EQ(redeem(kKey).refusal, kPairExpired);
    EXPECT_FALSE(slot_.pending.has_value());
    // Setting the clock back does not bring the code back.
    clock_.set_wall(test_time());
    EXPECT_EQ(redeem(kKey).refusal, kPairNoActivePairing);
  }
  clock_.set_wall(test_time());
  slot_.begin(pending_at(clock_.wall_now(), clock_.monotonic_now()));
  clock_.advance(299s);
  EXPECT_EQ(redeem(kKey).refusal, std::nullopt) << "a second before the end it still works";
}

TEST_F(PairingSlotRules, AnAcceptedCodeServesOneDevice) {
  auto accepted = redeem(kKey);
  ASSERT_EQ(accepted.refusal, std::nullopt);
  // Accepting moves the pairing out of the slot into the claim. The caller needs it to undo the
  // acceptance when registration fails.
  ASSERT_TRUE(accepted.claim.has_value());
  EXPECT_FALSE(slot_.pending.has_value());
  EXPECT_EQ(redeem(kKey).refusal, kPairNoActivePairing) << "a reused code";

  // Registration failed: the pairing goes back and can be tried again...
  restore_pairing(slot_, std::move(*accepted.claim));
  auto again = redeem(kKey);
  ASSERT_EQ(again.refusal, std::nullopt);
  // ...unless it was withdrawn or replaced meanwhile.
  slot_.cancel();
  restore_pairing(slot_, std::move(*again.claim));
  EXPECT_FALSE(slot_.pending.has_value());

  slot_.begin(pending_at(clock_.wall_now(), clock_.monotonic_now()));
  auto third = redeem(kKey);
  ASSERT_TRUE(third.claim.has_value());
  PendingPairing newer = pending_at(clock_.wall_now(), clock_.monotonic_now());
  // A different id tells the two pairings apart, as both have the same key and the same expiry.
  newer.pairing_id = "pairing-2";
  slot_.begin(std::move(newer));
  // The slot now holds the newer pairing, which a late restore must not overwrite. The old claim
  // is dropped.
  restore_pairing(slot_, std::move(*third.claim));
  ASSERT_TRUE(slot_.pending.has_value());
  EXPECT_EQ(slot_.pending->pairing_id, "pairing-2");
}

// The profile of the showing device: an unlocked session with a pairing slot of its own.
class PairingProfile : public testing::SessionProfile {
 public:
  using SessionProfile::SessionProfile;
  // Runs f with the mutex held. The mutex is not recursive, so f must not lock it or call back
  // into this method. The method is const, hence the mutable members.
  core::Result<bool> with_pairing_slot(const std::function<void(PairingSlot&)>& f) const override {
    std::lock_guard lock(mutex_);
    f(slot_);
    return true;
  }
  mutable std::mutex mutex_;
  mutable PairingSlot slot_;
};

class PairingService : public testing::DispatchHarness {
 protected:
  // The session and the local device get the same 32-byte key. The local device must exist because
  // the answer carries its descriptor, and the constructor waits until the remote sees the
  // connection, so that a test can send at once.
  PairingService() : account_(crypto::Ed25519KeyPair::generate()), self_(swarm_->local_peer_id()) {
    key_ = core::Bytes(32, 7);
    profile_ = std::make_shared<PairingProfile>(account_, key_);
    ctx_->profile = profile_;
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db && storage::ensure_local_device(*db, key_));
    add_remote();
    connect_remote();
    EXPECT_TRUE(run_until([&] { return remote_->is_connected(self_); }));
  }

  std::string account_id() const { return core::base64_encode(account_.public_key()); }
  std::string joining_peer() const { return remote_->local_peer_id().to_string(); }

  // Takes the same mutex as with_pairing_slot. Beginning again replaces whatever pairing an
  // earlier case left behind.
  void begin_pairing() {
    std::lock_guard lock(profile_->mutex_);
    profile_->slot_.begin(pending_at(clock_.wall_now(), clock_.monotonic_now()));
  }

  // The remote, as the joining device, sends the request; this node's answer, decoded.
  std::optional<records::DevicePairResponse> remote_pairs(const DevicePairRequest& request) {
    auto behaviour = own_behaviour(*remote_, "device_pair");
    EXPECT_TRUE(behaviour.has_value());
    const auto id = remote_->request_response().send_request(*behaviour, self_, request.to_cbor());
    // The outer optional says whether the request has ended, the inner one whether it brought a
    // response. emplace(nullopt) therefore records a failure, while assigning nullopt would clear
    // the outer value and keep the loop waiting.
    std::optional<std::optional<core::Bytes>> outcome;
    EXPECT_TRUE(run_until([&] {
      // Both nodes are driven from this one predicate: handle_events() lets this node answer, and
      // the loop below collects what the remote received. Without the first call no answer would
      // be produced.
      handle_events();
      for (auto& event : take_remote_events()) {
        auto* rr = std::get_if<E>(&event);
        // Events of other protocols on the same connection are skipped; the request id then
        // singles out this request among those of the behaviour.
        if (rr == nullptr || rr->behaviour != *behaviour)
          continue;
        if (const auto* r = std::get_if<E::Response>(&rr->message); r && r->request_id == id)
          outcome.emplace(r->response);
        if (const auto* f = std::get_if<E::OutboundFailed>(&rr->message); f && f->request_id == id)
          outcome.emplace(std::nullopt);
      }
      return outcome.has_value();
    }));
    // A request that never ended and one that failed both come back as nullopt, so callers assert
    // on the value before reading it.
    if (!outcome || !*outcome)
      return std::nullopt;
    auto decoded = records::DevicePairResponse::from_cbor(**outcome);
    EXPECT_TRUE(decoded.has_value());
    return decoded ? std::optional(*decoded) : std::nullopt;
  }

  // The descriptor has to name the remote's real peer id, since the service compares it with the
  // peer that sent the request.
  DevicePairRequest right_request(std::optional<std::string> label = std::nullopt) {
    auto r = request_with("pairing-1", kKey, descriptor_for(account_, joining_peer()));
    r.device_label = std::move(label);
    return r;
  }

  // Opens its own connection, so it reads what the service has stored in the database rather than
  // any state held in memory.
  std::vector<storage::AccountDevice> account_devices() {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db);
    auto devices = storage::list_account_devices(*db, account_id());
    EXPECT_TRUE(devices);
    return devices.value_or(std::vector<storage::AccountDevice>{});
  }

  std::size_t events_named(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [event, payload] : ui_events_)
      n += event == name ? 1 : 0;
    return n;
  }

  crypto::Ed25519KeyPair account_;
  core::Bytes key_;
  PeerId self_;
  std::shared_ptr<PairingProfile> profile_;
};

TEST_F(PairingService, TheRightCodeRegistersTheJoiningDeviceOnce) {
  begin_pairing();
  // The blanks around the label are there to be trimmed: the device is stored as "Laptop".
  auto answer = remote_pairs(right_request("  Laptop  "));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, "paired") << answer->reason.value_or("");
  EXPECT_FALSE(answer->reason.has_value());
  ASSERT_TRUE(answer->descriptor.has_value());
  // The answer carries this device, signed by the account, for the joining device to check.
  EXPECT_EQ(check_pairing_descriptor(*answer->descriptor, account_id(), self_.to_string(),
                                     clock_.wall_now()),
            std::nullopt);
  // The answer's label is that of the showing device, not the one the joining device sent.
  EXPECT_EQ(answer->device_label, std::string(storage::kLocalDeviceLabel));

  const auto devices = account_devices();
  // The list holds the joining device alone; the showing device is kept as the local device and
  // does not appear in it.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, "joining-device");
  EXPECT_EQ(devices[0].device_peer_id, joining_peer());
  EXPECT_EQ(devices[0].label, "Laptop");
  EXPECT_EQ(events_named("own-devices-changed"), 1u);
  {
    // The lock ends with this block. If it were still held during the next request, the service
    // would block on the slot's mutex.
    std::lock_guard lock(profile_->mutex_);
    EXPECT_FALSE(profile_->slot_.pending.has_value());
  }

  auto reused = remote_pairs(right_request());
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->status, "rejected");
  EXPECT_EQ(reused->reason, std::string(kPairNoActivePairing));
  // Still one event: a refused request must not announce a change.
  EXPECT_EQ(events_named("own-devices-changed"), 1u);
}

TEST_F(PairingService, RefusalsReachTheJoiningDevice) {
  // `request` and `before` are functions because they have to run inside the loop, after the
  // pairing has begun. `pairing_stays` tells whether the code can still be used after the refusal.
  struct Case {
    const char* name;
    std::function<DevicePairRequest()> request;
    std::function<void()> before;
    std::string_view reason;
    bool pairing_stays;
  };
  // A locked profile or a single bad request leaves the pairing open for another try, and so do
  // both descriptor refusals, although the code itself was right. Only the withdrawn and the
  // expired pairing are gone afterwards.
  const std::vector<Case> cases = {
      {"a locked profile", [&] { return right_request(); }, [&] { profile_->locked_ = true; },
       kPairProfileLocked, true},
      {"no pairing begun", [&] { return right_request(); },
       [&] {
         std::lock_guard lock(profile_->mutex_);
         profile_->slot_.cancel();
       },
       kPairNoActivePairing, false},
      {"a wrong code",
       [&] { return request_with("pairing-1", "AAAA", descriptor_for(account_, joining_peer())); },
       [] {}, kPairMismatch, true},
      {"an expired code", [&] { return right_request(); }, [&] { clock_.advance(300s); },
       kPairExpired, false},
      {"a device of another account",
       [&] {
         return request_with("pairing-1", kKey,
                             descriptor_for(crypto::Ed25519KeyPair::generate(), joining_peer()));
       },
       [] {}, kPairDescriptorRejected, true},
      {"a descriptor of another peer",
       [&] {
         return request_with("pairing-1", kKey,
                             descriptor_for(account_, testing::test_peer(9).to_string()));
       },
       [] {}, kPairDescriptorPeerMismatch, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the first case's lock. The 300 s added by the expiry case remain, but each pairing
    // begins at the current time and the descriptors are valid for a day, so later cases are
    // unaffected.
    profile_->locked_ = false;
    begin_pairing();
    c.before();
    auto answer = remote_pairs(c.request());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, "rejected");
    EXPECT_EQ(answer->reason, std::string(c.reason));
    EXPECT_FALSE(answer->descriptor.has_value());
    {
      std::lock_guard lock(profile_->mutex_);
      EXPECT_EQ(profile_->slot_.pending.has_value(), c.pairing_stays);
    }
  }
  // Checked once after the loop, so it covers all the cases: no refusal may leave a device row or
  // a change event behind.
  EXPECT_TRUE(account_devices().empty());
  EXPECT_EQ(events_named("own-devices-changed"), 0u);
}

TEST_F(PairingService, TenWrongCodesLockTheCodeForTheRightOne) {
  begin_pairing();
  // The tenth answer reads like the first nine, so the joining device is not told that the pairing
  // has ended. It learns this from the next request.
  for (int i = 0; i < 10; ++i) {
    auto wrong = remote_pairs(request_with("pairing-1", "guess" + std::to_string(i),
                                           descriptor_for(account_, joining_peer())));
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(wrong->reason, std::string(kPairMismatch));
  }
  auto right = remote_pairs(right_request());
  ASSERT_TRUE(right.has_value());
  EXPECT_EQ(right->status, "rejected");
  EXPECT_EQ(right->reason, std::string(kPairNoActivePairing));
  EXPECT_TRUE(account_devices().empty());
}

TEST_F(PairingService, AStoreThatCannotRegisterLeavesThePairingOpen) {
  begin_pairing();
  // The code is right and gets accepted, and the failure comes only when the device is to be
  // stored. The service must then put the claimed pairing back, so the user need not show a new
  // code.
  exec("DROP TABLE account_devices");
  auto answer = remote_pairs(right_request());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->reason, std::string(kPairStorageUnavailable));
  // Locked only after the answer has arrived, because the service takes the same mutex while it
  // handles the request.
  std::lock_guard lock(profile_->mutex_);
  EXPECT_TRUE(profile_->slot_.pending.has_value());
}

}  // namespace
}  // namespace halvo::p2p
