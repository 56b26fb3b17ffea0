// Inbound call signals against a real profile database and the call manager's slot: who may
// start, answer, feed or end a call, what goes back to the sender, what the interface hears and
// what the call log keeps. Signals are signed as a contact's node signs them.

#include "p2p/calls/inbound_call_signals.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec/value.h"
#include "core/base64.h"
#include "crypto/random.h"
#include "p2p/calls/call_log_store.h"
#include "p2p/link/ui_events.h"
#include "p2p/node_fixture.h"
#include "records/signal_signing.h"
#include "storage/db.h"
#include "webrtc/dtls_fingerprint_signature.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;
using records::CallSignal;

// A description with a sha-256 fingerprint line, enough for the fingerprint signature.
constexpr const char* kSdp =
    "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
    "88:99\r\n";

// The signing key and the transport peer id are independent here, so a test can send a signal
// signed by one party over the connection of another.
struct Remote {
  explicit Remote(PeerId p) : peer(std::move(p)) {}
  crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
  PeerId peer;
  // The same base64 text serves as the contact's public key in the database, the account id of a
  // device, the signer of a signal and the peer key of a call, so all of these can be compared
  // directly.
  [[nodiscard]] std::string key_text() const { return core::base64_encode(key.public_key()); }
};

// The two BadMedia kinds carry a valid signature over the signal but a fingerprint signature by an
// unrelated key. Forged is the opposite case, where the signature over the signal itself does not
// hold.
enum class Kind {
  Offer,
  OfferBadMedia,
  Answer,
  AnswerBadMedia,
  Ice,
  Hangup,
  Reject,
  Busy,
  NoMicrophone,
  NoAnswer,
  Forged
};

// Builds a signal of the given kind for the call id and signs it with the sender's key. The
// sender's peer id is not part of this; the test hands the transport peer to the code under test
// separately.
CallSignal make_signal(const Remote& from, const core::Uuid& id, Kind kind) {
  // The media signature ties the call id and the fingerprint in kSdp to a key. With good false a
  // throw-away key signs instead, so the signature is well formed but belongs to nobody in the
  // test.
  auto media = [&](bool good) {
    const crypto::Ed25519KeyPair other = crypto::Ed25519KeyPair::generate();
    auto sig = webrtc::sign_call_dtls_fingerprint(id, kSdp, good ? from.key : other);
    return core::Bytes(sig->begin(), sig->end());
  };
  // Signs the finished body, so the media signature inside an offer or answer is covered by the
  // outer signature as well.
  auto sign = [&](records::CallSignalBody body) {
    return records::sign_call_signal(from.key_text(), from.key, std::move(body));
  };
  switch (kind) {
    case Kind::Offer:
      return sign(records::CallSignalOffer{id, kSdp, media(true), 1});
    case Kind::OfferBadMedia:
      return sign(records::CallSignalOffer{id, kSdp, media(false), 1});
    case Kind::Answer:
      return sign(records::CallSignalAnswer{id, kSdp, media(true)});
    case Kind::AnswerBadMedia:
      return sign(records::CallSignalAnswer{id, kSdp, media(false)});
    case Kind::Ice:
      return sign(records::CallSignalIceCandidate{id, "candidate:1 1 udp 1 192.0.2.7 4000 typ host",
                                                  std::string("0"), std::uint16_t{0}});
    case Kind::Hangup:
      return sign(records::CallSignalHangup{id, records::SignalCloseReason::Normal});
    case Kind::Reject:
      return sign(records::CallSignalReject{id, records::CallRejectReason::UserDeclined});
    case Kind::Busy:
      return sign(records::CallSignalBusy{id});
    case Kind::NoMicrophone:
      return sign(records::CallSignalNoMicrophone{id});
    case Kind::NoAnswer:
      return sign(records::CallSignalNoAnswer{id});
    case Kind::Forged: {
      // Signed for one call, then pointed at another: the signature no longer covers the body.
      CallSignal signal = sign(records::CallSignalHangup{core::Uuid::random_v4(), {}});
      std::get<records::CallSignalHangup>(signal.body).call_id = id;
      return signal;
    }
  }
  // All enumerators return inside the switch. This line only gives the function a result for a
  // value outside the enum.
  return sign(records::CallSignalBusy{id});
}

