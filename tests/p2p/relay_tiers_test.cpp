// The views of a relay's live connections: best tier, closing worse ones, the summaries of
// connections and pending attempts, and the C-HTTP endpoint test of a peer's addresses.
#include "p2p/relays/relay_tiers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ma;
using testing::test_peer;
using testing::test_time;

class RelayTiersTest : public ::testing::Test {
 protected:
  // The id is the key, so connecting again under the same id replaces the earlier entry. The
  // connection's start is the current virtual time.
  void connect(libp2p::ConnectionId id, const PeerId& relay, const std::string& remote) {
    (void)state_.relays.connections.insert_or_assign(
        id, RelayConnection{relay, ma(remote), clock_.monotonic_now()});
  }

  // The clock is declared before the state because members are built in declaration order and the
  // state is constructed with it.
  core::ManualClock clock_{test_time()};
  NodeState state_{clock_, {}};
  PeerId relay_ = test_peer(41), other_ = test_peer(42);
};

TEST_F(RelayTiersTest, BestTierAndSummaryOverTheRelaysOwnConnections) {
  EXPECT_EQ(best_relay_connection_tier(state_, relay_), std::nullopt);
  EXPECT_EQ(format_addr_list(state_, relay_), "none");
  connect(1, relay_, "/ip4/203.0.113.5/tcp/4001");
  connect(2, relay_, "/ip4/203.0.113.5/udp/443/quic-v1/p2p/" + relay_.to_string());
  connect(3, relay_, "/p2p/" + relay_.to_string());  // no base: passed over
  connect(4, other_, "/ip4/203.0.113.9/tcp/443");
  // A lower number is a better tier: quic on 443 is tier 0 and beats tcp on 4001, which is tier 4.
  EXPECT_EQ(best_relay_connection_tier(state_, relay_), 0);
  // The summary follows the ids here and not the tiers, and prints bases only: the peer suffix of
  // connection 2 is cut off.
  EXPECT_EQ(format_addr_list(state_, relay_),
            "tcp#tier4:/ip4/203.0.113.5/tcp/4001 | quic#tier0:/ip4/203.0.113.5/udp/443/quic-v1");
}

TEST_F(RelayTiersTest, ClosesOnlyConnectionsOverWorseBases) {
  connect(1, relay_, "/ip4/203.0.113.5/tcp/80");
  connect(2, relay_, "/ip4/203.0.113.5/udp/443/quic-v1");
  connect(3, other_, "/ip4/203.0.113.9/tcp/80");
  std::vector<libp2p::ConnectionId> closed;
  const auto close = [&](libp2p::ConnectionId id) { closed.push_back(id); };
  // The last argument is the base to compare with. Connection 1 on port 80 is worse than tcp 443
  // and goes; connection 2 over quic is better and stays.
  EXPECT_TRUE(
      close_lower_tier_relay_connections(state_, close, relay_, ma("/ip4/203.0.113.5/tcp/443")));
  EXPECT_EQ(closed, (std::vector<libp2p::ConnectionId>{1}));
  // The callback only notes the id, so it is the function under test that removes the entry from
  // the state.
  EXPECT_FALSE(state_.relays.connections.contains(1));
  EXPECT_TRUE(state_.relays.connections.contains(3));
  // The result tells whether something was closed. The worse connection is already gone, so a
  // repeated call finds nothing.
  EXPECT_FALSE(
      close_lower_tier_relay_connections(state_, close, relay_, ma("/ip4/203.0.113.5/tcp/443")));
}

TEST_F(RelayTiersTest, PendingAttemptsSummary) {
  EXPECT_EQ(describe_pending_reservation_attempts(state_, relay_), "none");
  const Instant start = clock_.monotonic_now();
  (void)state_.relays.listeners.insert_or_assign(
      7, RelayListener{relay_, ma("/ip4/203.0.113.5/udp/443/quic-v1"), start, false});
  // The age shown is the time since the listener started: 1520 ms for listener 7, and 0 ms for
  // listener 8, which is added after this step.
  clock_.advance(1520ms);
  EXPECT_EQ(describe_pending_reservation_attempts(state_, relay_),
            "ListenerId(7)@quic#tier0:maintenance:1520ms");
  (void)state_.relays.listeners.insert_or_assign(
      8, RelayListener{relay_, ma("/ip4/203.0.113.5/tcp/4001"), clock_.monotonic_now(), true});
  (void)state_.relays.listeners.insert_or_assign(
      9, RelayListener{other_, ma("/ip4/203.0.113.5/tcp/4001"), start, true});
  // The listener's last flag picks the word: false gives maintenance, true gives fresh_connection.
  // Listener 9 has the same address as 8 but belongs to the other peer, so it is left out.
  EXPECT_EQ(describe_pending_reservation_attempts(state_, relay_),
            "ListenerId(7)@quic#tier0:maintenance:1520ms | "
            "ListenerId(8)@tcp#tier4:fresh_connection:0ms");
}

TEST_F(RelayTiersTest, ChttpEndpointNeedsTlsWebSocketOnPort443) {
  struct Case {
    std::vector<std::string> addrs;
    bool endpoint;
  };
  // Each part is needed: plain ws on 443 fails for lack of TLS, and tls/ws on 8443 fails for its
  // port. The short form wss counts like tls/ws.
  const Case cases[] = {
      {{}, false},
      {{"/ip4/203.0.113.5/tcp/443", "/ip4/203.0.113.5/udp/443/quic-v1"}, false},
      {{"/ip4/203.0.113.5/tcp/443/ws"}, false},
      {{"/ip4/203.0.113.5/tcp/8443/tls/ws"}, false},
      {{"/ip4/203.0.113.5/tcp/4001", "/ip4/203.0.113.5/tcp/443/wss"}, true},
      {{"/dns4/relay.example.org/tcp/443/tls/ws"}, true},
  };
  for (const auto& c : cases) {
    NodeState state(clock_, {});
    // The empty case leaves the peer without an entry at all, which must be answered with false as
    // well.
    if (!c.addrs.empty()) {
      auto& set = state.peer_dial_addrs.get_or_insert(
          other_, [] { return AddrSet(kMaxAddrsPerPeer); }, [](auto&&) {});
      for (const auto& a : c.addrs)
        set.insert(ma(a));
    }
    // One fitting address is enough: the list with tcp 4001 beside a wss address on 443 passes.
    EXPECT_EQ(peer_has_chttp_endpoint(state, other_), c.endpoint)
        << (c.addrs.empty() ? "" : c.addrs.back());
  }
}

}  // namespace
}  // namespace halvo::p2p
