// The realtime-bridge client's test fixture: a fake bridge node on loopback, a second swarm that
// serves "/halvo/realtime-bridge/1.0.0" with answers the test scripts (or none, as a stalled
// node). The node's side runs its real commands and protocol handler on virtual time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "core/time.h"
#include "libp2p/request_response.h"
#include "p2p/bridge/bridge_recovery.h"
#include "p2p/bridge/bridge_requests.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/handlers/realtime_bridge.h"
#include "p2p/node/protocol_events.h"
#include "records/realtime_bridge.h"

namespace halvo::p2p::testing {

// Plays the bridge's part of each exchange by hand. Requests the node sends surface as events on
// the second swarm, collect() decodes them into inbox_, and answer() replies through the channel
// kept beside each one. A reply takes effect only once the node's own events are handled, so tests
// alternate between waiting, answering and settling.
struct Received {
  records::RealtimeBridgeRequest request;
  libp2p::ResponseChannel channel;
};

class RealtimeBridgeClient : public DispatchHarness {
 protected:
  RealtimeBridgeClient() {
    // Shares the node's io context and clock, so one run_until drives both ends and advancing the
    // clock moves both.
    remote_ = libp2p::Swarm::create(io_, libp2p::Keypair::generate(),
                                    quiet_swarm_config(clock_, pool_.get()));
    libp2p::RequestResponseConfig serving;
    serving.member = "bridge_host";
    serving.protocols = {std::string(records::kRealtimeBridgeProtocol)};
    serving.request_limit = 10 << 20;
    serving.response_limit = 1 << 20;
    behaviour_ = remote_->request_response().add(serving);
    EXPECT_TRUE(remote_->listen_on(ma("/ip4/127.0.0.1/tcp/0")).has_value());
    // Port 0 lets the system pick the port, so the address is known only once the listener reports
    // it; at(0) below would throw on an empty list.
    EXPECT_TRUE(run_until([&] { return !remote_->listen_addresses().empty(); }));
    remote_addr_ = remote_->listen_addresses().at(0).with_peer_id(remote_->local_peer_id());
    bridge_ = remote_->local_peer_id();
    state_->helpers.add_bootstrap_peer(bridge_);
    state_->bridge.nodes.insert(bridge_);
    (void)connect_remote();
    profile_->is_unlocked = true;
  }

  // Collects the requests the fake bridge received, unanswered.
  void collect() {
    for (auto& event : take_remote_events()) {
      auto* rr = std::get_if<libp2p::RequestResponseEvent>(&event);
      if (rr == nullptr)
        continue;
      if (auto* request = std::get_if<libp2p::RequestResponseEvent::Request>(&rr->message)) {
        auto decoded = records::RealtimeBridgeRequest::from_cbor(request->request);
        // A request that does not decode fails the test and leaves collect() at once, with the
        // rest of this batch unread.
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        inbox_.push_back({std::move(*decoded), request->channel});
      }
      if (auto* response = std::get_if<libp2p::RequestResponseEvent::Response>(&rr->message))
        answers_.push_back(records::RealtimeBridgeResponse::from_cbor(response->response).value());
    }
  }
  // Waits until the bridge has received `count` requests in all.
  bool wait_for_requests(std::size_t count) {
    // The count is cumulative: with one request already collected, waiting for 2 needs one more.
    // Node events are handled on each poll because a follow-up, such as the drain after a
    // registration, is sent only once the previous answer is processed.
    return run_until([&] {
      collect();
      handle_events();
      return inbox_.size() >= count;
    });
  }
  void answer(std::size_t index, const records::RealtimeBridgeResponse& response) {
    EXPECT_TRUE(
        remote_->request_response().send_response(inbox_.at(index).channel, response.to_cbor()));
  }
  // Lets the answers reach the node and be handled.
  void settle() {
    // A fixed number of rounds, not a condition, so a test can also show that no further request
    // arrives.
    for (int i = 0; i < 20; ++i) {
      pump();
      collect();
      handle_events();
    }
  }

  template <class T>
  const T* request_as(std::size_t index) const {
    // Null when the request is of another kind. The pointer leads into inbox_, which may
    // reallocate when collect() adds a request, so copy what is needed after the next wait.
    return std::get_if<T>(&inbox_.at(index).request.value);
  }

  void make_registered(std::chrono::seconds left = std::chrono::seconds(80)) {
    // Skips the registration exchange. The expiry is on virtual time: a test that advances the
    // clock beyond 80 s has to pass a longer one.
    state_->bridge.registrations[bridge_] =
        BridgeRegistration{"reg-1", clock_.wall_now() + left, true};
  }

  SendViaRealtimeBridge bridge_send(core::ReplySender<BridgeSendOutcome> reply,
                                    std::string message_id = "m-1") {
    records::DirectRequest request;
    request.protocol_version = "halvo-p2pmsg/1.3";
    request.message_id = std::move(message_id);
    request.envelope_json = "{}";
    return SendViaRealtimeBridge{std::move(reply), std::move(request), target_.peer_id()};
  }

  // The target's signed answer to a submitted frame, as the bridge carries it back.
  records::BridgeEnvelope target_answer(const records::BridgeEnvelope& submitted,
                                        const std::string& message_id) {
    // Two things tie the answer to its submission: reply_to names the frame, the payload names the
    // message. For a frame sent as "m-1", an answer built with "m-2" is correctly signed yet still
    // refused.
    records::BridgeEnvelopeParams params;
    params.payload_kind = records::BridgePayloadKind::DirectResponse;
    records::DirectResponse::received(message_id).serialize_cbor(params.payload);
    params.recipient_peer_id = keypair_.peer_id().to_string();
    params.reply_to = submitted.frame_id;
    return records::build_bridge_envelope(target_.ed25519(), params, clock_.wall_now()).value();
  }

  // A frame for this node from `from`.
  records::BridgeEnvelope frame_from(const libp2p::Keypair& from, records::BridgePayloadKind kind,
                                     core::Bytes payload = {0xA0}) {
    records::BridgeEnvelopeParams params;
    params.payload_kind = kind;
    params.payload = std::move(payload);
    params.recipient_peer_id = keypair_.peer_id().to_string();
    return records::build_bridge_envelope(from.ed25519(), params, clock_.wall_now()).value();
  }

  records::RealtimeBridgeResponse deliver(const records::BridgeEnvelope& frame) {
    // Filled by the handler, called directly without the protocol; value() throws if the task has
    // not finished.
    std::optional<records::RealtimeBridgeResponse> out;
    run_task([&]() -> Task<void> {
      auto delivering = deliver_bridge_message(*ctx_, bridge_, frame);
      out = co_await std::move(delivering);
    });
    return out.value();
  }

  std::size_t behaviour_ = 0;
  PeerId bridge_ = test_peer(0);
  // Only a key, with no swarm behind it: the fake bridge carries the answers signed with it.
  libp2p::Keypair target_ = libp2p::Keypair::generate();
  std::vector<Received> inbox_;
  // Replies to requests the fake bridge itself sent, not those given through answer().
  std::vector<records::RealtimeBridgeResponse> answers_;
};

}  // namespace halvo::p2p::testing