class InboundCallSignalsTest : public ProfileStore {
 protected:
  // Alice and Carol are verified contacts and Mallory is a pending one. The stranger gets no row
  // at all, so an unverified contact and an unknown sender can be told apart as cases.
  InboundCallSignalsTest()
      : own_(crypto::Ed25519KeyPair::generate()),
        session_{"Me", "pid",        core::base64_encode(own_.public_key()),
                 "fp", own_.clone(), crypto::SecretBytes(crypto::random_bytes(32))} {
    add_remote("c-alice", alice_, "verified");
    add_remote("c-carol", carol_, "verified");
    add_remote("c-mallory", mallory_, "pending");
    // Alice's second device, an active device of her account.
    exec(
        "INSERT INTO account_devices (id, account_id, device_id, device_signing_public_key, "
        "device_peer_id, descriptor_version, descriptor_expires_at, first_seen_at, last_seen_at) "
        "VALUES ('d1', '" +
        alice_.key_text() + "', 'phone', 'k', '" + alice_phone_.to_string() +
        "', 1, '2030-01-01T00:00:00+00:00', '2026-03-01T10:00:00+00:00', "
        "'2026-03-01T10:00:00+00:00')");
  }

  void add_remote(const std::string& id, const Remote& r, const std::string& trust) {
    exec(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('" +
        id + "', 'enc', '" + r.peer.to_string() + "', '" + r.key_text() + "', 'fp', '[]', '" +
        trust + "', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
  }

  // A null session pointer is how a locked profile is presented. Events go into events_ in the
  // order they are sent, and since the callback captures this, a scope must not outlive the
  // fixture.
  CallSignalScope scope(bool unlocked = true) {
    return CallSignalScope{dir_, clock_, cell_, unlocked ? &session_ : nullptr,
                           [this](std::string_view name, std::string payload) {
                             events_.emplace_back(std::string(name), std::move(payload));
                           }};
  }

  // A call with Alice (her first device) under kCall, in the given shape.
  void set_up(std::string_view shape) {
    // The guard is held until this function returns, so callers let go of their own guard in an
    // inner block before they call it.
    auto locked = cell_.lock();
    ASSERT_TRUE(locked);
    CallSlot& slot = **locked;
    // The id comes from call_, so a test that wants a fresh call must assign call_ before it calls
    // this.
    const std::string id = call_.to_string();
    if (shape == "none") {
      return;
    }
    if (shape == "ringing") {
      ASSERT_TRUE(start_inbound_ringing_call(slot, clock_, id, "chat-a", alice_.key_text(),
                                             alice_.peer.to_string(), kSdp));
      return;
    }
    // "calling" and "connected" are both outbound calls and share this step. "calling" stops here,
    // while "connected" goes on through the normal transition instead of having its state written
    // by hand.
    ASSERT_TRUE(start_outbound_call(slot, clock_, id, "chat-a", alice_.key_text(),
                                    alice_.peer.to_string()));
    if (shape == "connected") {
      ASSERT_TRUE(connect_outbound_call(slot, clock_, id, kSdp));
    }
  }

  // Returns a copy, so a test can look at the call after the lock is released and while later
  // signals change the slot.
  CallSlot slot() {
    auto locked = cell_.lock();
    return locked ? **locked : CallSlot{};
  }
  // Opens the database anew for each look, so only what was really stored is seen. A failed lookup
  // also comes back as no row, but it fails the test through EXPECT_TRUE.
  std::optional<CallLogEntry> logged(const core::Uuid& id) {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db);
    auto row = find_call_log(*db, id.to_string());
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& [name, payload] : events_) {
      names.push_back(name);
    }
    return names;
  }

