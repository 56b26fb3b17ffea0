// Call signals through the node: the dispatcher's SendCallSignal and CancelCallSignals arms and
// the call-signal protocol handler, against a real swarm (and a second one on loopback for the
// connected cases), a real profile store and virtual time.

#include "p2p/calls/call_signal_delivery.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "core/base64.h"
#include "crypto/random.h"
#include "p2p/base/session_events.h"
#include "p2p/calls/inbound_call_signals.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/link/ui_events.h"
#include "p2p/node/drained_mailbox_items.h"
#include "p2p/node/frame_requests.h"
#include "p2p/node/protocol_events.h"
#include "p2p/webrtc/data_channel_handlers.h"
#include "p2p/webrtc/data_route.h"
#include "records/mailbox_item.h"
#include "records/signal_signing.h"
#include "records/webrtc_data_frame.h"
#include "webrtc/dtls_fingerprint_signature.h"
#include "webrtc/peer_connection.h"
#include "webrtc/support/mailbox.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ask;
using AckAnswer = core::Result<records::CallSignalAck>;

// offer() dereferences the result of signing this description's DTLS fingerprint, so the
// a=fingerprint line has to stay. Its 32 hex pairs are the length of a SHA-256 digest.
constexpr const char* kSdp =
    "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
    "88:99\r\n";

// An unlocked profile that lends its current-call cell to the node.
class CallProfile : public ProfileRuntimeView {
 public:
  // The key pair is cloned because the fixture keeps its own for signing signals, while the
  // profile hands out copies from session().
  explicit CallProfile(const crypto::Ed25519KeyPair& own) : own_(own.clone()) {}
  core::Result<bool> unlocked() const override { return true; }
  // Stays false even while cell_ holds a call; the tests learn about the call from the cell
  // itself.
  core::Result<bool> in_call() const override { return false; }
  core::Result<std::optional<storage::UnlockedSession>> session() const override {
    // The session is returned by value, so each call clones the key pair and copies the storage
    // key. Both come from members, so repeated calls describe the same account.
    return std::optional<storage::UnlockedSession>(
        storage::UnlockedSession{"Me", "pid", core::base64_encode(own_.public_key()), "fp",
                                 own_.clone(), crypto::SecretBytes(storage_key_)});
  }
  // The node and the test share this one cell: handlers fill and empty it, the test reads it, and
  // both go through its lock.
  std::shared_ptr<CallSlotCell> call_slot() const override { return cell_; }

  std::shared_ptr<CallSlotCell> cell_ = std::make_shared<CallSlotCell>("runtime lock poisoned");

 private:
  crypto::Ed25519KeyPair own_;
  core::Bytes storage_key_ = crypto::random_bytes(32);
};

class CallSignalDelivery : public testing::DispatchHarness {
 protected:
  // own_ is the account key that signs call signals. It is separate from the harness's keypair_,
  // whose peer id names this node to the remote swarm.
  CallSignalDelivery() : own_(crypto::Ed25519KeyPair::generate()) {
    // profile_ keeps the concrete type so that tests can reach cell_, while the context sees the
    // same object through the ProfileRuntimeView interface.
    profile_ = std::make_shared<CallProfile>(own_);
    ctx_->profile = profile_;
  }

