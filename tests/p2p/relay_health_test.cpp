// Relay health on virtual time: a failing base backs off for a time that doubles per
// consecutive failure up to 30 minutes, bases of one relay back off independently, and a relay
// peer cools for 3 minutes, a new mark replacing the old.
#include "p2p/events/relay_health.h"

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ma;
using testing::test_peer;
using testing::test_time;

TEST(RelayHealth, BaseBackOffDoublesPerFailureUpToThirtyMinutes) {
  core::ManualClock clock{test_time()};
  NodeState state(clock, {});
  const PeerId relay = test_peer(31);
  const auto quic = ma("/ip4/203.0.113.5/udp/443/quic-v1");
  const std::chrono::seconds expected[] = {180s, 360s, 720s, 1440s, 1800s, 1800s, 1800s};
  for (const auto cooldown : expected) {
    mark_relay_base_unhealthy(state, relay, quic, "timeout");
    EXPECT_EQ(state.addr_backoff_deadline(relay, quic), cooldown);
    // The next failure comes after the back-off ran out: the streak still counts.
    clock.advance(cooldown);
    EXPECT_EQ(state.addr_backoff_deadline(relay, quic), std::nullopt);
  }
  EXPECT_EQ(state.relays.base_failure_streak(relay, quic), 7u);
}

TEST(RelayHealth, BasesOfOneRelayBackOffIndependently) {
  core::ManualClock clock{test_time()};
  NodeState state(clock, {});
  const PeerId relay = test_peer(31);
  const auto quic = ma("/ip4/203.0.113.5/udp/443/quic-v1");
  const auto tcp = ma("/ip4/203.0.113.5/tcp/4001");
  mark_relay_base_unhealthy(state, relay, quic, "timeout");
  mark_relay_base_unhealthy(state, relay, quic, "timeout");
  mark_relay_base_unhealthy(state, relay, tcp, "refused");
  EXPECT_EQ(state.addr_backoff_deadline(relay, quic), 360s);
  EXPECT_EQ(state.addr_backoff_deadline(relay, tcp), 180s);
  // Another host of the same transport and port is the same base.
  EXPECT_EQ(state.addr_backoff_deadline(relay, ma("/ip4/198.51.100.7/udp/443/quic-v1")), 360s);
  EXPECT_EQ(state.addr_backoff_deadline(test_peer(32), quic), std::nullopt);
  EXPECT_TRUE(state.all_addrs_backing_off(relay, {quic, tcp}));
  EXPECT_FALSE(state.all_addrs_backing_off(relay, {quic, ma("/ip4/203.0.113.5/tcp/443")}));
}

TEST(RelayHealth, PeerCooldownIsReplacedByANewMark) {
  core::ManualClock clock{test_time()};
  NodeState state(clock, {});
  const PeerId relay = test_peer(31);
  mark_relay_peer_unhealthy(state, relay, "no address");
  clock.advance(100s);
  EXPECT_EQ(state.relay_peer_cooldown_remaining(relay), 80s);
  mark_relay_peer_unhealthy(state, relay, "no address");
  EXPECT_EQ(state.relay_peer_cooldown_remaining(relay), 180s);
  clock.advance(180s);
  EXPECT_EQ(state.relay_peer_cooldown_remaining(relay), std::nullopt);
}

}  // namespace
}  // namespace halvo::p2p
