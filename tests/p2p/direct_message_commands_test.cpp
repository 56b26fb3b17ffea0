// The direct-message send commands against a real remote node on loopback: the local "no_route"
// outcomes, a send over an open connection, messages parked while the peer is dialled, the
// peer's answer (or a broken one) reaching the asker, the dial refusals, and the first two
// delivery rungs in one command.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/cbor_reader.h"
#include "libp2p/request_response.h"
#include "p2p/dispatch/direct_message_commands.h"
#include "p2p/dispatch/webrtc_commands.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/link/parked_work.h"
#include "p2p/node/swarm_assembly.h"
#include "p2p/webrtc/data_route.h"
#include "storage/db.h"
#include "storage/route_ranking.h"

namespace halvo::p2p {
namespace {

using core::AppErrorKind;
using testing::ask;
using testing::DispatchHarness;
using testing::ma;
using testing::test_peer;

using DirectAnswer = core::Result<DirectSendOutcome>;

// Builds a complete request in which only the message id varies. Tests recognise a message by that
// id, both at the remote and in its response. The envelope is an empty JSON object because
// routing, not content, is under test.
records::DirectRequest request_for(std::string message_id) {
  records::DirectRequest request;
  request.protocol_version = "halvo-p2pmsg/1.3";
  request.message_envelope_version = 2;
  request.crypto_suite_version = "x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2";
  request.message_id = std::move(message_id);
  request.envelope_json = "{}";
  request.sender_peer_id = test_peer(1).to_string();
  request.created_at = "2026-12-27T06:00:00Z";
  request.supports_transfer_control = true;
  return request;
}

core::Bytes encoded(const records::DirectResponse& response) {
  core::Bytes out;
  response.serialize_cbor(out);
  return out;
}

// Fixture that plays both ends of an exchange. `serve` acts as the remote's application, and
// `serve_until_answered` alternates between it and the completion of responses on this node.
// Nothing answers a request unless a test calls one of them, so requests stay in flight for as
// long as a test wants to look at them.
class DirectMessages : public DispatchHarness {
 protected:
  // Answers every direct message the remote received with `answer(request)`; returns how many.
  template <class Answer>
  std::size_t serve(Answer answer) {
    std::size_t n = 0;
    // Takes the events out of the remote, so each request is seen once. Events of other types are
    // discarded here, and a test that needs them has to collect them before calling this.
    for (auto& event : take_remote_events()) {
      auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
      if (rr == nullptr)
        continue;
      auto* request = std::get_if<libp2p::RequestResponseEvent::Request>(&rr->message);
      if (request == nullptr)
        continue;
      EXPECT_EQ(rr->member, "direct_message");
      codec::CborReader reader(request->request);
      auto decoded = records::DirectRequest::deserialize_cbor(reader);
      EXPECT_TRUE(decoded.has_value());
      if (!decoded)
        continue;
      // Recorded before the answer is sent, in order of arrival, so tests can compare the sending
      // order.
      received_.push_back(decoded->message_id);
      EXPECT_TRUE(remote_->request_response().send_response(request->channel, answer(*decoded)));
      ++n;
    }
    return n;
  }
  // Static, so that its address fits the plain function pointer that `serve_until_answered` takes.
  // Lambdas without captures fit as well.
  static core::Bytes received_answer(const records::DirectRequest& request) {
    return encoded(records::DirectResponse::received(request.message_id));
  }
  // Serves the remote and completes this node's responses until `slots` all have answers.
  bool serve_until_answered(std::vector<testing::Asked<DirectAnswer>*> slots,
                            std::vector<DirectAnswer>& answers,
                            core::Bytes (*answer)(const records::DirectRequest&)) {
    return run_until([&] {
      // The remote has to answer before this node can have a response to complete. Both steps
      // repeat in every round because the traffic between the nodes may need several.
      serve(answer);
      complete_requests(take_events());
      while (answers.size() < slots.size()) {
        // Slots are drained strictly in order, so `answers[i]` belongs to `slots[i]`. A later slot
        // that is answered first simply waits its turn. `answers` must be empty at the start,
        // since its size is the index of the next slot.
        auto taken = slots[answers.size()]->answer();
        if (!taken)
          break;
        answers.push_back(std::move(*taken));
      }
      return answers.size() == slots.size();
    });
  }

