// Relay reservation upkeep over stand-in swarm operations on virtual time: the attempt budget,
// the candidate order and filters, base dials under their 20 s lease, listens on connected
// bases, reservations on fresh connections, and refused circuit routes leaving cached presence.
#include "p2p/relays/relay_reservations.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_fixture.h"
#include "p2p/events/relay_health.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ma;
using testing::test_peer;
using testing::test_time;

class RelayReservationsTest : public ::testing::Test {
 protected:
  RelayReservationsTest() {
    ops_.dial =
        [this](libp2p::DialOpts opts) -> std::expected<libp2p::ConnectionId, libp2p::DialError> {
      dials_.push_back(opts.addresses.at(0).to_string());
      return dials_.size();
    };
    ops_.listen = [this](const Multiaddr& addr) -> address::Expected<libp2p::ListenerId> {
      listens_.push_back(addr.to_string());
      if (listen_error_)
        return address::fail(address::ErrorKind::Io, *listen_error_);
      return 100 + listens_.size();
    };
    ops_.close = [this](libp2p::ConnectionId id) { closed_.push_back(id); };
  }

  void connect(libp2p::ConnectionId id, const PeerId& relay, const std::string& remote) {
    (void)state_.relays.connections.insert_or_assign(
        id, RelayConnection{relay, ma(remote), clock_.monotonic_now()});
  }
  void identified(const PeerId& relay, const std::vector<std::string>& bases) {
    state_.relays.handles.insert(relay);
    (void)state_.relays.base_addrs.insert_or_assign(relay, testing::mas(bases));
  }
  void set_record(const PeerId& relay, ReservationStatus status, std::chrono::seconds renew_in) {
    auto& record = state_.relays.reservations.get_or_insert(relay);
    record.status = status;
    record.renew_at = clock_.wall_now() + renew_in;
  }
  std::size_t round(bool force = false, bool idle = false) {
    return run_relay_reservation_round(state_, ops_, stored_, force, idle);
  }
  std::string circuit(const std::string& base, const PeerId& relay) {
    return base + "/p2p/" + relay.to_string() + "/p2p-circuit";
  }

  core::ManualClock clock_{test_time()};
  NodeState state_{clock_, {}};
  RelaySwarmOps ops_;
  std::vector<BootstrapDialTarget> stored_;
  std::vector<std::string> dials_, listens_;
  std::vector<libp2p::ConnectionId> closed_;
  std::optional<std::string> listen_error_;
  PeerId r1_ = test_peer(21), r2_ = test_peer(22), r3_ = test_peer(23), r4_ = test_peer(24);
  const std::string tcp443_ = "/ip4/203.0.113.5/tcp/443";
  const std::string tcp4001_ = "/ip4/203.0.113.5/tcp/4001";
  const std::string quic443_ = "/ip4/203.0.113.5/udp/443/quic-v1";
};

TEST(RelayAttemptBudget, ByLiveCountForceAndIdlePacing) {
  struct Case {
    std::size_t live;
    bool force, idle;
    std::size_t budget;
  };
  const Case cases[] = {
      {0, false, false, 3}, {1, false, false, 2}, {1, false, true, 1}, {2, false, true, 1},
      {3, false, true, 0},  {3, true, false, 0},  {4, true, false, 0}, {1, true, true, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_attempt_budget(c.live, c.force, c.idle), c.budget)
        << c.live << " " << c.force << " " << c.idle;
  }
}

TEST_F(RelayReservationsTest, LiveReservationsStopTheRound) {
  identified(r4_, {tcp443_});
  connect(1, r4_, tcp443_);
  struct Case {
    std::vector<ReservationStatus> held;
    bool force;
    std::size_t attempts;
  };
  const Case cases[] = {
      {{ReservationStatus::Active, ReservationStatus::Active, ReservationStatus::Pending},
       false,
       0},
      {{ReservationStatus::Active, ReservationStatus::Active, ReservationStatus::Pending}, true, 0},
      {{ReservationStatus::Active, ReservationStatus::Failed, ReservationStatus::Expired},
       false,
       1},
  };
  for (const auto& c : cases) {
    state_.relays.reservations.clear();
    state_.relays.listeners.clear();
    const PeerId held[] = {r1_, r2_, r3_};
    for (std::size_t i = 0; i < c.held.size(); ++i)
      set_record(held[i], c.held[i], 60s);
    EXPECT_EQ(round(c.force), c.attempts);
  }
}