  // Bob as a verified contact whose device is `peer`.
  void add_verified_contact(const crypto::Ed25519KeyPair& bob, const PeerId& peer) {
    // The public key is stored as base64 text, the same form in which offer() writes the sender
    // key into a signal. The peer id must be the one the test later sends from, because a signal
    // from another peer does not count as the contact's. The empty address list gives the node
    // nothing to dial.
    exec(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('c-bob', 'enc', '" +
        peer.to_string() + "', '" + core::base64_encode(bob.public_key()) +
        "', 'fp', '[]', 'verified', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
  }
  // The state of the profile's current call; none without one.
  std::optional<std::string> current_state() {
    // The lock lasts until this function returns, and the state is copied out, so a caller can run
    // the next node step without holding it.
    auto locked = profile_->cell_->lock();
    EXPECT_TRUE(locked);
    // Three layers are opened here: the result of locking, the guard, and the optional call
    // inside. An empty slot is a normal answer, while a failed lock also fails the test.
    if (!locked || !(*locked)->has_value()) {
      return std::nullopt;
    }
    return (**locked)->state;
  }

  // Signs with this node's account key, as an outgoing signal would be.
  records::CallSignal own_signal(records::CallSignalBody body) {
    return records::sign_call_signal(core::base64_encode(own_.public_key()), own_, std::move(body));
  }
  // An offer carries two signatures by the same key: one ties the DTLS fingerprint in the SDP to
  // this call id, the other covers the signal as a whole.
  records::CallSignal offer(const crypto::Ed25519KeyPair& from, const core::Uuid& id) {
    auto media = webrtc::sign_call_dtls_fingerprint(id, kSdp, from);
    return records::sign_call_signal(
        core::base64_encode(from.public_key()), from,
        records::CallSignalOffer{id, kSdp, core::Bytes(media->begin(), media->end()), 1});
  }

  // Hands this node's request-response events to its protocol handler.
  void handle_own_events() {
    // Taking the events empties the queue, and events that are not request-response are discarded.
    // Each handler is only spawned, so its effects may come later; callers repeat this inside
    // run_until, which keeps the executor going.
    for (auto& event : take_events()) {
      if (auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event)) {
        boost::asio::co_spawn(swarm_->executor(), handle_protocol_event(*ctx_, std::move(*rr)),
                              [](std::exception_ptr error) { EXPECT_FALSE(error); });
      }
    }
  }

  // Runs one node step on the node's strand to its end.
  void run_step(Task<void> step) {
    // Spawning merely starts the coroutine. Waiting until the completion handler sets this flag
    // lets the caller check the step's effects on its next line. An exception thrown by the step
    // arrives in that handler and fails the test.
    bool done = false;
    boost::asio::co_spawn(swarm_->executor(), std::move(step), [&](std::exception_ptr error) {
      EXPECT_FALSE(error);
      done = true;
    });
    EXPECT_TRUE(run_until([&] { return done; }));
  }

  // The `ended` rows of the "call-state-changed" events seen so far: "call_id reason direction".
  std::vector<std::string> ended_rows() const {
    // The payload is searched as text, not parsed, so this relies on compact JSON without spaces
    // after the colons and on string values without escaped quotes.
    std::vector<std::string> rows;
    for (const auto& [name, payload] : ui_events_) {
      if (name != "call-state-changed") {
        continue;
      }
      // `ended` is the payload's last member: null or the row.
      const auto at = payload.find("\"ended\":");
      EXPECT_NE(at, std::string::npos) << payload;
      // The 8 skips the search text itself: the five letters of ended, two quotes and the colon.
      // What remains begins with either null or the row's object.
      const std::string row = at == std::string::npos ? "null" : payload.substr(at + 8);
      // A null here belongs to a change that ended no call, such as the start of ringing.
      if (row.starts_with("null")) {
        continue;
      }
      auto member = [&](const std::string& key) {
        // Searches for the quoted key, a colon and the opening quote of the value. A missing
        // member turns into "?", so the comparison in the test fails with readable text.
        const auto from = row.find("\"" + key + "\":\"");
        if (from == std::string::npos) {
          return std::string("?");
        }
        // The value starts after the key's letters plus four characters: two quotes, the colon and
        // the opening quote. For call_id that is 7 + 4 = 11.
        const auto start = from + key.size() + 4;
        return row.substr(start, row.find('"', start) - start);
      };
      rows.push_back(member("call_id") + " " + member("end_reason") + " " + member("direction"));
    }
    return rows;
  }

  // A peer id whose only candidate is a silent address, so a dial to it stays in flight.
  PeerId silent_peer() {
    const PeerId peer = testing::test_peer(9);
    // Sets the hint as a side effect, so a test has to call silent_peer() before it dereferences
    // dial_hint_.
    dial_hint_ = *Multiaddr::parse(silent_address() + "/p2p/" + peer.to_string());
    return peer;
  }

  crypto::Ed25519KeyPair own_;
  std::shared_ptr<CallProfile> profile_;
  std::optional<Multiaddr> dial_hint_;
};

TEST_F(CallSignalDelivery, ConnectedPeerGetsTheRequestAndItsAckAnswersTheAsker) {
  add_remote();
  connect_remote();
  const PeerId peer = remote_->local_peer_id();
  const core::Uuid id = core::Uuid::random_v4();
  const records::CallSignal signal = offer(own_, id);
  // The asker's half of the exchange: the sender travels with the command, and the slot receives
  // the acknowledgement or the error.
  auto asked = ask<AckAnswer>();
  // The hint list is empty because the peer is already connected and no dial is needed.
  dispatch(SendCallSignal{std::move(asked.sender), {}, signal, peer});

  // Requests are collected over all rounds of the loop, so a signal sent twice before the
  // acknowledgement comes back would show up in the count.
  std::vector<records::CallSignal> received;
  std::optional<AckAnswer> answer;
  ASSERT_TRUE(run_until([&] {
    for (auto& event : take_remote_events()) {
      auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
      // The remote's events can belong to other protocols or to the connection itself; just those
      // of the call-signal member are decoded.
      if (rr == nullptr || rr->member != kCallSignalMember) {
        continue;
      }
      if (auto* request = std::get_if<libp2p::RequestResponseEvent::Request>(&rr->message)) {
        auto decoded = records::CallSignal::from_cbor(request->request);
        EXPECT_TRUE(decoded);
        if (decoded) {
          received.push_back(*decoded);
        }
        // The acknowledgement goes back on the channel of this very request, which is how the node
        // can match it to the waiting asker.
        EXPECT_TRUE(remote_->request_response().send_response(
            request->channel, records::CallSignalAck{id, true}.to_cbor()));
      }
    }
    // The acknowledgement reaches this node as an event. Without passing it to the protocol
    // handler the asker would wait until the loop gives up.
    handle_own_events();
    if (auto got = asked.slot.try_take()) {
      answer = std::move(*got);
    }
    return answer.has_value();
  }));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], signal);
  ASSERT_TRUE(answer->has_value()) << answer->error().message();
  EXPECT_EQ(**answer, (records::CallSignalAck{id, true}));
  // The answered request must also leave the in-flight table, otherwise a later cancel of the same
  // call would find it again.
  EXPECT_TRUE(state_->call_signals_in_flight.empty());
}

