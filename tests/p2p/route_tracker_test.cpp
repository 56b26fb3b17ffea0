// Connection classification, the current route of a peer across opens and closes, and the
// transport names.
#include "p2p/base/route_tracker.h"

#include <gtest/gtest.h>

#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ma;
using testing::test_peer;
using testing::test_time;

// A clock that moves forward one millisecond at every reading, as a real one does.
class TickingClock final : public core::Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point{} + tick();
  }
  std::chrono::system_clock::time_point wall_now() const override { return test_time() + tick(); }

 private:
  std::chrono::milliseconds tick() const { return std::chrono::milliseconds(++ticks_); }
  mutable std::int64_t ticks_ = 0;
};

TEST(RouteClassification, KindsAndScopes) {
  const auto r = test_peer(9).to_string();
  struct Case {
    std::string addr;
    RouteKind kind;
    RouteScope scope;
    bool relayed;
  };
  const Case cases[] = {
      {"/ip4/192.168.1.5/udp/4001/quic-v1", RouteKind::DirectLanQuic, RouteScope::Lan, false},
      {"/ip4/192.168.1.5/tcp/4001", RouteKind::DirectLanTcp, RouteScope::Lan, false},
      {"/ip4/203.0.113.5/udp/4001/quic-v1", RouteKind::DirectQuic, RouteScope::Internet, false},
      {"/ip4/203.0.113.5/tcp/4001", RouteKind::DirectTcp, RouteScope::Internet, false},
      {"/ip4/203.0.113.5/tcp/443/tls/ws", RouteKind::DirectWss, RouteScope::Internet, false},
      {"/dns4/x.example/tcp/443/tls/sni/x.example/ws", RouteKind::DirectWss, RouteScope::Internet,
       false},
      {"/ip4/10.0.0.5/tcp/443/wss", RouteKind::DirectWss, RouteScope::Lan, false},
      {"/ip4/203.0.113.5/tcp/443/ws", RouteKind::DirectTcp, RouteScope::Internet, false},
      {"/ip4/203.0.113.5/udp/9", RouteKind::Unknown, RouteScope::Internet, false},
      {"/p2p/" + r, RouteKind::Unknown, RouteScope::Unknown, false},
      {"/ip4/203.0.113.5/udp/1/quic-v1/p2p/" + r + "/p2p-circuit", RouteKind::QuicRelay,
       RouteScope::Internet, true},
      {"/ip4/203.0.113.5/tcp/443/tls/ws/p2p/" + r + "/p2p-circuit", RouteKind::WssRelay,
       RouteScope::Internet, true},
      {"/ip4/203.0.113.5/tcp/443/ws/p2p/" + r + "/p2p-circuit", RouteKind::Relay,
       RouteScope::Internet, true},
      {"/ip4/192.168.1.9/tcp/1/p2p/" + r + "/p2p-circuit", RouteKind::Relay, RouteScope::Lan, true},
      {"/p2p/" + r + "/p2p-circuit", RouteKind::Relay, RouteScope::Unknown, true},
  };
  core::ManualClock clock{test_time()};
  for (const auto& c : cases) {
    const auto route = classify_connection_route(ma(c.addr), clock);
    EXPECT_EQ(route.kind, c.kind) << c.addr;
    EXPECT_EQ(route.scope, c.scope) << c.addr;
    EXPECT_EQ(route.relayed, c.relayed) << c.addr;
    EXPECT_EQ(route.since, "2026-03-01T10:00:00+00:00");
  }
}

TEST(TransportKindNames, ExactNamesOnly) {
  EXPECT_EQ(transport_kind_from_name("relay_wss"), TransportKind::RelayWss);
  EXPECT_EQ(transport_kind_from_name("web_rtc"), TransportKind::WebRtc);
  EXPECT_EQ(transport_kind_from_name("transit"), TransportKind::Transit);
  EXPECT_EQ(transport_kind_from_name("Relay"), std::nullopt);
  EXPECT_EQ(transport_kind_from_name(""), std::nullopt);
  for (int i = 0; i <= 10; ++i) {
    const auto kind = static_cast<TransportKind>(i);
    EXPECT_EQ(transport_kind_from_name(transport_kind_name(kind)), kind);
  }
  EXPECT_EQ(route_kind_text(RouteKind::DirectLanQuic), "direct_lan_quic");
  EXPECT_EQ(route_scope_text(RouteScope::Internet), "internet");
}

class RouteTrackerTest : public ::testing::Test {
 protected:
  TickingClock clock_;
  PeerRouteTracker tracker_{clock_};
  PeerId peer_ = test_peer(1);
  std::string relay_ = test_peer(2).to_string();
};