  // Must stay ahead of session_: members are initialised in the order of declaration, and session_
  // takes its public key and a clone of the key pair from own_.
  crypto::Ed25519KeyPair own_;
  storage::UnlockedSession session_;
  CallSlotCell cell_{"runtime lock poisoned"};
  std::vector<std::pair<std::string, std::string>> events_;
  Remote alice_{test_peer(1)};
  // Just a peer id, because the second device signs with Alice's account key and has no Remote of
  // its own.
  PeerId alice_phone_{test_peer(2)};
  Remote carol_{test_peer(3)};
  Remote mallory_{test_peer(5)};
  Remote stranger_{test_peer(7)};
  core::Uuid call_ = core::Uuid::random_v4();
};

// Every kind of signal from the call's peer, from other contacts and from strangers, against
// each shape of current call. "same" calls name the current call's id, "other" a fresh id.
TEST_F(InboundCallSignalsTest, WhoMayChangeACall) {
  // Each value picks a signer and a transport peer. AlicePhone is an allowed mix, Alice's key over
  // her other device, while AliceKeyCarolPeer is the mix that must be refused.
  enum class From { Alice, AlicePhone, AliceKeyCarolPeer, Carol, Mallory, Stranger };
  struct Case {
    const char* name;
    const char* shape;
    From from;
    Kind kind;
    bool same_call;
    // Independent of the reply. An offer during a call is accepted and answered with busy, an
    // unverified one is refused and answered with reject, and a forged signal is refused without
    // an answer.
    bool accepted;
    const char* reply;        // kind of the signed reply, "" for none
    const char* state_after;  // "" for no current call
    std::vector<std::string> events;
    // The end reason expected in the call log, looked up under the id that the signal names.
    const char* logged_reason;  // "" when no row is written
  };
  const std::string changed(kCallStateChangedEvent);
  const std::string notice(kAppNotificationEvent);
  const std::string ice(kCallIceCandidateEvent);
  // The rows also fix how wrong senders differ by kind. A candidate from Carol is accepted but not
  // passed on, her hangup is refused, and her answer with a foreign media identity gets a reject
  // while the call with Alice stays "calling".
  const std::vector<Case> cases = {
      {"offer rings",
       "none",
       From::Alice,
       Kind::Offer,
       true,
       true,
       "",
       "ringing",
       {changed, notice},
       ""},
      {"offer from another device of the account rings",
       "none",
       From::AlicePhone,
       Kind::Offer,
       true,
       true,
       "",
       "ringing",
       {changed, notice},
       ""},
      {"offer from an unverified contact is refused",
       "none",
       From::Mallory,
       Kind::Offer,
       true,
       false,
       "reject",
       "",
       {},
       ""},
      {"offer from a stranger is refused",
       "none",
       From::Stranger,
       Kind::Offer,
       true,
       false,
       "reject",
       "",
       {},
       ""},
      {"offer carrying a key over another contact's peer",
       "none",
       From::AliceKeyCarolPeer,
       Kind::Offer,
       true,
       false,
       "reject",
       "",
       {},
       ""},
      {"offer with a foreign media identity",
       "none",
       From::Alice,
       Kind::OfferBadMedia,
       true,
       true,
       "hangup",
       "",
       {},
       ""},
      {"forged signature", "none", From::Alice, Kind::Forged, true, false, "", "", {}, ""},
      {"repeated offer", "ringing", From::Alice, Kind::Offer, true, true, "", "ringing", {}, ""},
      {"offer during a call is busy",
       "ringing",
       From::Carol,
       Kind::Offer,
       false,
       true,
       "busy",
       "ringing",
       {},
       ""},
      {"someone else's offer under the call's id is busy",
       "ringing",
       From::Carol,
       Kind::Offer,
       true,
       true,
       "busy",
       "ringing",
       {},
       ""},
      {"answer connects",
       "calling",
       From::Alice,
       Kind::Answer,
       true,
       true,
       "",
       "connected",
       {changed},
       ""},
      {"answer from another contact",
       "calling",
       From::Carol,
       Kind::Answer,
       true,
       false,
       "",
       "calling",
       {},
       ""},
      {"answer for another call",
       "calling",
       From::Alice,
       Kind::Answer,
       false,
       false,
       "",
       "calling",
       {},
       ""},
      {"repeated answer",
       "connected",
       From::Alice,
       Kind::Answer,
       true,
       true,
       "",
       "connected",
       {},
       ""},
      {"answer with a foreign media identity ends the call",
       "calling",
       From::Alice,
       Kind::AnswerBadMedia,
       true,
       true,
       "reject",
       "",
       {changed},
       "identity_mismatch"},
      {"another contact's bad answer does not end the call",
       "calling",
       From::Carol,
       Kind::AnswerBadMedia,
       true,
       true,
       "reject",
       "calling",
       {},
       ""},
      {"candidate reaches the page",
       "connected",
       From::Alice,
       Kind::Ice,
       true,
       true,
       "",
       "connected",
       {ice},
       ""},
      {"candidate of another call",
       "connected",
       From::Alice,
       Kind::Ice,
       false,
       true,
       "",
       "connected",
       {},
       ""},
      {"candidate from another contact",
       "connected",
       From::Carol,
       Kind::Ice,
       true,
       true,
       "",
       "connected",
       {},
       ""},
      {"hangup ends",
       "connected",
       From::Alice,
       Kind::Hangup,
       true,
       true,
       "",
       "",
       {changed},
       "hangup_remote"},
      {"hangup from the account's other device ends",
       "connected",
       From::AlicePhone,
       Kind::Hangup,
       true,
       true,
       "",
       "",
       {changed},
       "hangup_remote"},
      {"hangup from another contact",
       "connected",
       From::Carol,
       Kind::Hangup,
       true,
       false,
       "",
       "connected",
       {},
       ""},
      {"hangup from an unverified contact",
       "connected",
       From::Mallory,
       Kind::Hangup,
       true,
       false,
       "",
       "connected",
       {},
       ""},
      {"hangup of an unknown call",
       "connected",
       From::Alice,
       Kind::Hangup,
       false,
       false,
       "",
       "connected",
       {},
       ""},
      {"hangup with no call", "none", From::Alice, Kind::Hangup, true, false, "", "", {}, ""},
      {"reject",
       "calling",
       From::Alice,
       Kind::Reject,
       true,
       true,
       "",
       "",
       {changed},
       "reject_remote"},
      {"busy", "calling", From::Alice, Kind::Busy, true, true, "", "", {changed}, "busy_remote"},
      {"no microphone",
       "ringing",
       From::Alice,
       Kind::NoMicrophone,
       true,
       true,
       "",
       "",
       {changed},
       "no_microphone_remote"},
      {"no answer",
       "ringing",
       From::Alice,
       Kind::NoAnswer,
       true,
       true,
       "",
       "",
       {changed},
       "no_answer"},
      {"reject from another contact",
       "calling",
       From::Carol,
       Kind::Reject,
       true,
       false,
       "",
       "calling",
       {},
       ""},
  };
  // All cases share one database and one slot. The slot and the events are emptied for each case,
  // but log rows stay, so every case needs a fresh call id to keep an earlier row from matching.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto locked = cell_.lock();
      ASSERT_TRUE(locked);
      (*locked)->reset();
    }
    events_.clear();
    call_ = core::Uuid::random_v4();
    set_up(c.shape);
    // A fresh id names a call that this node has never seen, while the call set up above stays
    // current.
    const core::Uuid id = c.same_call ? call_ : core::Uuid::random_v4();
    // Alice on her first device is the default, and the switch below changes only what differs
    // from that.
    const Remote* signer = &alice_;
    PeerId transport = alice_.peer;
    switch (c.from) {
      case From::Alice:
        break;
      // The signer stays Alice, so only the device table can link this peer to her account.
      case From::AlicePhone:
        transport = alice_phone_;
        break;
      case From::AliceKeyCarolPeer:
        transport = carol_.peer;
        break;
      case From::Carol:
        signer = &carol_;
        transport = carol_.peer;
        break;
      case From::Mallory:
        signer = &mallory_;
        transport = mallory_.peer;
        break;
      case From::Stranger:
        signer = &stranger_;
        transport = stranger_.peer;
        break;
    }
    const CallSignal signal = make_signal(*signer, id, c.kind);
    // The transport peer goes in beside the signal, because the peer that delivered it and the key
    // that signed it are checked against each other.
    auto out = apply_inbound_call_signal(scope(), transport.to_string(), signal);

    EXPECT_EQ(out.accepted, c.accepted);
    // The outcome names the signal's call even when the signal is refused.
    EXPECT_EQ(out.call_id, id);
    if (std::string_view(c.reply).empty()) {
      EXPECT_TRUE(out.replies.empty());
    } else {
      ASSERT_EQ(out.replies.size(), 1u);
      const CallSignal& reply = out.replies.front();
      EXPECT_EQ(records::call_signal_kind(reply.body), c.reply);
      EXPECT_EQ(call_signal_call_id(reply.body), id);
      // Replies are signed by this node's own identity, and the signature must verify just as one
      // from a contact would.
      EXPECT_EQ(reply.sender_public_key, session_.public_key);
      EXPECT_TRUE(records::verify_call_signal(reply));
      // Refused offers and answers with a foreign media identity share this reason, so the sender
      // cannot tell the two apart by it.
      if (const auto* reject = std::get_if<records::CallSignalReject>(&reply.body)) {
        EXPECT_EQ(reject->reason, records::CallRejectReason::Unverified);
      }
      // The one hangup reply in the table goes to an offer with a foreign media identity. On the
      // wire it carries the reason NetworkDrop.
      if (const auto* hangup = std::get_if<records::CallSignalHangup>(&reply.body)) {
        EXPECT_EQ(hangup->reason, records::SignalCloseReason::NetworkDrop);
      }
    }
    const CallSlot after = slot();
    if (std::string_view(c.state_after).empty()) {
      EXPECT_FALSE(after.has_value());
    } else {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->state, c.state_after);
      // Every call that remains in the table is with Alice. For the rows with Carol's offers this
      // shows that the busy reply did not replace the ringing call.
      EXPECT_EQ(after->peer_public_key, alice_.key_text());
    }
    EXPECT_EQ(event_names(), c.events);
    // Looks under the signal's id, which for a row with another call is the fresh id. An unknown
    // call must not gain a log row.
    auto row = logged(id);
    if (std::string_view(c.logged_reason).empty()) {
      EXPECT_FALSE(row.has_value());
    } else {
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->end_reason, c.logged_reason);
      // In the rows that end a call, the log keeps the account key, also when the hangup came from
      // Alice's phone.
      EXPECT_EQ(row->peer_public_key, alice_.key_text());
    }
  }
}