TEST_F(RelayReservationsTest, CandidatesByOriginTierAndTextWithoutUnhealthyOnes) {
  identified(r1_, {tcp4001_, quic443_});
  connect(5, r2_, tcp443_ + "/p2p/" + r2_.to_string());
  connect(6, r1_, quic443_);  // repeats an identified base: kept once
  stored_ = {{r3_, ma(tcp4001_)}, {r3_, ma(tcp443_)}, {r4_, ma(tcp443_)}};
  mark_relay_peer_unhealthy(state_, r4_, "unreachable");
  mark_relay_base_unhealthy(state_, r3_, ma(tcp4001_), "timeout");

  const auto candidates = collect_relay_candidates(state_, stored_);
  const auto name = [&](const PeerId& relay) {
    return relay == r1_ ? "r1" : relay == r2_ ? "r2" : "r3";
  };
  std::vector<std::string> got;
  for (const auto& c : candidates)
    got.push_back(std::to_string(static_cast<int>(c.origin)) + " " + name(c.relay) + " " +
                  c.base.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"0 r1 " + quic443_, "0 r1 " + tcp4001_,
                                           "1 r2 " + tcp443_, "2 r3 " + tcp443_}));
}

TEST_F(RelayReservationsTest, UntrustedStoredNodeIsNeverARelay) {
  state_.helpers.note_untrusted(r1_);
  identified(r1_, {tcp443_});
  connect(1, r1_, tcp443_);
  stored_ = {{r1_, ma(tcp4001_)}};
  EXPECT_TRUE(collect_relay_candidates(state_, stored_).empty());
  EXPECT_EQ(round(true), 0u);
  reserve_on_fresh_connection(state_, ops_, r1_, ma(tcp443_));
  EXPECT_TRUE(listens_.empty());
  EXPECT_TRUE(dials_.empty());
}

TEST_F(RelayReservationsTest, CandidateLineListsTheFirstEight) {
  std::vector<RelayCandidate> ten;
  for (int i = 0; i < 10; ++i)
    ten.push_back(
        {ma("/ip4/203.0.113." + std::to_string(i) + "/tcp/4001"), r1_, RelayOrigin::StoredNode});
  const std::string line = describe_relay_candidates(ten);
  EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 7);
  EXPECT_EQ(line.substr(0, line.find(" | ")),
            r1_.to_string() + "@tcp#tier4:/ip4/203.0.113.0/tcp/4001");
  struct Case {
    std::string base, label;
  };
  const Case cases[] = {
      {quic443_, "@quic#tier0:" + quic443_},
      {"/ip4/10.1.2.3/tcp/443/tls/ws", "@wss#tier8:/ip4/10.1.2.3/tcp/443/tls/ws"},
      {"/ip4/203.0.113.5/udp/443/quic", "@other#tier5:/ip4/203.0.113.5/udp/443/quic"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_candidate_label({ma(c.base), r2_, RelayOrigin::StoredNode}),
              r2_.to_string() + c.label);
  }
  EXPECT_NE(line.find("203.0.113.7/"), std::string::npos);
  EXPECT_EQ(line.find("203.0.113.8/"), std::string::npos);
}