  // Grows over all `serve` calls of a test. A test that counts the messages of one step has to
  // clear it first.
  std::vector<std::string> received_;
};

TEST_F(DirectMessages, NoRouteOutcomesAreOkValues) {
  const PeerId peer = test_peer(41);
  add_contact("c41", peer);
  struct Case {
    const char* name;
    bool dial;
    const char* reason;
  };
  // The same lack of a route has two reasons: a send that may dial found nothing to dial, and a
  // send limited to open connections found none.
  for (const Case& c : {Case{"dial, no candidate", true, "no_dialable_route"},
                        Case{"connected only, not connected", false, "no_existing_live_route"}}) {
    SCOPED_TRACE(c.name);
    auto asked = ask<DirectAnswer>();
    if (c.dial) {
      dispatch(SendDirectMessage{std::move(asked.sender), {}, request_for("m41"), peer});
    } else {
      dispatch(SendDirectMessageIfConnected{std::move(asked.sender), request_for("m41"), peer});
    }
    // Read right after the dispatch, without running the loop: the refusal is decided inside the
    // command.
    auto answer = asked.answer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error().message();
    // Two layers are unwrapped: the outer one says that a reply came, the inner one that the
    // command succeeded. "no_route" is a normal outcome and not an error, so a caller has to look
    // at the status.
    EXPECT_EQ(**answer, (DirectSendOutcome{"no_route", std::string(c.reason), true, std::nullopt}));
    EXPECT_FALSE(swarm_->is_dialing(peer));
    // Nothing may stay parked or in flight after the answer, since no later event would release
    // it.
    EXPECT_EQ(state_->queued_direct_requests.count(peer), 0u);
    EXPECT_TRUE(state_->direct_requests_in_flight.empty());
  }
}

TEST_F(DirectMessages, OnlyASendWithoutCandidatesLooksThePeerUpInTheDht) {
  const PeerId server = add_silent_dht_server();
  const PeerId peer = test_peer(42);
  add_contact("c42", peer);
  // Only connected: no lookup.
  auto connected_only = ask<DirectAnswer>();
  dispatch(
      SendDirectMessageIfConnected{std::move(connected_only.sender), request_for("m42"), peer});
  EXPECT_EQ(swarm_->kademlia().running_queries(), 0u);

  auto asked = ask<DirectAnswer>();
  dispatch(SendDirectMessage{std::move(asked.sender), {}, request_for("m43"), peer});
  // The asker gets "no_dialable_route" at once although the lookup has only started. The lookup
  // cannot help this message, whose reply is already used up.
  auto answer = asked.answer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error().message();
  EXPECT_EQ((*answer)->reason, std::optional<std::string>("no_dialable_route"));
  EXPECT_EQ(swarm_->kademlia().running_queries(), 1u);
  // Lets the query make progress. It dials the DHT server that it wants to ask, while the peer
  // itself has no address and is not dialled.
  pump();
  EXPECT_TRUE(swarm_->is_dialing(server));
  EXPECT_FALSE(swarm_->is_dialing(peer));
  // Running the query to its end shows that it searched for the peer's id and really sent out a
  // request.
  auto finished = finished_query(libp2p::KadEvent::QueryKind::ClosestPeers);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->target, peer);
  EXPECT_GE(finished->requests, 1u);
}

TEST_F(DirectMessages, ConnectedPeerGetsBothCommandsAtOnceAndItsAnswersComeBack) {
  add_remote();
  const PeerId peer = remote_->local_peer_id();
  connect_remote();
  auto dialling = ask<DirectAnswer>();
  auto connected_only = ask<DirectAnswer>();
  dispatch(SendDirectMessage{std::move(dialling.sender), {}, request_for("m1"), peer});
  dispatch(SendDirectMessageIfConnected{std::move(connected_only.sender), request_for("m2"), peer});
  // With an open connection even the command that may dial sends at once: both messages are in
  // flight, none is parked and no dial starts.
  EXPECT_EQ(state_->direct_requests_in_flight.size(), 2u);
  EXPECT_FALSE(swarm_->is_dialing(peer));
  std::vector<DirectAnswer> answers;
  ASSERT_TRUE(serve_until_answered({&dialling, &connected_only}, answers, &received_answer));
  EXPECT_EQ(received_, (std::vector<std::string>{"m1", "m2"}));
  for (auto& answer : answers) {
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    // The peer's "received" carries no reason. The same two flags are also false and true for a
    // rejection, so they do not tell whether the message was accepted.
    EXPECT_EQ(*answer, (DirectSendOutcome{"received", std::nullopt, false, true}));
  }
  EXPECT_TRUE(state_->direct_requests_in_flight.empty());
}

TEST_F(DirectMessages, PeerAnswersReachTheAskerAsTheyAre) {
  add_remote();
  const PeerId peer = remote_->local_peer_id();
  connect_remote();
  struct Case {
    const char* name;
    core::Bytes (*answer)(const records::DirectRequest&);
    // Separates the peer's refusal, which is a successful exchange with a negative answer, from
    // bytes that cannot be read as an answer at all.
    std::optional<DirectSendOutcome> outcome;  // none: an Internal error
  };
  const Case cases[] = {
      {"rejected with a reason",
       [](const records::DirectRequest& r) {
         return encoded(records::DirectResponse::rejected(r.message_id, "profile_locked"));
       },
       DirectSendOutcome{"rejected", "profile_locked", false, true}},
      {"not a response",
       [](const records::DirectRequest&) {
         // Valid CBOR, a two-letter text, but not a response record. The failure thus comes from
         // decoding the record and not from the transport.
         return core::Bytes{0x62, 'o', 'k'};
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = ask<DirectAnswer>();
    dispatch(SendDirectMessageIfConnected{std::move(asked.sender), request_for("m3"), peer});
    std::vector<DirectAnswer> answers;
    ASSERT_TRUE(serve_until_answered({&asked}, answers, c.answer));
    if (c.outcome) {
      ASSERT_TRUE(answers[0].has_value()) << answers[0].error().message();
      EXPECT_EQ(*answers[0], *c.outcome);
    } else {
      // The asker still gets a reply: the broken answer becomes an error in the inner result
      // instead of leaving the asker waiting.
      ASSERT_FALSE(answers[0].has_value());
      EXPECT_EQ(answers[0].error().kind(), AppErrorKind::Internal);
    }
  }
}

TEST_F(DirectMessages, SecondMessageJoinsTheRunningDialAndBothGoOutInOrder) {
  add_remote();
  const PeerId peer = remote_->local_peer_id();
  auto first = ask<DirectAnswer>();
  auto second = ask<DirectAnswer>();
  // The candidate never answers, so the dial stays in flight.
  dispatch(
      SendDirectMessage{std::move(first.sender), {ma(silent_address())}, request_for("m1"), peer});
  ASSERT_TRUE(swarm_->is_dialing(peer));
  dispatch(
      SendDirectMessage{std::move(second.sender), {ma(silent_address())}, request_for("m2"), peer});
  // Both messages wait under the same peer while one dial runs. Neither asker may hear anything
  // until that dial is decided.
  EXPECT_EQ(state_->queued_direct_requests.count(peer), 2u);
  EXPECT_FALSE(first.answer().has_value());
  EXPECT_FALSE(second.answer().has_value());

  // The connection comes up: both are sent, in their order, and answered.
  const auto established = connect_remote();
  // Called by hand with the new connection, as the test itself drives the events. It moves the
  // parked messages into flight, so the queue empties as the in-flight count rises to two.
  release_waiting_work(*ctx_, established);
  EXPECT_EQ(state_->queued_direct_requests.count(peer), 0u);
  EXPECT_EQ(state_->direct_requests_in_flight.size(), 2u);
  std::vector<DirectAnswer> answers;
  ASSERT_TRUE(serve_until_answered({&first, &second}, answers, &received_answer));
  EXPECT_EQ(received_, (std::vector<std::string>{"m1", "m2"}));
  for (auto& answer : answers) {
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->status, "received");
  }
}

TEST_F(DirectMessages, FailedDialAnswersEveryParkedMessagePeerNotReachable) {
  const PeerId peer = test_peer(42);
  auto first = ask<DirectAnswer>();
  auto second = ask<DirectAnswer>();
  dispatch(
      SendDirectMessage{std::move(first.sender), {ma(silent_address())}, request_for("m1"), peer});
  // Sent without any candidate, which would give "no_route" if nothing were going on. Because a
  // dial to this peer is already running, the message is parked behind it instead.
  dispatch(SendDirectMessage{std::move(second.sender), {}, request_for("m2"), peer});
  ASSERT_EQ(state_->queued_direct_requests.count(peer), 2u);
  // Ends the wait for everything parked under the peer. Each asker gets its own error, including
  // the one whose message brought no candidates.
  fail_waiting_work(*ctx_, peer, std::nullopt, core::AppErrorKind::PeerNotReachable);
  for (auto* asked : {&first, &second}) {
    auto answer = asked->answer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().kind(), AppErrorKind::PeerNotReachable);
  }
}

// One command for the first two rungs of a delivery takes the route that the two commands asked
// one after the other took: the peer's open WebRTC session first (its send fails here, as the
// session has no real channel, which shows it was the route tried), else the existing
// connection, else none; the reply of the rung not taken is dropped unanswered.
TEST_F(DirectMessages, OneAskForTheFirstTwoRungsTakesTheRouteTheTwoAsksTook) {
  add_remote();
  connect_remote();
  const PeerId connected = remote_->local_peer_id();
  const PeerId absent = test_peer(42);
  // Sets just enough for the session to count as open: the answer applied and the channel flag
  // raised. There is no data channel behind it, so a send fails with a recognisable error. The map
  // key and the shared part must carry the same id.
  auto open_session = [&](const PeerId& peer) {
    const core::Uuid id = core::Uuid::random_v4();
    DataSession session;
    session.shared = std::make_shared<DataSessionShared>(id, peer);
    session.created_at = clock_.monotonic_now();
    session.role = SessionRole::Offerer;
    session.remote_answer_applied = true;
    session.shared->channel_open.store(true);
    webrtc_route(*ctx_).sessions[id] = std::move(session);
  };
  // "none" for the node's own "no_route", "connection" for a message the remote received.
  auto connection_route = [&](testing::Asked<DirectAnswer>& direct) -> std::string {
    std::vector<DirectAnswer> answers;
    // The helper runs several times in one test, so ids from earlier rounds must not count.
    received_.clear();
    if (!serve_until_answered({&direct}, answers, &received_answer))
      return "no answer";
    if (!answers[0])
      return answers[0].error().message();
    if (answers[0]->status == "no_route")
      return "none";
    // The status alone is not enough: the remote must have seen exactly one message, which rules
    // out a message sent twice.
    return received_.size() == 1 && answers[0]->status == "received" ? "connection" : "?";
  };
  auto webrtc_route_taken = [](const WebRtcDirectOutcome& outcome) {
    const auto* failed = std::get_if<WebRtcDirectOutcome::Failed>(&outcome.value);
    // Compares the exact error text, so that a failure for another reason does not pass as proof
    // that the WebRTC route was tried.
    return failed != nullptr && failed->error == "native WebRTC: data channel is not open";
  };
  auto two_asks = [&](const PeerId& peer, const std::string& id) -> std::string {
    auto over_webrtc = ask<WebRtcDirectOutcome>();
    dispatch(SendWebRtcDirect{std::move(over_webrtc.sender), {}, request_for(id), peer, true});
    auto first = over_webrtc.answer();
    if (!first)
      return "no answer";
    // Only "not attempted" allows the second command. After any other outcome, even a failure, the
    // connection is not tried, or the message could go out over both routes.
    if (!std::holds_alternative<WebRtcDirectOutcome::NotAttempted>(first->value))
      return webrtc_route_taken(*first) ? "webrtc" : "?";
    auto direct = ask<DirectAnswer>();
    dispatch(SendDirectMessageIfConnected{std::move(direct.sender), request_for(id), peer});
    return connection_route(direct);
  };
  auto one_ask = [&](const PeerId& peer, const std::string& id) -> std::string {
    auto over_webrtc = ask<WebRtcDirectOutcome>();
    auto direct = ask<DirectAnswer>();
    // Hands over both reply channels in one command. Exactly one may be answered, and that one
    // tells the caller which route was taken.
    dispatch(SendOverOpenRoute{std::move(over_webrtc.sender), std::move(direct.sender),
                               request_for(id), peer});
    auto first = over_webrtc.answer();
    if (first) {
      // An unanswered reply must show as dropped and not as still open, otherwise its asker would
      // go on waiting.
      const auto dropped = direct.answer();
      EXPECT_FALSE(dropped.has_value());
      if (dropped.has_value() || dropped.error() != core::ReplyError::SenderDropped)
        return "both answered";
      return webrtc_route_taken(*first) ? "webrtc" : "?";
    }
    // The reverse case: with no open session the WebRTC reply is dropped, and the direct reply
    // reports the connection's result or "no_route".
    EXPECT_EQ(first.error(), core::ReplyError::SenderDropped);
    return connection_route(direct);
  };
  struct Case {
    const char* name;
    bool session_open;
    bool connection;
    const char* route;
  };
  // Sessions stay open once placed, so each peer's case without one comes first.
  const Case cases[] = {
      {"no open session, no connection", false, false, "none"},
      {"no open session, a connection", false, true, "connection"},
      {"an open session, no connection", true, false, "webrtc"},
      {"an open session and a connection", true, true, "webrtc"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerId& peer = c.connection ? connected : absent;
    if (c.session_open)
      open_session(peer);
    // Both forms must give the same route for the same state. Their message ids differ, for
    // example "two-0" and "one-0", so the two sends of a round stay apart.
    EXPECT_EQ(two_asks(peer, "two-" + std::to_string(n)), c.route);
    EXPECT_EQ(one_ask(peer, "one-" + std::to_string(n)), c.route);
    ++n;
  }
  EXPECT_TRUE(state_->direct_requests_in_flight.empty());
}

class DirectMessagesLimited : public DirectMessages {
 protected:
  // The base fixture has already built its node, so this replaces it before the test body runs.
  // The new swarm needs its behaviours installed again, and the context must point to it, or
  // commands would go on using the swarm without the limit.
  DirectMessagesLimited() {
    auto config = testing::quiet_swarm_config(clock_, pool_.get());
    config.limits.max_pending_outgoing = 1;
    swarm_ = libp2p::Swarm::create(io_, keypair_.clone(), config);
    install_node_behaviours(*swarm_);
    ctx_->swarm = swarm_;
  }
};

TEST_F(DirectMessagesLimited, RefusedDialIsInternalAndBacksOffEveryCandidate) {
  // Its dial to a silent address stays pending and so occupies the single slot for the rest of the
  // test.
  auto holder = ask<DirectAnswer>();
  dispatch(SendDirectMessage{
      std::move(holder.sender), {ma(silent_address())}, request_for("m0"), test_peer(43)});
  ASSERT_TRUE(swarm_->is_dialing(test_peer(43)));
  // The one pending outbound slot is taken: the dial to the next peer is refused at once.
  const PeerId peer = test_peer(44);
  add_contact("c44", peer);
  // Names instead of loopback IP addresses, which the dialability check refuses. Both must get as
  // far as the swarm for its refusal to be what is tested.
  const std::vector<std::string> candidates{"/dns4/localhost/tcp/9", "/dns4/localhost/tcp/11"};
  auto asked = ask<DirectAnswer>();
  dispatch(SendDirectMessage{
      std::move(asked.sender), {ma(candidates[0]), ma(candidates[1])}, request_for("m1"), peer});
  auto answer = asked.answer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().kind(), AppErrorKind::Internal);
  // The refused message must leave the queue as well, or it would wait for a dial that never
  // started.
  EXPECT_EQ(state_->queued_direct_requests.count(peer), 0u);
  // Candidates of a refused dial must not be entered as addresses known for the peer.
  EXPECT_EQ(state_->peer_dial_addrs.find(peer), nullptr);
  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db.has_value());
  for (const auto& text : candidates) {
    // Blocks are looked up under the address with the peer suffix, so the suffix is added to the
    // candidates that were sent without it. Each candidate has to be blocked, not only the first.
    auto blocked =
        storage::is_route_blocked(*db, peer.to_string(), text + "/p2p/" + peer.to_string(), clock_);
    ASSERT_TRUE(blocked.has_value());
    EXPECT_TRUE(*blocked) << text;
  }
  EXPECT_FALSE(holder.answer().has_value()) << "the running dial is untouched";
}

}  // namespace
}  // namespace halvo::p2p