// The offer arrives over Alice's phone, not the device in her contact row, so the test can see
// which of the two the call is pinned to.
TEST_F(InboundCallSignalsTest, RingingCallCarriesTheOfferAndTellsTheUser) {
  auto out = apply_inbound_call_signal(scope(), alice_phone_.to_string(),
                                       make_signal(alice_, call_, Kind::Offer));
  ASSERT_TRUE(out.accepted);
  const CallSlot ringing = slot();
  ASSERT_TRUE(ringing);
  EXPECT_EQ(ringing->direction, "inbound");
  EXPECT_EQ(ringing->remote_sdp, std::string(kSdp));
  // The call is pinned to the device that offered it, in Alice's direct chat.
  EXPECT_EQ(ringing->peer_device_peer_id, alice_phone_.to_string());
  EXPECT_FALSE(ringing->chat_id.empty());

  // The order matters to these checks: the state change comes first and the notification second.
  ASSERT_EQ(events_.size(), 2u);
  auto state = codec::parse_json_value(events_[0].second);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("current")->find("call_id")->as_text(), call_.to_string());
  EXPECT_EQ(state->find("current")->find("state")->as_text(), "ringing");
  // The field is present and null while the call is alive. It is filled when a call ends, as the
  // expiry test below shows.
  EXPECT_TRUE(state->find("ended")->is_null());
  auto note = codec::parse_json_value(events_[1].second);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->find("kind")->as_text(), "call");
  // Chat, call id and time in the notice are compared with the slot, so the notification and the
  // call shown on the page must describe the same call.
  EXPECT_EQ(note->find("chatId")->as_text(), ringing->chat_id);
  EXPECT_EQ(note->find("callId")->as_text(), call_.to_string());
  EXPECT_EQ(note->find("createdAt")->as_text(), ringing->started_at);
  EXPECT_FALSE(note->find("silent")->as_bool());
}