TEST_F(RelayReservationsTest, UnconnectedBaseIsDialledUnderATwentySecondLease) {
  stored_ = {{r1_, ma(tcp4001_)}};
  EXPECT_EQ(round(), 1u);
  EXPECT_EQ(dials_, (std::vector<std::string>{tcp4001_ + "/p2p/" + r1_.to_string()}));
  EXPECT_TRUE(listens_.empty());
  clock_.advance(19s);
  EXPECT_EQ(round(), 0u);  // "relay base dial skipped: attempt lease active"
  EXPECT_EQ(dials_.size(), 1u);
  clock_.advance(1s);
  EXPECT_EQ(round(), 1u);
  EXPECT_EQ(dials_.size(), 2u);
}

TEST_F(RelayReservationsTest, ConnectedBaseIsListenedOnAndRecordedPending) {
  identified(r1_, {tcp4001_});
  connect(1, r1_, tcp4001_);
  EXPECT_EQ(round(), 1u);
  EXPECT_EQ(listens_, (std::vector<std::string>{circuit(tcp4001_, r1_)}));
  EXPECT_TRUE(dials_.empty());
  const auto* record = state_.relays.reservations.find(r1_);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status, ReservationStatus::Pending);
  EXPECT_EQ(record->renew_at, clock_.wall_now() + 1800s);
  const auto* listener = state_.relays.listeners.find(101);
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(listener->relay, r1_);
  EXPECT_FALSE(listener->fresh_connection);
  // The pending record holds the relay back from the next round.
  EXPECT_EQ(round(), 0u);
  EXPECT_EQ(listens_.size(), 1u);
}

TEST_F(RelayReservationsTest, FailedListenWaitsNinetySecondsUnlessForced) {
  identified(r1_, {tcp4001_});
  connect(1, r1_, tcp4001_);
  listen_error_ = "no route";
  EXPECT_EQ(round(), 0u);
  const auto* record = state_.relays.reservations.find(r1_);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status, ReservationStatus::Failed);
  EXPECT_EQ(record->renew_at, clock_.wall_now() + 90s);
  EXPECT_EQ(record->last_error, "no route");

  listen_error_.reset();
  clock_.advance(30s);
  EXPECT_EQ(round(), 0u);  // renew_at still ahead
  EXPECT_EQ(listens_.size(), 1u);
  EXPECT_EQ(round(true), 1u);  // forced
  clock_.advance(60s);
  state_.relays.reservations.clear();
  set_record(r1_, ReservationStatus::Expired, -1s);
  EXPECT_EQ(round(), 1u);  // renew_at passed
}

TEST_F(RelayReservationsTest, WorseConnectionsAreClosedBeforeTheBetterBaseIsDialled) {
  identified(r1_, {tcp443_, tcp4001_});
  connect(1, r1_, tcp4001_);
  connect(2, r1_, "/ip4/203.0.113.5/tcp/443/tls/ws");  // tier 2
  // The TCP 443 candidate (tier 1) has no connection over it: its base is dialled.
  EXPECT_EQ(round(), 2u);
  EXPECT_EQ(dials_, (std::vector<std::string>{tcp443_ + "/p2p/" + r1_.to_string()}));
  // The TCP 4001 candidate is connected: a listen through it starts.
  EXPECT_EQ(listens_, (std::vector<std::string>{circuit(tcp4001_, r1_)}));
}

TEST_F(RelayReservationsTest, ClosesOnlyWorseConnectionsForAConnectedCandidate) {
  identified(r1_, {"/ip4/203.0.113.9/tcp/443"});
  connect(1, r1_, "/ip4/203.0.113.5/tcp/80");
  connect(2, r1_, quic443_);
  connect(3, r1_, tcp443_);                    // equivalent to the candidate's base
  EXPECT_EQ(round(false, /*idle=*/true), 1u);  // idle pacing: one attempt
  EXPECT_EQ(closed_, (std::vector<libp2p::ConnectionId>{1}));
  EXPECT_FALSE(state_.relays.connections.contains(1));
  EXPECT_TRUE(listens_.empty());  // the reservation follows the fresh connection
  EXPECT_EQ(dials_.size(), 1u);
}

