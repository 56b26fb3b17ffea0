// The return of the way out (the proxy in force healthy again) on the swarm-event fixture: the
// helper lanes' cool-downs are gone before the reconnect dials, and the rows that waited for the
// network go once that reconnect has settled (a helper connected, or no helper dial left), not
// while a helper dial may still bring the uplink back; a helper's failed dial alone wakes
// nothing.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libp2p/swarm.h"
#include "p2p/dispatch/dispatch_steps.h"
#include "p2p/dispatch/lifecycle_commands.h"
#include "p2p/relays/bootstrap_lanes.h"
#include "p2p/relays/way_out_return.h"
#include "p2p/swarm_event_fixture.h"
#include "storage/db.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;
using libp2p::ConnectedPoint;

class WayOutReturn : public SwarmEventFixture {
 protected:
  WayOutReturn() {
    make_node({first_, second_});
    add_contact("c50", contact_);
    add_pending_row("c50", "chat50");  // parked for a network event
    // The outage cooled the helpers' lanes (their connections closed, the watchdog's dials
    // failed).
    cool_bootstrap_dial_lane(*state_, first_, bootstrap_lane(addr_of(first_)), "connection_closed");
    cool_bootstrap_dial_lane(*state_, second_, bootstrap_lane(addr_of(second_)), "timed out");
  }

  Multiaddr addr_of(const PeerId& helper) const {
    const int host = helper == first_ ? 10 : 11;
    return ma("/ip4/203.0.113." + std::to_string(host) + "/tcp/4001/p2p/" + helper.to_string());
  }

  // Runs the command's arm with a reconnect that starts a dial to each of `dialled`, leaving it
  // in flight as a real dial does; the lane cool-downs the reconnect found are kept.
  void restore(const std::vector<PeerId>& dialled) {
    DispatchSteps steps;
    steps.reconnect_bootstrap_nodes = [this, dialled](NodeContext& ctx) -> Task<void> {
      lanes_at_reconnect_ = ctx.state.helpers.dial_lanes.size();
      for (const auto& helper : dialled) {
        (void)ctx.state.helpers.dial_pending.insert_or_assign(
            helper, StampedText{bootstrap_lane(addr_of(helper)), ctx.clock.monotonic_now()});
      }
      co_return;
    };
    steps.recover_realtime_bridge = [](NodeContext&) -> Task<void> { co_return; };
    run_task([&] { return restore_way_out(*ctx_, steps); });
  }

  void connect(const PeerId& helper, ConnectionId id) {
    run(libp2p::ConnectionEstablished{
        helper, id, ConnectedPoint{ConnectedPoint::Role::Dialer, addr_of(helper), {}}, 1});
  }
  void fail(const PeerId& helper, ConnectionId id) {
    libp2p::DialError error;
    error.kind = libp2p::DialErrorKind::Transport;
    error.transport_errors = {
        {addr_of(helper), libp2p::Error(address::ErrorKind::Io, "connection refused")}};
    run(libp2p::OutgoingConnectionError{id, helper, error});
  }

  // The waiting row is due (its retry time ended by a network change).
  bool row_due() {
    auto db = storage::open_db(dir_);
    auto st = db->prepare("SELECT next_retry_at IS NULL FROM outbox WHERE chat_id = 'chat50'");
    EXPECT_TRUE(st.has_value() && *st->step());
    return *st->column_int(0) != 0;
  }

  const PeerId first_ = test_peer(5);
  const PeerId second_ = test_peer(6);
  const PeerId contact_ = test_peer(50);
  std::optional<std::size_t> lanes_at_reconnect_;
};

TEST_F(WayOutReturn, TheReconnectDialsWithTheOutagesLaneCoolDownsForgotten) {
  ASSERT_EQ(state_->helpers.dial_lanes.size(), 2u);
  restore({first_});
  EXPECT_EQ(lanes_at_reconnect_, 0u);
  EXPECT_TRUE(state_->helpers.dial_lanes.empty());
  EXPECT_FALSE(bootstrap_lane_cooling(*state_, first_, bootstrap_lane(addr_of(first_)),
                                      clock_.monotonic_now()));
}