// The call was placed to Alice's first device. When her phone answers, the slot must name the
// phone, or later traffic for the call would be addressed to the device that did not answer.
TEST_F(InboundCallSignalsTest, AnswerFromAnotherDeviceMovesTheCallThere) {
  set_up("calling");
  auto out = apply_inbound_call_signal(scope(), alice_phone_.to_string(),
                                       make_signal(alice_, call_, Kind::Answer));
  EXPECT_TRUE(out.accepted);
  const CallSlot after = slot();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "connected");
  EXPECT_EQ(after->peer_device_peer_id, alice_phone_.to_string());
  EXPECT_EQ(after->remote_sdp, std::string(kSdp));
}

// A locked profile, a replayed end and a finished call's row: nothing is applied twice.
TEST_F(InboundCallSignalsTest, LockedProfileAndReplayedEndChangeNothing) {
  set_up("connected");
  // Built once and used three times, so the later attempts are exact replays of the same signed
  // signal.
  const CallSignal hangup = make_signal(alice_, call_, Kind::Hangup);
  // The signal is valid and would end the call, so its refusal comes from the missing session
  // alone. The call must still be there afterwards.
  EXPECT_FALSE(apply_inbound_call_signal(scope(false), alice_.peer.to_string(), hangup).accepted);
  EXPECT_TRUE(slot().has_value());

  clock_.advance(75s);
  EXPECT_TRUE(apply_inbound_call_signal(scope(), alice_.peer.to_string(), hangup).accepted);
  auto row = logged(call_);
  ASSERT_TRUE(row);
  // The call was connected at the virtual time at which it was set up, so the 75s advanced since
  // then are its full duration.
  EXPECT_EQ(row->duration_seconds, 75);
  EXPECT_EQ(row->direction, "outbound");

  // The same hangup again, and then an answer for the ended call: both refused, one row.
  events_.clear();
  // Moves the clock so that a row written again would show a later end. The comparison with the
  // saved row below would then fail.
  clock_.advance(5s);
  EXPECT_FALSE(apply_inbound_call_signal(scope(), alice_.peer.to_string(), hangup).accepted);
  EXPECT_FALSE(apply_inbound_call_signal(scope(), alice_.peer.to_string(),
                                         make_signal(alice_, call_, Kind::Answer))
                   .accepted);
  EXPECT_FALSE(slot().has_value());
  EXPECT_TRUE(events_.empty());
  // Compares the whole entry with the one read after the first hangup, not just that a row exists.
  EXPECT_EQ(logged(call_), row);
}

