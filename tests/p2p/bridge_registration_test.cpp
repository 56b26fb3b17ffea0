// The lifetime of this node's realtime-bridge registrations and their upkeep, against a fake
// bridge node on loopback (realtime_bridge_fixture.h) on virtual time: which live registration
// recovery keeps up, when background-idle pacing holds a new registration back, and what a lost
// connection to a bridge node keeps and forgets. A registration lives until it expires or is
// withdrawn: frames the bridge delivers on the next connection are served.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/captured_log.h"
#include "p2p/events/connection_events.h"
#include "p2p/events/identify_events.h"
#include "p2p/realtime_bridge_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using records::RealtimeBridgeRequest;
using records::RealtimeBridgeResponse;
using testing::ma;
using testing::test_peer;
using E = libp2p::RequestResponseEvent;

class BridgeLifetime : public testing::RealtimeBridgeClient {
 protected:
  // A bridge node that the node could reach over C-HTTP (its addresses name a C-HTTP endpoint).
  void reachable_over_chttp(const PeerId& bridge) {
    (void)state_->peer_dial_addrs.insert_or_assign(bridge, AddrSet(kMaxAddrsPerPeer));
    state_->peer_dial_addrs.find(bridge)->insert(ma("/ip4/192.0.2.7/tcp/443/wss"));
  }

  // RecoverBridge commands the node posted to itself since the last call.
  std::size_t recover_commands() {
    std::size_t n = 0;
    for (auto got = receiver_->try_recv(); got; got = receiver_->try_recv())
      n += std::holds_alternative<RecoverBridge>(*got) ? 1 : 0;
    return n;
  }

  bool registration_pending() const {
    return std::ranges::any_of(state_->bridge.pending_registrations,
                               [&](const auto& entry) { return entry.second.bridge == bridge_; });
  }

  void connection_closed(std::size_t remaining) {
    const libp2p::ConnectionClosed event{
        bridge_, 4242,
        libp2p::ConnectedPoint{libp2p::ConnectedPoint::Role::Dialer, *remote_addr_, {}}, remaining,
        std::nullopt};
    run_task([this, event] { return on_connection_closed(*ctx_, event); });
  }

  // Closes the node's connections to the fake bridge for real and hands the closing to the
  // node's connection handling.
  void lose_connection() {
    ASSERT_TRUE(swarm_->disconnect_peer_id(bridge_));
    ASSERT_TRUE(run_until([&] { return !swarm_->is_connected(bridge_); }));
    bool closed = false;
    ASSERT_TRUE(run_until([&] {
      for (auto& event : take_events()) {
        if (auto* c = std::get_if<libp2p::ConnectionClosed>(&event)) {
          run_task([this, e = *c] { return on_connection_closed(*ctx_, e); });
          closed = closed || c->num_established == 0;
        }
      }
      return closed;
    }));
    (void)take_remote_events();
  }

  // The fake bridge's identify answer on a connection: it serves the bridge protocol.
  void bridge_identifies() {
    libp2p::IdentifyInfo info;
    info.protocol_version = "/halvo/helper/1.0";
    info.agent_version = "test/1";
    info.protocols = {std::string(records::kRealtimeBridgeProtocol)};
    const libp2p::IdentifyEvent event{bridge_, 1, libp2p::IdentifyEvent::Received{info}};
    run_task([this, event] { return on_identify_event(*ctx_, event); });
  }

  // The fake bridge delivers `frame` to the node over the protocol; the node's answer.
  std::optional<RealtimeBridgeResponse> bridge_delivers(const records::BridgeEnvelope& frame) {
    const std::size_t before = answers_.size();
    EXPECT_TRUE(run_until([&] { return remote_->is_connected(keypair_.peer_id()); }));
    (void)remote_->request_response().send_request(
        behaviour_, keypair_.peer_id(),
        RealtimeBridgeRequest{records::BridgeDeliver{frame}}.to_cbor());
    if (!run_until([&] {
          collect();
          handle_events();
          return answers_.size() > before;
        }))
      return std::nullopt;
    return answers_.at(before);
  }
};

