// Hole-punch and reachability results through the swarm-event handler, on a real (unconnected)
// swarm's strand with a real profile database and virtual time: what the published reachability
// becomes, and which outbox rows wake.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libp2p/swarm.h"
#include "p2p/events/reachability_events.h"
#include "p2p/loop_fixture.h"
#include "p2p/node/swarm_events.h"
#include "p2p/node_fixture.h"
#include "p2p/swarm_event_fixture.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;

class ReachabilityEvents : public SwarmEventFixture {
 protected:
  Reachability published() {
    auto value = state_->published->reachability.lock();
    return value ? **value : Reachability::Unknown;
  }

  libp2p::AutonatEvent autonat(bool reachable) {
    libp2p::AutonatEvent e{
        libp2p::Multiaddr::parse("/ip4/203.0.113.4/tcp/4001").value(), 0, test_peer(9), {}};
    if (!reachable)
      e.result = std::unexpected(libp2p::Error(libp2p::ErrorKind::NotAvailable, "unreachable"));
    return e;
  }
};

TEST_F(ReachabilityEvents, ResultsSetTheReachabilityAndOnlyAChangeWakesTheOutbox) {
  const PeerId peer = test_peer(1);
  add_contact("c1", peer);
  add_pending_row("c1", "chat1");
  struct Row {
    bool reachable;
    Reachability after;
    bool wakes;  // the flag changed
  };
  // Unknown -> private is a change; a second failure is not; success after failures is.
  const std::vector<Row> rows{{false, Reachability::Private, true},
                              {false, Reachability::Private, false},
                              {true, Reachability::Public, true},
                              {true, Reachability::Public, false},
                              {false, Reachability::Private, true}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    run(autonat(rows[i].reachable));
    EXPECT_EQ(published(), rows[i].after);
    const auto woken = wakes();
    if (rows[i].wakes) {
      EXPECT_EQ(woken, std::vector<PeerId>{peer});
    } else {
      EXPECT_TRUE(woken.empty());
    }
  }
}

TEST_F(ReachabilityEvents, HolePunchSuccessIsAStrongRouteAndFailureChangesNothing) {
  const PeerId peer = test_peer(2);
  add_contact("c2", peer);
  add_pending_row("c2", "chat2");
  state_->presence.route_query_fresh_until.insert_or_assign(peer, clock_.monotonic_now() + 60s);

  run(libp2p::DcutrEvent{peer, libp2p::Error(libp2p::ErrorKind::Io, "punch failed")});
  EXPECT_TRUE(wakes().empty());
  EXPECT_NE(state_->presence.route_query_fresh_until.find(peer), nullptr);

  run(libp2p::DcutrEvent{peer, libp2p::ConnectionId{42}});
  EXPECT_EQ(wakes(), std::vector<PeerId>{peer});
  EXPECT_EQ(state_->presence.route_query_fresh_until.find(peer), nullptr);
  // The published reachability is the AutoNAT client's alone.
  EXPECT_EQ(published(), Reachability::Unknown);
}

}  // namespace
}  // namespace halvo::p2p::testing