TEST_F(RelayReservationsTest, FreshConnections) {
  struct Case {
    std::string name;
    bool identified;
    std::string base;
    std::optional<ReservationStatus> record;
    bool listens;
  };
  const Case cases[] = {
      {"off-443 before identify", false, tcp4001_, std::nullopt, false},
      {"tcp 443 before identify", false, tcp443_, std::nullopt, true},
      {"off-443 after identify", true, tcp4001_, std::nullopt, true},
      {"active record", true, tcp443_, ReservationStatus::Active, false},
      {"failed record", true, tcp443_, ReservationStatus::Failed, true},
  };
  for (const auto& c : cases) {
    state_.relays.reservations.clear();
    state_.relays.base_addrs.clear();
    state_.relays.listeners.clear();
    listens_.clear();
    if (c.identified)
      identified(r1_, {c.base});
    if (c.record)
      set_record(r1_, *c.record, 60s);
    reserve_on_fresh_connection(state_, ops_, r1_, ma(c.base));
    EXPECT_EQ(listens_.size(), c.listens ? 1u : 0u) << c.name;
    if (c.listens) {
      EXPECT_EQ(state_.relays.reservations.find(r1_)->status, ReservationStatus::Pending) << c.name;
      EXPECT_TRUE(state_.relays.listeners.find(101)->fresh_connection) << c.name;
    }
  }
}

TEST_F(RelayReservationsTest, FreshConnectionSkipsABaseWorseThanALiveOne) {
  identified(r1_, {tcp4001_, quic443_});
  connect(1, r1_, quic443_);
  reserve_on_fresh_connection(state_, ops_, r1_, ma(tcp4001_));
  EXPECT_TRUE(listens_.empty());
  mark_relay_base_unhealthy(state_, r1_, ma(quic443_), "timeout");
  reserve_on_fresh_connection(state_, ops_, r1_, ma(quic443_));
  EXPECT_TRUE(listens_.empty());
}

TEST_F(RelayReservationsTest, PendingRecordListensAgainOnlyOnABetterBase) {
  identified(r1_, {tcp4001_, tcp443_});
  reserve_on_fresh_connection(state_, ops_, r1_, ma(tcp4001_));
  reserve_on_fresh_connection(state_, ops_, r1_, ma(tcp4001_));
  EXPECT_EQ(listens_.size(), 1u);
  reserve_on_fresh_connection(state_, ops_, r1_, ma(tcp443_));
  EXPECT_EQ(listens_.size(), 2u);
}

TEST_F(RelayReservationsTest, RefusedCircuitRoutesLeaveTheCachedPresence) {
  const PeerId peer = test_peer(30);
  const std::string route1 = circuit(tcp4001_, r1_) + "/p2p/" + peer.to_string();
  const std::string route2 = circuit(tcp443_, r2_) + "/p2p/" + peer.to_string();
  struct Case {
    std::string route, error;
    std::size_t routes_left;  // 3: entry untouched; 0: entry gone
  };
  const Case cases[] = {
      {route1, "Transport(NoReservation)", 1},
      {route1, "connection timed out", 2},
      {tcp4001_ + "/p2p/" + peer.to_string(), "NoReservation", 2},
      {route1, "ResourceLimitExceeded", 1},
  };
  for (const auto& c : cases) {
    (void)state_.presence.signed_cache.insert_or_assign(
        peer, VerifiedPresence{{ma(route1), ma(route2)}, {route1, route2}, clock_.wall_now()});
    drop_refused_circuit_route(state_, peer, ma(c.route), c.error);
    const auto* cached = state_.presence.signed_cache.find(peer);
    ASSERT_NE(cached, nullptr) << c.error;
    EXPECT_EQ(cached->circuit_routes.size(), c.routes_left) << c.route << " " << c.error;
    EXPECT_EQ(cached->announced_routes.size(), c.routes_left) << c.route << " " << c.error;
  }
  drop_refused_circuit_route(state_, peer, ma(route2), "CircuitReqDenied");
  EXPECT_FALSE(state_.presence.signed_cache.contains(peer));
}

}  // namespace
}  // namespace halvo::p2p