TEST_F(InboundCallSignalsTest, UnansweredCallExpiresAtTheRingDeadline) {
  struct Case {
    const char* shape;
    std::chrono::seconds after;
    bool expires;
  };
  // The pair 89s and 90s marks the edge: a ringing call lives through 89s and is ended at exactly
  // 90s. Both directions expire, while a connected call is left alone even after 600s.
  const std::vector<Case> cases = {
      {"ringing", 89s, false}, {"ringing", 90s, true},     {"calling", 90s, true},
      {"calling", 300s, true}, {"connected", 600s, false}, {"none", 600s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + " " + std::to_string(c.after.count()));
    {
      auto locked = cell_.lock();
      (*locked)->reset();
    }
    events_.clear();
    call_ = core::Uuid::random_v4();
    set_up(c.shape);
    // Read before the sweep, because the slot is empty once the call has expired and the log row
    // has to be compared with this value.
    const std::string started = slot() ? slot()->started_at : "";
    clock_.advance(c.after);
    auto expired = sweep_expired_calls(scope());
    EXPECT_EQ(expired.has_value(), c.expires);
    // A call remains only if there was one and it did not expire. For "ringing" at 89s this gives
    // true, and for "none" it gives false although nothing expired.
    EXPECT_EQ(slot().has_value(), !c.expires && std::string_view(c.shape) != "none");
    if (!c.expires) {
      EXPECT_TRUE(events_.empty());
      EXPECT_FALSE(logged(call_));
      continue;
    }
    auto row = logged(call_);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->end_reason, "no_answer");
    // Ringing time does not count as duration, so the row says 0 even for the call that was left
    // for 300s.
    EXPECT_EQ(row->duration_seconds, 0);
    EXPECT_EQ(row->started_at, started);
    EXPECT_EQ(event_names(), std::vector<std::string>{std::string(kCallStateChangedEvent)});
    auto payload = codec::parse_json_value(events_[0].second);
    ASSERT_TRUE(payload);
    // The event reports both sides of the change: no current call any more, and the ended one with
    // its reason.
    EXPECT_TRUE(payload->find("current")->is_null());
    EXPECT_EQ(payload->find("ended")->find("end_reason")->as_text(), "no_answer");
    // A second sweep finds nothing more to end.
    EXPECT_FALSE(sweep_expired_calls(scope()));
  }
}