TEST_F(RouteTrackerTest, BestConnectionIsCurrentAndClosingFallsBack) {
  const auto opened_lan =
      tracker_.connection_opened(1, peer_, ma("/ip4/192.168.1.5/udp/1/quic-v1"));
  ASSERT_TRUE(opened_lan);
  EXPECT_EQ(opened_lan->first.kind, RouteKind::None);
  EXPECT_EQ(opened_lan->second.kind, RouteKind::DirectLanQuic);

  // A worse connection does not change the current route.
  EXPECT_FALSE(tracker_.connection_opened(
      2, peer_, ma("/ip4/203.0.113.5/tcp/1/p2p/" + relay_ + "/p2p-circuit")));
  EXPECT_EQ(tracker_.current_route(peer_)->kind, RouteKind::DirectLanQuic);

  const auto closed = tracker_.connection_closed(1, peer_, true);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first.kind, RouteKind::DirectLanQuic);
  EXPECT_EQ(closed->second.kind, RouteKind::Relay);
  EXPECT_TRUE(closed->second.relayed);

  const auto gone = tracker_.connection_closed(2, peer_, false);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->second.kind, RouteKind::None);
  EXPECT_EQ(tracker_.current_route(peer_), std::nullopt);
  EXPECT_EQ(tracker_.last_real_route(peer_)->kind, RouteKind::Relay);  // the last one held
  EXPECT_EQ(tracker_.tracked_connections(), 0U);
}

TEST_F(RouteTrackerTest, EqualKindsPreferTheLaterClassification) {
  (void)tracker_.connection_opened(1, peer_, ma("/ip4/203.0.113.5/tcp/1"));
  const auto change = tracker_.connection_opened(2, peer_, ma("/ip4/203.0.113.6/tcp/1"));
  ASSERT_TRUE(change);  // same kind, later since
  EXPECT_LT(change->first.since, change->second.since);
}

TEST_F(RouteTrackerTest, LastCloseWithoutCurrentRouteStillReportsAChange) {
  const auto change = tracker_.connection_closed(7, peer_, false);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->first.kind, RouteKind::None);
  EXPECT_EQ(change->second.kind, RouteKind::None);
  EXPECT_NE(change->first.since, change->second.since);
}

TEST_F(RouteTrackerTest, ReusedConnectionIdMovesToTheNewPeer) {
  const auto other = test_peer(3);
  (void)tracker_.connection_opened(1, peer_, ma("/ip4/203.0.113.5/tcp/1"));
  (void)tracker_.connection_opened(1, other, ma("/ip4/192.168.0.2/tcp/1"));
  EXPECT_EQ(tracker_.current_route(peer_), std::nullopt);
  EXPECT_EQ(tracker_.current_route(other)->kind, RouteKind::DirectLanTcp);
  EXPECT_EQ(tracker_.tracked_connections(), 1U);
}

TEST_F(RouteTrackerTest, MissedClosesDoNotLinger) {
  (void)tracker_.connection_opened(1, peer_, ma("/ip4/203.0.113.5/tcp/1"));
  (void)tracker_.connection_opened(2, peer_, ma("/ip4/203.0.113.6/tcp/1"));
  // The swarm reports the close of 2 as the last connection: 1's close was never seen.
  (void)tracker_.connection_closed(2, peer_, false);
  EXPECT_EQ(tracker_.tracked_connections(), 0U);
  EXPECT_EQ(tracker_.current_route(peer_), std::nullopt);
}

TEST_F(RouteTrackerTest, LastRealRoutesAreBounded) {
  for (int i = 0; i < static_cast<int>(kMaxLastRealRoutes) + 1; ++i) {
    const auto stranger = test_peer(1000 + i);
    (void)tracker_.connection_opened(static_cast<ConnectionId>(i), stranger,
                                     ma("/ip4/203.0.113.5/tcp/1"));
    (void)tracker_.connection_closed(static_cast<ConnectionId>(i), stranger, false);
  }
  EXPECT_EQ(tracker_.last_real_route(test_peer(1000)), std::nullopt);  // the oldest went
  EXPECT_TRUE(tracker_.last_real_route(test_peer(1000 + static_cast<int>(kMaxLastRealRoutes))));
  EXPECT_TRUE(tracker_.last_real_route(test_peer(1001)));
}

// A rewritten entry counts as the newest: the next stranger pushes out the oldest one instead,
// and the rewritten entry answers with every field of its newest route.
TEST_F(RouteTrackerTest, RewrittenLastRealRouteIsKeptOverOlderOnes) {
  auto visit = [this](ConnectionId id, int peer, const std::string& address) {
    (void)tracker_.connection_opened(id, test_peer(peer), ma(address));
    (void)tracker_.connection_closed(id, test_peer(peer), false);
  };
  for (int i = 0; i < static_cast<int>(kMaxLastRealRoutes); ++i)
    visit(static_cast<ConnectionId>(i), 1000 + i, "/ip4/203.0.113.5/tcp/1");
  visit(9000, 1000, "/ip4/203.0.113.5/tcp/1/p2p/" + relay_ + "/p2p-circuit");
  visit(9001, 99999, "/ip4/203.0.113.5/tcp/1");

  EXPECT_EQ(tracker_.last_real_route(test_peer(1001)), std::nullopt);
  const auto kept = tracker_.last_real_route(test_peer(1000));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind, RouteKind::Relay);
  EXPECT_TRUE(kept->relayed);
  EXPECT_EQ(kept->scope, RouteScope::Internet);
  EXPECT_FALSE(kept->since.empty());
  EXPECT_TRUE(tracker_.last_real_route(test_peer(99999)));
}

}  // namespace
}  // namespace halvo::p2p