// A signal to a peer that is not connected: what is parked for the dial, what is answered at
// once, and how the call's dial count moves.
TEST_F(CallSignalDelivery, UnconnectedPeerDispositions) {
  const PeerId peer = silent_peer();
  const core::Uuid call = core::Uuid::random_v4();
  struct Step {
    const char* name;
    records::CallSignalBody body;
    bool with_hint;
    std::size_t parked_after;  // jobs waiting for the peer's connection
    int dial_count_after;      // -1: the call has no count
    bool answered_at_once;     // PeerNotReachable without waiting for a dial: the mailbox
                               // (none known here) was the only route
  };
  // The steps share one peer, one call and one node state, so their order matters. Four offers
  // raise both the parked jobs and the dial count to 4. The fifth is past the limit and changes
  // neither. The hangup erases the count but not the parked jobs, so the next offer is the fifth
  // job with a count of 1. The last hangup is parked as the sixth and clears the count again.
  const std::vector<Step> steps = {
      {"no candidate at all", records::CallSignalOffer{call, kSdp, {}, 1}, false, 0, -1, true},
      {"an ICE candidate is never dialled for",
       records::CallSignalIceCandidate{call, "candidate:1", std::nullopt, std::nullopt}, true, 0,
       -1, true},
      {"first offer dials", records::CallSignalOffer{call, kSdp, {}, 1}, true, 1, 1, false},
      {"a second signal joins the dial", records::CallSignalOffer{call, kSdp, {}, 1}, true, 2, 2,
       false},
      {"third", records::CallSignalOffer{call, kSdp, {}, 1}, true, 3, 3, false},
      {"fourth", records::CallSignalOffer{call, kSdp, {}, 1}, true, 4, 4, false},
      {"the fifth is not dialled for", records::CallSignalOffer{call, kSdp, {}, 1}, true, 4, 4,
       true},
      {"a hangup past the limit goes to the mailbox and forgets the count",
       records::CallSignalHangup{call, records::SignalCloseReason::Normal}, true, 4, -1, true},
      {"after it the call dials again", records::CallSignalOffer{call, kSdp, {}, 1}, true, 5, 1,
       false},
      {"a dialled hangup does not add to the count either",
       records::CallSignalHangup{call, records::SignalCloseReason::Normal}, true, 6, -1, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto asked = ask<AckAnswer>();
    // Without a hint there is no address to dial for this peer, which is what the first step
    // needs.
    std::vector<Multiaddr> hints;
    if (step.with_hint) {
      hints.push_back(*dial_hint_);
    }
    dispatch(SendCallSignal{std::move(asked.sender), hints, own_signal(step.body), peer});
    pump();
    EXPECT_EQ(state_->queued_call_signals.count(peer), step.parked_after);
    // The count is keyed by the call id's bytes. A null pointer means the call has no entry, which
    // the table writes as -1 and which differs from a count of zero.
    const auto* count = state_->calls.signal_states.find(call.bytes);
    if (step.dial_count_after < 0) {
      EXPECT_EQ(count, nullptr);
    } else {
      ASSERT_NE(count, nullptr);
      EXPECT_EQ(*count, step.dial_count_after);
    }
    // The mailbox's answer comes through a thread of its own, without the clock moving.
    auto got = step.answered_at_once ? asked.slot.wait_for(5s) : asked.slot.try_take();
    // A parked signal must still be unanswered at this point, since the dial to the silent address
    // has neither succeeded nor failed.
    EXPECT_EQ(got.has_value(), step.answered_at_once);
    if (got) {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().kind(), core::AppErrorKind::PeerNotReachable);
    }
  }
}

TEST_F(CallSignalDelivery, CancelWithdrawsOnlyThatCallsSignals) {
  const PeerId peer = silent_peer();
  const core::Uuid call = core::Uuid::random_v4();
  const core::Uuid other = core::Uuid::random_v4();
  // Each signal has its own asker, so the test can tell whose signal was withdrawn.
  auto first = ask<AckAnswer>();
  auto second = ask<AckAnswer>();
  auto kept = ask<AckAnswer>();
  dispatch(SendCallSignal{std::move(first.sender),
                          {*dial_hint_},
                          own_signal(records::CallSignalOffer{call, kSdp, {}, 1}),
                          peer});
  // The signal of the other call is queued between the two that will be cancelled. The cancel
  // therefore has to pick jobs by call id and cannot just cut the queue at one end.
  dispatch(SendCallSignal{std::move(kept.sender),
                          {*dial_hint_},
                          own_signal(records::CallSignalOffer{other, kSdp, {}, 1}),
                          peer});
  // An answer instead of an offer: the cancel goes by call id, whatever the kind of signal.
  dispatch(SendCallSignal{std::move(second.sender),
                          {*dial_hint_},
                          own_signal(records::CallSignalAnswer{call, kSdp, {}}),
                          peer});
  pump();
  ASSERT_EQ(state_->queued_call_signals.count(peer), 3u);

  // The withdrawn askers get their error during this dispatch, which is why the checks below take
  // it at once without pumping.
  dispatch(CancelCallSignals{call});
  EXPECT_EQ(state_->queued_call_signals.count(peer), 1u);
  for (auto* gone : {&first, &second}) {
    auto got = gone->slot.try_take();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
  // No answer yet means that the other call's signal still waits for the dial.
  EXPECT_FALSE(kept.slot.try_take().has_value());
  // Both offers went to the callee's live-call mailbox as well, so no missed-call notice.
  EXPECT_FALSE(state_->calls.missed_notice_states.contains(call.bytes));

  // A cancel for a call with nothing held changes nothing.
  dispatch(CancelCallSignals{core::Uuid::random_v4()});
  EXPECT_EQ(state_->queued_call_signals.count(peer), 1u);
}

TEST_F(CallSignalDelivery, CancelAnswersARequestInFlight) {
  add_remote();
  connect_remote();
  const core::Uuid call = core::Uuid::random_v4();
  auto asked = ask<AckAnswer>();
  dispatch(
      SendCallSignal{std::move(asked.sender), {}, offer(own_, call), remote_->local_peer_id()});
  // The remote's events are never taken in this test, so it sends no acknowledgement and the
  // request stays in flight until the cancel.
  ASSERT_EQ(state_->call_signals_in_flight.size(), 1u);
  // The cancel answers the asker itself, with the same error kind an unreachable peer gives, and
  // does not wait for the remote.
  dispatch(CancelCallSignals{call});
  EXPECT_TRUE(state_->call_signals_in_flight.empty());
  auto got = asked.slot.try_take();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().kind(), core::AppErrorKind::PeerNotReachable);
}