bool served(const std::optional<RealtimeBridgeResponse>& answer) {
  return answer && std::holds_alternative<records::BridgeApplication>(answer->value);
}

// The live bridge whose registration recovery keeps up is the one that lasts longest; the
// peer-id text order only breaks ties. Registrations that are not active, have run out or sit
// at a node that cannot be reached do not count.
TEST_F(BridgeLifetime, LiveBridgeIsTheOneWhoseRegistrationLastsLongest) {
  std::vector<PeerId> peers = {test_peer(31), test_peer(32), test_peer(33)};
  std::ranges::sort(peers,
                    [](const PeerId& a, const PeerId& b) { return a.to_string() < b.to_string(); });
  struct Held {
    std::size_t peer;  // index in peer-id text order
    std::chrono::seconds left;
    bool active = true;
    bool reachable = true;
  };
  struct Case {
    const char* what;
    std::vector<Held> held;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"the later expiry beats the first in text order", {{0, 40s}, {2, 80s}}, 2},
      {"equal expiries: the first in text order", {{2, 80s}, {1, 80s}}, 1},
      {"an unconfirmed registration does not count", {{0, 40s}, {2, 85s, false}}, 0},
      {"an unreachable bridge node is not picked", {{0, 40s}, {2, 85s, true, false}}, 0},
      {"run out", {{0, -1s}, {1, 0s}}, std::nullopt},
      {"nothing held", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state_->bridge.registrations.clear();
    state_->peer_dial_addrs.clear();
    for (const auto& h : c.held) {
      state_->bridge.registrations[peers[h.peer]] =
          BridgeRegistration{"reg", clock_.wall_now() + h.left, h.active};
      if (h.reachable)
        reachable_over_chttp(peers[h.peer]);
    }
    const auto picked = pick_live_bridge_node(*ctx_);
    if (c.expected) {
      ASSERT_TRUE(picked.has_value());
      EXPECT_EQ(*picked, peers[*c.expected]);
    } else {
      EXPECT_FALSE(picked.has_value());
    }
  }
}

