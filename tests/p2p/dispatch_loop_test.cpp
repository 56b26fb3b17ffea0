// Dial-on-demand through the whole node: a run loop with the real steps (the dispatcher and the
// swarm-event handling) and a real remote node on loopback.
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "p2p/dispatch_fixture.h"
#include "p2p/node/run_loop.h"
#include "p2p/node/steps.h"
#include "records/direct_message.h"
#include "storage/db.h"
#include "storage/route_ranking.h"

namespace halvo::p2p {
namespace {

using testing::ma;
using Answer = std::expected<core::Result<core::Bytes>, core::ReplyError>;

class DispatchLoop : public testing::DispatchHarness {
 protected:
  void start_loop() {
    timers_.emplace(clock_.monotonic_now());
    boost::asio::co_spawn(swarm_->executor(),
                          run_loop(*ctx_, std::move(*receiver_), *timers_, node_steps_),
                          [this](std::exception_ptr error, LoopExit) {
                            if (error)
                              ADD_FAILURE() << "run loop threw";
                            ended_ = true;
                          });
    receiver_.reset();
  }
  void stop_loop() {
    commands_->send(Shutdown{});
    EXPECT_TRUE(run_until([this] { return ended_; }));
  }
  // Answers every request the remote received; true once `slot` has its answer.
  bool serve_until_answered(core::ReplySlot<core::Result<core::Bytes>>& slot,
                            std::optional<Answer>& answer) {
    return run_until([&] {
      while (auto event = remote_->poll_event()) {
        auto* rr = std::get_if<libp2p::RequestResponseEvent>(&*event);
        if (rr == nullptr)
          continue;
        if (auto* request = std::get_if<libp2p::RequestResponseEvent::Request>(&rr->message))
          (void)remote_->request_response().send_response(request->channel, kResponse);
      }
      if (auto taken = slot.try_take())
        answer = std::move(taken);
      return answer.has_value();
    });
  }

  const core::Bytes kResponse{0x62, 'o', 'k'};
  NodeSteps node_steps_ = NodeSteps::defaults();
  std::optional<NodeTimers> timers_;
  bool ended_ = false;
};

TEST_F(DispatchLoop, ParkedRequestIsSentWhenTheConnectionComesUpAndAnswered) {
  add_remote();
  start_loop();
  const PeerId peer = remote_->local_peer_id();
  auto [sender, slot] = core::make_reply_slot<core::Result<core::Bytes>>();
  // The candidate is a listener that never answers, so the dial stays in flight and the
  // request waits for the connection.
  commands_->send(
      SendDevicePairRequest{std::move(sender), {ma(silent_address())}, core::Bytes{0x02}, peer});
  ASSERT_TRUE(run_until([&] { return state_->queued_device_pair_requests.count(peer) == 1; }));

  // The connection comes up (a plain dial on loopback); the node's event handling sends the
  // parked request, and the remote's response reaches the asker.
  auto dialled =
      swarm_->dial(libp2p::DialOpts::to_peer(peer, {*remote_addr_}, libp2p::PeerCondition::Always));
  ASSERT_TRUE(dialled.has_value());
  std::optional<Answer> answer;
  ASSERT_TRUE(serve_until_answered(slot, answer));
  ASSERT_TRUE(answer->has_value());
  ASSERT_TRUE((*answer)->has_value()) << (*answer)->error().message();
  EXPECT_EQ(**answer, kResponse);
  EXPECT_TRUE(state_->device_pair_requests_in_flight.empty());
  stop_loop();
}

TEST_F(DispatchLoop, FailedDialAnswersTheParkedRequestPeerNotReachable) {
  start_loop();
  const PeerId peer = testing::test_peer(31);
  add_contact("c31", peer);
  auto [sender, slot] = core::make_reply_slot<core::Result<core::Bytes>>();
  // A loopback port where nothing listens, by name: the dial fails at once.
  silent_address();  // the uplink flag lets a host name through the connect policy
  commands_->send(SendChatRestoreRequest{
      std::move(sender), {ma("/dns4/localhost/tcp/9")}, core::Bytes{0x01}, peer});
  std::optional<Answer> answer;
  ASSERT_TRUE(run_until([&] {
    if (auto taken = slot.try_take())
      answer = std::move(taken);
    return answer.has_value();
  }));
  ASSERT_TRUE(answer->has_value());
  ASSERT_FALSE((*answer)->has_value());
  EXPECT_EQ((*answer)->error().kind(), core::AppErrorKind::PeerNotReachable);
  EXPECT_EQ(state_->queued_chat_restore_requests.count(peer), 0u);
  // It was the dial that failed: the route backs off in the store.
  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db.has_value());
  auto blocked = storage::is_route_blocked(*db, peer.to_string(),
                                           "/dns4/localhost/tcp/9/p2p/" + peer.to_string(), clock_);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_TRUE(*blocked);
  stop_loop();
}

// A direct message goes out through the run loop, and the peer's "received" reaches the asker
// through the node's own protocol-event handling (not through the inbound handler).
TEST_F(DispatchLoop, DirectMessageDialsThePeerAndTheAnswerReachesTheAsker) {
  add_remote();
  start_loop();
  const PeerId peer = remote_->local_peer_id();
  auto [sender, slot] = core::make_reply_slot<core::Result<DirectSendOutcome>>();
  records::DirectRequest request;
  request.protocol_version = "halvo-p2pmsg/1.3";
  request.message_envelope_version = 2;
  request.message_id = "m-loop";
  commands_->send(SendDirectMessage{std::move(sender), {ma(silent_address())}, request, peer});
  ASSERT_TRUE(run_until([&] { return state_->queued_direct_requests.count(peer) == 1; }));
  auto dialled =
      swarm_->dial(libp2p::DialOpts::to_peer(peer, {*remote_addr_}, libp2p::PeerCondition::Always));
  ASSERT_TRUE(dialled.has_value());

  std::optional<std::expected<core::Result<DirectSendOutcome>, core::ReplyError>> answer;
  ASSERT_TRUE(run_until([&] {
    while (auto event = remote_->poll_event()) {
      auto* rr = std::get_if<libp2p::RequestResponseEvent>(&*event);
      if (rr == nullptr)
        continue;
      if (auto* inbound = std::get_if<libp2p::RequestResponseEvent::Request>(&rr->message)) {
        core::Bytes bytes;
        records::DirectResponse::received("m-loop").serialize_cbor(bytes);
        (void)remote_->request_response().send_response(inbound->channel, bytes);
      }
    }
    if (auto taken = slot.try_take())
      answer = std::move(taken);
    return answer.has_value();
  }));
  ASSERT_TRUE(answer->has_value());
  ASSERT_TRUE((*answer)->has_value()) << (*answer)->error().message();
  EXPECT_EQ(***answer, (DirectSendOutcome{"received", std::nullopt, false, true}));
  EXPECT_TRUE(state_->direct_requests_in_flight.empty());
  stop_loop();
}

}  // namespace
}  // namespace halvo::p2p