TEST_F(CallSignalDelivery, MissedCallNoticeOncePerOffer) {
  const PeerId peer = testing::test_peer(11);
  const core::Uuid call = core::Uuid::random_v4();
  const core::Uuid ended = core::Uuid::random_v4();
  // Busy is not an offer, so it leaves no notice state behind.
  send_missed_call_notice(*ctx_, peer, own_signal(records::CallSignalBusy{ended}));
  EXPECT_FALSE(state_->calls.missed_notice_states.contains(ended.bytes));
  send_missed_call_notice(*ctx_, peer, offer(own_, call));
  EXPECT_TRUE(state_->calls.missed_notice_states.contains(call.bytes));
  EXPECT_EQ(state_->calls.missed_notice_states.size(), 1u);
  // A repeat of the offer for the same call id finds the existing state and adds no second one.
  send_missed_call_notice(*ctx_, peer, offer(own_, call));
  EXPECT_EQ(state_->calls.missed_notice_states.size(), 1u);
}

TEST_F(CallSignalDelivery, LiveMailboxIdsAreStablePerCallAndPerCandidate) {
  const core::Uuid call = core::Uuid::random_v4();
  const std::string base = call.to_string();
  // Signals other than ICE candidates use the bare call id. An offer and a later signal of the
  // same call thus share one message id, which lets the later one replace the offer in a mailbox.
  EXPECT_EQ(live_call_signal_message_id(records::CallSignalOffer{call, kSdp, {}, 1}), base);
  EXPECT_EQ(live_call_signal_message_id(records::CallSignalBusy{call}), base);
  auto ice = [&](std::string candidate, std::optional<std::string> mid,
                 std::optional<std::uint16_t> index) {
    return live_call_signal_message_id(
        records::CallSignalIceCandidate{call, std::move(candidate), std::move(mid), index});
  };
  const std::string a = ice("candidate:1", "0", 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a.rfind(base + ":ice:", 0), 0u);
  // The id is the call id, the 5 characters of ":ice:" and a 24-character part that depends on the
  // candidate's members.
  EXPECT_EQ(a.size(), base.size() + 5 + 24);
  // Equal input must give an equal id, so that sending a candidate again does not add another
  // item.
  EXPECT_EQ(a, ice("candidate:1", "0", 0));
  // Every member counts, and an absent member differs from an empty or zero one.
  for (const auto& other :
       {ice("candidate:2", "0", 0), ice("candidate:1", "1", 0), ice("candidate:1", "0", 1),
        ice("candidate:1", std::nullopt, 0), ice("candidate:1", "0", std::nullopt)}) {
    EXPECT_NE(other, a);
  }
}