// Without a live registration, a node idle in the background registers only within the first
// 30 s of an idle round (the round's time counts on both clocks); a live registration is kept
// up whatever the pacing.
TEST_F(BridgeLifetime, NewRegistrationsFollowBackgroundIdlePacing) {
  struct Case {
    const char* what;
    bool backgrounded;
    std::optional<std::chrono::seconds> into_round;  // none: no idle round started
    std::optional<std::chrono::seconds> live_left;   // a live registration with this much left
    bool registers;
  };
  const Case cases[] = {
      {"in the foreground", false, std::nullopt, std::nullopt, true},
      {"idle, no round started", true, std::nullopt, std::nullopt, false},
      {"idle, 20 s into the round", true, 20s, std::nullopt, true},
      {"idle, 30 s into the round", true, 30s, std::nullopt, false},
      {"idle, a live registration to renew", true, std::nullopt, 45s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CapturedLog log;
    state_->bridge.registrations.clear();
    state_->bridge.pending_registrations.clear();
    state_->backgrounded = c.backgrounded;
    state_->reset_idle_round();
    if (c.into_round) {
      ASSERT_TRUE(state_->idle_timer_elapsed());  // opens a round now
      clock_.advance(*c.into_round);
    }
    if (c.live_left)
      make_registered(*c.live_left);
    run_task([this] { return recover_realtime_bridge(*ctx_); });
    EXPECT_EQ(registration_pending(), c.registers);
    const bool deferral_logged =
        !log.line_with("realtime bridge recovery deferred by background idle pacing").empty();
    EXPECT_EQ(deferral_logged, !c.registers);
  }
  state_->backgrounded = false;
}

// The last connection to a bridge node closes: a live registration is kept (the bridge keeps it
// until it expires), with the node among the bridge nodes, and a recovery is asked for; every
// other case forgets the node's bridge state entirely and asks for nothing. A node still
// reachable over C-HTTP, or with another connection open, keeps everything. Requests that went
// over the closed connection are forgotten in every case without another road.
TEST_F(BridgeLifetime, LostConnectionKeepsOnlyALiveRegistration) {
  struct Case {
    const char* what;
    std::optional<std::chrono::seconds> left;  // none: no registration
    bool active;
    bool chttp_known;
    std::size_t remaining;
    bool keeps_registration;
    bool keeps_requests;
    bool recovers;
  };
  const Case cases[] = {
      {"a live registration", 80s, true, false, 0, true, false, true},
      {"a registration that ran out", -1s, true, false, 0, false, false, false},
      {"a registration not yet answered", 90s, false, false, 0, false, false, false},
      {"no registration", std::nullopt, false, false, 0, false, false, false},
      {"a node reachable over C-HTTP", 80s, true, true, 0, true, true, false},
      {"another connection still open", 80s, true, false, 1, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& tables = state_->bridge;
    tables.nodes.insert(bridge_);
    tables.registrations.clear();
    tables.peer_addrs.clear();
    tables.awaiting_reconnect.clear();
    if (c.left)
      tables.registrations[bridge_] =
          BridgeRegistration{"reg-1", clock_.wall_now() + *c.left, c.active};
    if (c.chttp_known) {
      (void)tables.peer_addrs.insert_or_assign(bridge_, AddrSet(kMaxAddrsPerPeer));
      tables.peer_addrs.find(bridge_)->insert(ma("/ip4/192.0.2.7/tcp/443/wss"));
    }
    tables.pending_registrations.insert_or_assign(
        777, PendingBridgeRegistration{"reg-2", bridge_, clock_.wall_now() + 90s});
    tables.drain_requests.insert_or_assign(778, bridge_);
    tables.drains_in_flight.insert(bridge_);
    tables.registration_retry_at.insert_or_assign(bridge_, clock_.monotonic_now() + 5s);
    (void)recover_commands();

    connection_closed(c.remaining);

    EXPECT_EQ(tables.nodes.contains(bridge_), c.keeps_registration);
    EXPECT_EQ(tables.registrations.contains(bridge_), c.keeps_registration);
    EXPECT_EQ(tables.pending_registrations.contains(777), c.keeps_requests);
    EXPECT_EQ(tables.drain_requests.contains(778), c.keeps_requests);
    EXPECT_EQ(tables.drains_in_flight.contains(bridge_), c.keeps_requests);
    EXPECT_EQ(tables.registration_retry_at.contains(bridge_), c.keeps_requests);
    EXPECT_EQ(tables.awaiting_reconnect.contains(bridge_), c.recovers);
    EXPECT_EQ(recover_commands(), c.recovers ? 1U : 0U);
    tables.pending_registrations.clear();
    tables.drain_requests.clear();
    tables.drains_in_flight.clear();
  }
}

// The connection to the bridge is cut and comes back within the registration's life: the frame
// the bridge delivers on the new connection is served (it was refused as security_rejected
// while the node forgot its registration on the cut), the node registers again as soon as the
// bridge identifies, and the new registration drains what the bridge held meanwhile.
TEST_F(BridgeLifetime, FramesOnTheNextConnectionAreServedAndTheNodeRegistersAgain) {
  run_task([this] { return recover_realtime_bridge(*ctx_); });
  ASSERT_TRUE(wait_for_requests(1));
  // Copies: the requests' list grows as more arrive, which moves what a pointer into it named.
  const auto* first_request = request_as<records::BridgeRegister>(0);
  ASSERT_NE(first_request, nullptr);
  const records::BridgeRegister first = *first_request;
  answer(0, {records::BridgeRegistered{first.expires_at}});
  ASSERT_TRUE(wait_for_requests(2));  // its drain
  answer(1, {records::BridgeDrained{}});
  settle();
  ASSERT_TRUE(has_bridge_route(*ctx_, bridge_));

  lose_connection();
  EXPECT_FALSE(has_bridge_route(*ctx_, bridge_));  // no road out while disconnected
  EXPECT_EQ(recover_commands(), 1U);
  clock_.advance(20s);

  (void)connect_remote();
  const libp2p::Keypair contact = libp2p::Keypair::generate();
  EXPECT_TRUE(
      served(bridge_delivers(frame_from(contact, records::BridgePayloadKind::DirectRequest))));

  const std::size_t before = inbox_.size();
  bridge_identifies();
  ASSERT_TRUE(wait_for_requests(before + 1));
  const auto* again_request = request_as<records::BridgeRegister>(before);
  ASSERT_NE(again_request, nullptr);
  const records::BridgeRegister again = *again_request;
  EXPECT_NE(again.registration_id, first.registration_id);
  EXPECT_TRUE(state_->bridge.awaiting_reconnect.empty());
  answer(before, {records::BridgeRegistered{again.expires_at}});
  ASSERT_TRUE(wait_for_requests(before + 2));
  EXPECT_NE(request_as<records::BridgeDrain>(before + 1), nullptr);
  answer(before + 1, {records::BridgeDrained{}});
  settle();
  EXPECT_EQ(state_->bridge.registrations.at(bridge_).registration_id, again.registration_id);
}

// A bridge node that does not come back before the kept registration runs out is forgotten by
// the next recovery, as if its connection had closed without a live registration.
TEST_F(BridgeLifetime, KeptRegistrationThatRunsOutIsForgotten) {
  make_registered(80s);
  lose_connection();
  ASSERT_TRUE(state_->bridge.registrations.contains(bridge_));
  run_task([this] { return recover_realtime_bridge(*ctx_); });
  EXPECT_TRUE(state_->bridge.nodes.contains(bridge_));  // still live: kept
  clock_.advance(81s);
  run_task([this] { return recover_realtime_bridge(*ctx_); });
  EXPECT_FALSE(state_->bridge.nodes.contains(bridge_));
  EXPECT_FALSE(state_->bridge.registrations.contains(bridge_));
  EXPECT_TRUE(state_->bridge.awaiting_reconnect.empty());
}

// A lock withdraws what it can and forgets every registration: a node kept only for the
// registration it held while disconnected goes with it.
TEST_F(BridgeLifetime, LockForgetsAKeptRegistrationWithItsNode) {
  make_registered(80s);
  lose_connection();
  ASSERT_TRUE(state_->bridge.nodes.contains(bridge_));
  dispatch(WithdrawBridgeRegistrations{});
  EXPECT_FALSE(state_->bridge.nodes.contains(bridge_));
  EXPECT_TRUE(state_->bridge.registrations.empty());
  EXPECT_TRUE(state_->bridge.awaiting_reconnect.empty());
}

// The 30-second upkeep starts a fresh run of follow-up drains: a count left over by a run that
// ended early (its drain failed) does not cut the next run short.
TEST_F(BridgeLifetime, UpkeepDrainStartsItsFollowUpsAfresh) {
  make_registered(3600s);
  state_->bridge.drain_follow_ups[bridge_] = kBridgeMaxFollowUps;
  const libp2p::Keypair sender = libp2p::Keypair::generate();
  records::BridgeDrained full;
  for (std::size_t i = 0; i < kBridgeFullBatch; ++i)
    full.frames.push_back(frame_from(sender, records::BridgePayloadKind::ReadReceiptResponse));
  run_task([this] { return recover_realtime_bridge(*ctx_); });
  ASSERT_TRUE(wait_for_requests(1));
  ASSERT_NE(request_as<records::BridgeDrain>(0), nullptr);
  answer(0, {full});
  ASSERT_TRUE(wait_for_requests(2));  // the follow-up
  EXPECT_NE(request_as<records::BridgeDrain>(1), nullptr);
  EXPECT_EQ(state_->bridge.drain_follow_ups.at(bridge_), 1);
  answer(1, {records::BridgeDrained{}});
  settle();
}

}  // namespace
}  // namespace halvo::p2p