// The rows go once, when the reconnect has settled: at once when it has already (no helper dial
// started, or the uplink up), else on the helper's connection or on the end of the last helper
// dial.
TEST_F(WayOutReturn, TheWaitingRowsGoOnceTheReconnectHasSettled) {
  enum class Then { Nothing, FirstConnects, FirstFails, BothFail, DialsGoStale };
  struct Row {
    const char* name;
    bool uplink;
    std::vector<PeerId> dialled;
    Then then;
  };
  const Row rows[] = {
      {"no helper to dial", false, {}, Then::Nothing},
      {"the uplink survived the outage", true, {first_}, Then::Nothing},
      {"a helper connects", false, {first_, second_}, Then::FirstConnects},
      {"the only helper dial fails", false, {first_}, Then::FirstFails},
      {"every helper dial fails", false, {first_, second_}, Then::BothFail},
      {"the dial never reports its end", false, {first_}, Then::DialsGoStale},
  };
  ConnectionId next_id = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    make_node({first_, second_});
    exec(
        "UPDATE outbox SET next_retry_at = '2026-03-01T11:00:00+00:00', "
        "updated_at = '2026-03-01T09:00:00+00:00'");
    state_->helpers.set_uplink(row.uplink);
    (void)wakes();

    restore(row.dialled);
    if (row.then == Then::Nothing) {
      EXPECT_EQ(wakes(), std::vector<PeerId>{contact_});
      EXPECT_TRUE(row_due());
      continue;
    }
    EXPECT_TRUE(wakes().empty()) << "a helper dial may still bring the uplink back";
    EXPECT_FALSE(row_due());
    switch (row.then) {
      case Then::FirstConnects:
        connect(first_, next_id++);
        EXPECT_TRUE(state_->helpers.uplink_up());
        break;
      case Then::FirstFails:
        fail(first_, next_id++);
        break;
      case Then::BothFail:
        fail(first_, next_id++);
        EXPECT_TRUE(wakes().empty()) << "the other helper's dial is still in flight";
        EXPECT_FALSE(row_due());
        fail(second_, next_id++);
        break;
      case Then::DialsGoStale:
        clock_.advance(kBootstrapDialPendingMax + 1s);
        run_task([this] { return wake_outbox_once_reconnect_settled(*ctx_); });
        break;
      case Then::Nothing:
        break;
    }
    EXPECT_EQ(wakes(), std::vector<PeerId>{contact_});
    EXPECT_TRUE(row_due());
    EXPECT_FALSE(state_->helpers.rows_wait_for_reconnect);

    // Settled once: a later end of a helper dial wakes nothing more.
    exec(
        "UPDATE outbox SET next_retry_at = '2026-03-01T11:00:00+00:00', "
        "updated_at = '2026-03-01T09:00:00+00:00'");
    (void)state_->helpers.dial_pending.insert_or_assign(
        second_, StampedText{bootstrap_lane(addr_of(second_)), clock_.monotonic_now()});
    fail(second_, next_id++);
    EXPECT_TRUE(wakes().empty());
    EXPECT_FALSE(row_due());
  }
}

// Without a return of the way out waiting, a helper's failed dial (the watchdog's, say) is no
// network change: the parked rows stay parked.
TEST_F(WayOutReturn, AHelpersFailedDialAloneWakesNothing) {
  (void)state_->helpers.dial_pending.insert_or_assign(
      first_, StampedText{bootstrap_lane(addr_of(first_)), clock_.monotonic_now()});
  fail(first_, 1);
  EXPECT_TRUE(wakes().empty());
  EXPECT_FALSE(row_due());
}

}  // namespace
}  // namespace halvo::p2p::testing