// A contact's node on the far end of a real connection offers a call and hangs up: the
// acknowledgements say accepted, the call rings and then ends with a log row.
TEST_F(CallSignalDelivery, InboundRequestsRingAndEndTheCall) {
  add_remote();
  connect_remote();
  const crypto::Ed25519KeyPair bob = crypto::Ed25519KeyPair::generate();
  const PeerId bob_peer = remote_->local_peer_id();
  add_verified_contact(bob, bob_peer);
  // The far end speaks first in this test, so it must have seen the connection too before it sends
  // a request.
  ASSERT_TRUE(run_until([&] {
    (void)take_remote_events();
    return remote_->is_connected(keypair_.peer_id());
  }));
  auto behaviour = own_behaviour(*remote_, kCallSignalMember);
  ASSERT_TRUE(behaviour);
  const core::Uuid call = core::Uuid::random_v4();
  // Sends one signal from the remote and returns the node's acknowledgement, or nothing if none
  // arrives in time. Both sides are served inside the loop, because the acknowledgement is
  // produced by the node's own handler and then has to be read from the remote's events.
  auto exchange = [&](const records::CallSignal& signal) {
    remote_->request_response().send_request(*behaviour, keypair_.peer_id(), signal.to_cbor());
    std::optional<records::CallSignalAck> ack;
    EXPECT_TRUE(run_until([&] {
      handle_own_events();
      for (auto& event : take_remote_events()) {
        auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
        if (rr == nullptr) {
          continue;
        }
        if (auto* got = std::get_if<libp2p::RequestResponseEvent::Response>(&rr->message)) {
          auto decoded = records::CallSignalAck::from_cbor(got->response);
          EXPECT_TRUE(decoded);
          ack = decoded ? std::optional(*decoded) : std::nullopt;
        }
      }
      return ack.has_value();
    }));
    return ack;
  };

  auto rang = exchange(offer(bob, call));
  ASSERT_TRUE(rang);
  EXPECT_EQ(*rang, (records::CallSignalAck{call, true}));
  {
    // The block ends the lock's life before the next exchange, whose handler needs the same cell.
    auto locked = profile_->cell_->lock();
    ASSERT_TRUE(locked && (*locked)->has_value());
    EXPECT_EQ((**locked)->state, "ringing");
    // The call is tied to the device the offer came from, not just to the contact.
    EXPECT_EQ((**locked)->peer_device_peer_id, bob_peer.to_string());
  }
  std::vector<std::string> names;
  for (const auto& [name, payload] : ui_events_) {
    names.push_back(name);
  }
  // Exactly two events in this order: the state change comes before the notification.
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kCallStateChangedEvent),
                                             std::string(kAppNotificationEvent)}));

  // A signal whose signature does not cover it is refused; the call still rings.
  records::CallSignal forged =
      records::sign_call_signal(core::base64_encode(bob.public_key()), bob,
                                records::CallSignalHangup{core::Uuid::random_v4(), {}});
  // The hangup was signed for a random id and is then pointed at the ringing call, so sender and
  // call look right but the signature no longer fits the body.
  std::get<records::CallSignalHangup>(forged.body).call_id = call;
  auto refused = exchange(forged);
  ASSERT_TRUE(refused);
  // A refusal is still answered: the sender gets an acknowledgement that says not accepted, not
  // silence.
  EXPECT_FALSE(refused->accepted);
  // The lock is held for this one expression only.
  EXPECT_TRUE((*profile_->cell_->lock())->has_value());

  auto ended = exchange(records::sign_call_signal(
      core::base64_encode(bob.public_key()), bob,
      records::CallSignalHangup{call, records::SignalCloseReason::Normal}));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->accepted);
  EXPECT_FALSE((*profile_->cell_->lock())->has_value());
}

// A call signal that comes in a data-channel frame is applied as a request over the protocol
// is: an offer from a verified contact rings, the contact's hangup ends the call, and the same
// offer from a peer that does not speak for the contact changes nothing.
TEST_F(CallSignalDelivery, DataChannelFramesRingAndEndTheCallLikeRequests) {
  const crypto::Ed25519KeyPair bob = crypto::Ed25519KeyPair::generate();
  const PeerId bob_peer = testing::test_peer(5);
  add_verified_contact(bob, bob_peer);
  const core::Uuid session = core::Uuid::random_v4();
  // Wraps a signal as a frame of one fixed session. Each envelope gets a fresh random id, so the
  // repeated offer below is not merely the same envelope seen twice; the call has to recognise it
  // by its content. Returns once the node has finished with the frame.
  auto frame = [&](const PeerId& from, records::CallSignal signal) {
    records::WebRtcDataEnvelope envelope{records::kWebRtcFrameVersion, session,
                                         core::Uuid::random_v4(),
                                         records::WebRtcCallSignalFrame{std::move(signal)}};
    run_step(answer_webrtc_frame_request(*ctx_, session, from, std::move(envelope)));
  };

  const core::Uuid call = core::Uuid::random_v4();
  // The signature is really Bob's. The offer is ignored because the sending peer is not the one
  // stored for his contact.
  frame(testing::test_peer(6), offer(bob, call));
  EXPECT_EQ(current_state(), std::nullopt) << "another peer cannot speak for the contact";

  frame(bob_peer, offer(bob, call));
  EXPECT_EQ(current_state(), "ringing");
  frame(bob_peer, offer(bob, call));
  EXPECT_EQ(current_state(), "ringing") << "the mirrored repeat of the offer changes nothing";

  // The hangup from the contact's own peer empties the slot, as the same signal sent as a request
  // does.
  frame(bob_peer, records::sign_call_signal(
                      core::base64_encode(bob.public_key()), bob,
                      records::CallSignalHangup{call, records::SignalCloseReason::Normal}));
  EXPECT_EQ(current_state(), std::nullopt);
}