TEST_F(InboundCallSignalsTest, MissedCallNoticeIsLoggedOnlyForAVerifiedCallersOffer) {
  struct Case {
    const char* name;
    // Points into the fixture, which outlives the table. Remote holds a key pair, so the rows
    // refer to it instead of copying it.
    const Remote* signer;
    Kind kind;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"offer of a verified contact", &alice_, Kind::Offer, true},
      {"not an offer", &alice_, Kind::Hangup, false},
      {"forged", &alice_, Kind::Forged, false},
      {"unverified contact", &mallory_, Kind::Offer, false},
      {"stranger", &stranger_, Kind::Offer, false},
  };
  // A call in progress with Carol is left alone by every notice.
  {
    // The guard ends with this block, because the notices and slot() below lock the same cell.
    auto locked = cell_.lock();
    // The fixed id "c-live" is not a UUID, so it cannot equal the random id of any notice.
    ASSERT_TRUE(start_outbound_call(**locked, clock_, "c-live", "chat-c", carol_.key_text(),
                                    carol_.peer.to_string()));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    const core::Uuid id = core::Uuid::random_v4();
    // The result is not returned here; it is read from the log row and the recorded events.
    apply_missed_call_notice(scope(), c.signer->peer.to_string(),
                             make_signal(*c.signer, id, c.kind));
    auto row = logged(id);
    EXPECT_EQ(row.has_value(), c.logged);
    // A logged notice sends exactly one event and no notification beside it, while an ignored one
    // is silent.
    EXPECT_EQ(events_.size(), c.logged ? 1u : 0u);
    ASSERT_TRUE(slot());
    EXPECT_EQ(slot()->call_id, "c-live");
    if (!row) {
      continue;
    }
    EXPECT_EQ(row->direction, "inbound");
    EXPECT_EQ(row->end_reason, "no_answer");
    // The call never rang here, so start and end are the same moment, there is no answer time and
    // the duration is 0.
    EXPECT_EQ(row->started_at, row->ended_at);
    EXPECT_FALSE(row->answered_at);
    EXPECT_EQ(row->duration_seconds, 0);
    auto payload = codec::parse_json_value(events_[0].second);
    ASSERT_TRUE(payload);
    // The event carries the live call with Carol as current next to the missed one as ended, so a
    // page that takes its state from this event keeps showing the live call.
    EXPECT_EQ(payload->find("current")->find("call_id")->as_text(), "c-live");
    EXPECT_EQ(payload->find("ended")->find("call_id")->as_text(), id.to_string());
  }
}

}  // namespace
}  // namespace halvo::p2p::testing