// Call items drained from a mailbox: a fresh live signal acts as a request does, a live offer
// too old to ring and a missed-call notice become an inbound "no_answer" row that the interface
// is told about, and stale signals of other kinds or notices of other kinds change nothing.
TEST_F(CallSignalDelivery, DrainedCallItemsRingWhileFreshAndLeaveMissedCallsOnceStale) {
  const crypto::Ed25519KeyPair bob = crypto::Ed25519KeyPair::generate();
  const PeerId bob_peer = testing::test_peer(5);
  add_verified_contact(bob, bob_peer);
  // Clearing the events first means that ended_rows() reports just what this one item caused.
  auto take = [&](records::MailboxMessagePayloadKind item) {
    ui_events_.clear();
    run_step(take_mailbox_call_item(*ctx_, bob_peer, std::move(item)));
  };
  const auto now = clock_.wall_now();
  // Sixty seconds before the virtual now is old enough for an offer not to ring. Age is judged
  // from the time given to make_live_call_signal, so no clock needs to move.
  const auto stale = now - std::chrono::seconds(60);
  auto hangup = [&](const core::Uuid& id) {
    return records::sign_call_signal(
        core::base64_encode(bob.public_key()), bob,
        records::CallSignalHangup{id, records::SignalCloseReason::Normal});
  };

  const core::Uuid live = core::Uuid::random_v4();
  // A live signal is wrapped with its time. The bare signals further down, passed without that
  // wrapper, are missed-call notices.
  take(records::make_live_call_signal(offer(bob, live), now));
  EXPECT_EQ(current_state(), "ringing");
  EXPECT_TRUE(ended_rows().empty());
  take(records::make_live_call_signal(hangup(live), now));
  EXPECT_EQ(current_state(), std::nullopt) << "a fresh hangup ends the ringing call";

  const core::Uuid late = core::Uuid::random_v4();
  take(records::make_live_call_signal(offer(bob, late), stale));
  EXPECT_EQ(current_state(), std::nullopt) << "a stale offer does not ring";
  // The late offer still leaves a trace: an inbound row with no_answer, as if the call had rung
  // out.
  EXPECT_EQ(ended_rows(), std::vector<std::string>{late.to_string() + " no_answer inbound"});

  const core::Uuid missed = core::Uuid::random_v4();
  take(offer(bob, missed));  // the "missed_call" notice itself
  EXPECT_EQ(ended_rows(), std::vector<std::string>{missed.to_string() + " no_answer inbound"});

  // The caller's end of a call this device never rang for (it replaced the offer in the
  // mailbox, fresh or not) leaves the missed call; the end of a call that already has its row
  // changes nothing.
  for (const auto& at : {now, stale}) {
    const core::Uuid unseen = core::Uuid::random_v4();
    take(records::make_live_call_signal(hangup(unseen), at));
    EXPECT_EQ(current_state(), std::nullopt) << "the end of an unseen call does not ring";
    EXPECT_EQ(ended_rows(), std::vector<std::string>{unseen.to_string() + " no_answer inbound"});
    // The first end has already written the row for this id, so the second must not even raise an
    // event.
    take(records::make_live_call_signal(hangup(unseen), at));
    EXPECT_TRUE(ui_events_.empty()) << "a repeated end is logged once";
  }
  // These three calls got their rows in different ways: one rang and was hung up, one came too
  // late to ring, one arrived as a notice. A further end must leave each of them alone, fresh or
  // stale.
  for (const core::Uuid& seen : {live, late, missed}) {
    take(records::make_live_call_signal(hangup(seen), now));
    EXPECT_TRUE(ui_events_.empty()) << "the end of a logged call keeps its row";
    take(records::make_live_call_signal(hangup(seen), stale));
    EXPECT_TRUE(ui_events_.empty()) << "the end of a logged call keeps its row";
  }
  take(hangup(core::Uuid::random_v4()));
  EXPECT_TRUE(ended_rows().empty()) << "a notice that is not an offer is no missed call";
  EXPECT_EQ(current_state(), std::nullopt);
}

// A drain that brings a call's offer together with its caller's end (a mailbox host that keeps
// both items) logs the missed call and never rings, whichever of the two comes first. Only an
// end signed by the offer's own key, from the same peer, for the same call counts.
TEST_F(CallSignalDelivery, ADrainedOfferWhoseEndIsInTheSameBatchNeverRings) {
  const crypto::Ed25519KeyPair bob = crypto::Ed25519KeyPair::generate();
  const crypto::Ed25519KeyPair mallory = crypto::Ed25519KeyPair::generate();
  const PeerId bob_peer = testing::test_peer(5);
  // The host that delivers the batch is a third peer. The sender that counts is the one named
  // inside each item.
  const PeerId host = testing::test_peer(50);
  add_verified_contact(bob, bob_peer);
  const auto now = clock_.wall_now();
  // Builds the mailbox item as it would be stored, with the payload as JSON bytes. Each item has
  // its own random id, so the offer and the end of one call remain two items instead of one
  // replacing the other.
  auto item = [&](const PeerId& from, const records::CallSignal& signal) {
    const std::string json =
        records::MailboxMessagePayload{records::make_live_call_signal(signal, now)}.to_json();
    return records::WebRtcMailboxItem{from.to_string(),
                                      records::MailboxItemClass::Message,
                                      core::Uuid::random_v4().to_string(),
                                      call_signal_call_id(signal.body).to_string(),
                                      std::nullopt,
                                      core::Bytes(json.begin(), json.end())};
  };
  // The caller can end an unanswered call with a hangup or a no-answer, and both have to silence
  // the offer.
  auto end_of = [](const crypto::Ed25519KeyPair& by, const core::Uuid& id, bool no_answer) {
    records::CallSignalBody body =
        records::CallSignalHangup{id, records::SignalCloseReason::Normal};
    if (no_answer) {
      body = records::CallSignalNoAnswer{id};
    }
    return records::sign_call_signal(core::base64_encode(by.public_key()), by, std::move(body));
  };
  // The first two are genuine ends of the offered call. Each of the others departs from a genuine
  // end in one respect: the call, the key, the signature or the sending peer.
  enum class Other { Hangup, NoAnswer, OtherCall, OtherKey, BrokenSignature, OtherPeer };
  struct Row {
    const char* what;
    Other other;
    bool end_first;
    bool rings;
  };
  const Row rows[] = {
      {"the offer, then its hangup", Other::Hangup, false, false},
      {"the hangup, then its offer", Other::Hangup, true, false},
      {"the offer, then its no-answer", Other::NoAnswer, false, false},
      {"a hangup of another call", Other::OtherCall, false, true},
      {"a hangup signed by another key", Other::OtherKey, false, true},
      {"a hangup whose signature does not cover it", Other::BrokenSignature, false, true},
      {"a hangup from another peer", Other::OtherPeer, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const core::Uuid call = core::Uuid::random_v4();
    const records::CallSignal offered = offer(bob, call);
    PeerId end_peer = bob_peer;
    // Starts from a genuine end; the branches below spoil it in one way each.
    records::CallSignal ended = end_of(bob, call, row.other == Other::NoAnswer);
    if (row.other == Other::OtherCall) {
      ended = end_of(bob, core::Uuid::random_v4(), false);
    } else if (row.other == Other::OtherKey) {
      ended = end_of(mallory, call, false);
    } else if (row.other == Other::BrokenSignature) {
      // Signed for a random call and then given the offered call's id, so just the signature check
      // can tell it from a genuine hangup.
      ended = end_of(bob, core::Uuid::random_v4(), false);
      std::get<records::CallSignalHangup>(ended.body).call_id = call;
    } else if (row.other == Other::OtherPeer) {
      end_peer = testing::test_peer(6);
    }
    std::vector<records::WebRtcMailboxItem> items{item(bob_peer, offered), item(end_peer, ended)};
    if (row.end_first) {
      // The offer must be held back even if its end was read before it, so the result may not
      // depend on the order within the batch.
      std::swap(items[0], items[1]);
    }
    ui_events_.clear();
    // Acknowledgements pile up over the rows, so the check below looks at the growth and not at
    // the total.
    const std::size_t acked = state_->mailbox.pending_acks.size();
    run_step(handle_drained_mailbox_items(*ctx_, host, std::move(items)));
    // An end that does not count is acknowledged to the host as well, not left behind for the next
    // drain.
    EXPECT_EQ(state_->mailbox.pending_acks.size(), acked + 2) << "both items are taken";
    // An empty slot afterwards would not prove silence, since a call could ring and be ended
    // within the same step. The missing notification shows that it never rang.
    bool notified = false;
    for (const auto& [name, payload] : ui_events_) {
      notified = notified || name == kAppNotificationEvent;
    }
    EXPECT_EQ(notified, row.rings);
    if (row.rings) {
      EXPECT_EQ(current_state(), "ringing");
    } else {
      EXPECT_EQ(current_state(), std::nullopt);
      EXPECT_EQ(ended_rows(), std::vector<std::string>{call.to_string() + " no_answer inbound"});
    }
    // Rows that ring leave their call in the slot, which would keep the next row's offer from
    // ringing.
    auto locked = profile_->cell_->lock();
    ASSERT_TRUE(locked);
    (*locked)->reset();  // no call is current for the next row
  }
}

// Every outgoing signal is written onto the peer's open data channel as well: a real channel
// pair over loopback ICE carries the frame, which the far end reads back as the same signed
// signal of the same session. Signals for another peer leave the channel alone.
TEST_F(CallSignalDelivery, OutgoingSignalsAreMirroredThroughTheLivePeersDataChannel) {
  // Builds one end of the pair, bound to loopback. Channels opened by the other end arrive through
  // the callback and are pushed into the given mailbox, which is captured by reference and must
  // outlive the callbacks.
  auto make = [](webrtc::testing::Mailbox<std::shared_ptr<webrtc::DataChannel>>& channels) {
    webrtc::PeerConnectionConfig config;
    config.local_addresses = {"127.0.0.1"};
    webrtc::PeerConnectionCallbacks callbacks;
    callbacks.data_channel = [&channels](std::shared_ptr<webrtc::DataChannel> c) {
      channels.push(std::move(c));
    };
    auto created = webrtc::PeerConnection::create(std::move(config), std::move(callbacks));
    EXPECT_TRUE(created.has_value());
    return created ? std::shared_ptr<webrtc::PeerConnection>(std::move(*created)) : nullptr;
  };
  webrtc::testing::Mailbox<std::shared_ptr<webrtc::DataChannel>> ours_in;
  webrtc::testing::Mailbox<std::shared_ptr<webrtc::DataChannel>> theirs_in;
  auto ours = make(ours_in);
  auto theirs = make(theirs_in);
  ASSERT_TRUE(ours && theirs);
  // The channel is created before the offer, so that the offer already describes a data channel
  // for the two ends to negotiate.
  auto channel = ours->create_data_channel("halvo-msg-v1");
  ASSERT_TRUE(channel.has_value());
  webrtc::testing::Mailbox<bool> opened;
  (*channel)->set_on_open([&opened] { opened.push(true); });
  auto offer = ours->create_offer();
  ASSERT_TRUE(offer.has_value());
  ASSERT_TRUE(theirs->set_remote_offer(*offer));
  auto answer = theirs->create_answer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(ours->set_remote_answer(*answer));
  // Both waits are needed: our end must be open before the node writes to it, and the far end must
  // have received its channel before a message handler can be attached.
  ASSERT_TRUE(opened.wait_size(1));
  ASSERT_TRUE(theirs_in.wait_size(1));
  webrtc::testing::Mailbox<webrtc::DataChannelMessage> received;
  // Attached before the first dispatch, so that no frame arrives without a handler.
  theirs_in.snapshot()[0]->set_on_message(
      [&received](webrtc::DataChannelMessage m) { received.push(std::move(m)); });

  const PeerId bob = testing::test_peer(5);
  const core::Uuid session = core::Uuid::random_v4();
  // Enters a session by hand in the node's route table, with the peer, the open channel and the
  // connection, so that a signal to this peer finds a live channel to be mirrored on.
  DataSession entry;
  entry.shared = std::make_shared<DataSessionShared>(session, bob);
  entry.shared->channel = *channel;
  entry.connection = ours;
  webrtc_route(*ctx_).sessions[session] = std::move(entry);

  const core::Uuid call = core::Uuid::random_v4();
  const std::vector<records::CallSignal> signals{
      own_signal(records::CallSignalIceCandidate{call,
                                                 "candidate:1 1 udp 1 192.0.2.5 4000 typ "
                                                 "host",
                                                 "0", 0}),
      own_signal(records::CallSignalHangup{call, records::SignalCloseReason::Normal}),
  };
  // A signal for another peer first: nothing of it may reach Bob's channel.
  dispatch(SendCallSignal{std::nullopt, {}, signals[1], testing::test_peer(6)});
  for (const auto& signal : signals) {
    // No sender is given, since nobody waits for an acknowledgement here; the test looks at the
    // channel instead.
    dispatch(SendCallSignal{std::nullopt, {}, signal, bob});
  }
  ASSERT_TRUE(received.wait_size(signals.size()));
  // Waits 300 ms for a third message that must not come. This catches both the signal meant for
  // the other peer and any signal mirrored twice.
  EXPECT_FALSE(received.wait_size(signals.size() + 1, std::chrono::milliseconds(300)));
  const auto messages = received.snapshot();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    auto envelope = records::decode_webrtc_data_envelope(messages[i].data);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().debug();
    EXPECT_EQ(envelope->session_id, session);
    const auto* frame = std::get_if<records::WebRtcCallSignalFrame>(&envelope->body);
    ASSERT_NE(frame, nullptr) << i;
    // Comparing the encoded bytes covers the signature too, so the frame has to carry the signal
    // as signed, not a newly signed one. Matching by index also checks that the order was kept.
    EXPECT_EQ(frame->signal.to_cbor(), signals[i].to_cbor()) << i;
  }
  // The session table was given a shared pointer to our end, which can outlive this body, so both
  // ends are closed while the mailboxes used by their callbacks still exist.
  ours->close();
  theirs->close();
}

// The channel hands call-signal frames to the node instead of dropping them.
TEST(CallSignalFrames, TheChannelPostsThemToTheNode) {
  // A plain command channel takes the node's place, so the test can read exactly what the data
  // channel posts.
  auto [commands, receiver] = core::make_channel<NodeCommand>();
  auto poster = std::make_shared<EventPoster>(commands);
  WebRtcWaiters waiters;
  const core::Uuid id = core::Uuid::random_v4();
  DataSessionShared session(id, testing::test_peer(1));
  const crypto::Ed25519KeyPair bob = crypto::Ed25519KeyPair::generate();
  records::CallSignal signal =
      records::sign_call_signal(core::base64_encode(bob.public_key()), bob,
                                records::CallSignalNoAnswer{core::Uuid::random_v4()});
  // The envelope names the same session id as the session object that receives it.
  records::WebRtcDataEnvelope envelope{records::kWebRtcFrameVersion, id, core::Uuid::random_v4(),
                                       records::WebRtcCallSignalFrame{signal}};
  handle_data_channel_message(session, *poster, waiters,
                              *records::encode_webrtc_data_envelope(envelope),
                              std::chrono::steady_clock::now());
  // The message is handled in the call above, on this thread, so the command must already be there
  // and no waiting is needed.
  auto posted = receiver.try_recv();
  ASSERT_TRUE(posted);
  auto* box = std::get_if<WebRtcSessionEventBox>(&*posted);
  ASSERT_NE(box, nullptr);
  auto* received = std::get_if<WebRtcSessionEvent::FrameReceived>(&box->event->what);
  ASSERT_NE(received, nullptr);
  auto* call = std::get_if<records::WebRtcCallSignalFrame>(&received->envelope.body);
  ASSERT_NE(call, nullptr);
  // Equality after encoding and decoding shows that the frame reaches the node with its signature
  // intact.
  EXPECT_EQ(call->signal, signal);
}

}  // namespace
}  // namespace halvo::p2p
