// Idle rounds and deep sleep on virtual time, the pacing and work tests over the tables, the
// per-peer file-chunk count, the frame-id replay guard, the bounded tables and the relay health
// readers.
#include "p2p/base/node_state.h"

#include <limits>

#include <gtest/gtest.h>

#include "core/time.h"

#include "node_fixture.h"
#include "p2p/base/own_protocols.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ma;
using testing::test_peer;
using testing::test_time;

// Work that records whether it was abandoned.
class Probe final : public NodeEntry {
 public:
  explicit Probe(int* abandoned) : abandoned_(abandoned) {}
  void abandon(const core::AppError& why) noexcept override {
    if (why.kind() == core::AppErrorKind::PeerNotReachable) {
      ++*abandoned_;
    }
  }

 private:
  int* abandoned_;
};

class NodeStateTest : public ::testing::Test {
 protected:
  core::ManualClock clock_{test_time()};
  std::chrono::seconds jitter_{0};
  NodeState state_{clock_, {test_peer(50)}, [this] { return jitter_; }};
};

TEST_F(NodeStateTest, IdleRoundsAndDeepSleep) {
  EXPECT_FALSE(state_.idle_window_open());
  EXPECT_FALSE(state_.deep_sleep_allowed());
  jitter_ = 19s;
  EXPECT_TRUE(state_.idle_timer_elapsed());  // starts the first round
  EXPECT_TRUE(state_.idle_window_open());
  EXPECT_FALSE(state_.deep_sleep_allowed());

  struct Step {
    std::chrono::seconds advance;
    bool timer, window, deep_sleep;
  };
  const Step steps[] = {
      {29s, true, true, false},     // 29 s into the round
      {1s, false, false, true},     // 30 s: window closed, deep sleep once
      {60s, false, false, false},   // no second deep sleep in the round
      {528s, false, false, false},  // 618 s: under 600 + 19
      {1s, true, true, false},      // 619 s: a new round starts
      {30s, false, false, true},    // the new round allows deep sleep again
  };
  int i = 0;
  for (const auto& s : steps) {
    clock_.advance(s.advance);
    EXPECT_EQ(state_.idle_timer_elapsed(), s.timer) << "step " << i;
    EXPECT_EQ(state_.idle_window_open(), s.window) << "step " << i;
    EXPECT_EQ(state_.deep_sleep_allowed(), s.deep_sleep) << "step " << i;
    ++i;
  }
}

TEST_F(NodeStateTest, WallClockSleepCountsForTheRound) {
  ASSERT_TRUE(state_.idle_timer_elapsed());
  clock_.advance(40s);
  EXPECT_FALSE(state_.idle_timer_elapsed());
  // The machine sleeps for an hour: the monotonic clock stands still, the wall clock does not.
  clock_.set_wall(clock_.wall_now() + 1h);
  EXPECT_TRUE(state_.idle_timer_elapsed());
  EXPECT_TRUE(state_.idle_window_open());
  // A wall clock set back before the round start is ignored.
  clock_.set_wall(clock_.wall_now() - 2h);
  clock_.advance(31s);
  EXPECT_FALSE(state_.idle_window_open());
}

TEST_F(NodeStateTest, ResetStartsARoundAtOnce) {
  ASSERT_TRUE(state_.idle_timer_elapsed());
  clock_.advance(100s);
  EXPECT_FALSE(state_.idle_timer_elapsed());
  state_.reset_idle_round();
  EXPECT_TRUE(state_.idle_timer_elapsed());
  EXPECT_TRUE(state_.idle_window_open());
}

TEST_F(NodeStateTest, IdleRoundDueNeedsBackgroundNoOutboxAndNoPacedWork) {
  EXPECT_FALSE(state_.idle_round_due(false));  // foreground
  state_.backgrounded = true;
  EXPECT_TRUE(state_.idle_round_due(false));
  EXPECT_FALSE(state_.idle_round_due(true));

  int abandoned = 0;
  state_.mailbox.pending_acks.insert("item-1");
  EXPECT_FALSE(state_.idle_round_due(false));
  state_.mailbox.pending_acks.clear();

  state_.direct_requests_in_flight.put(7, std::make_unique<Probe>(&abandoned));
  EXPECT_FALSE(state_.idle_round_due(false));
  (void)state_.direct_requests_in_flight.take(7);

  // The WebRTC route answers for its own tables through what it lends the state.
  bool route_busy = true;
  state_.webrtc.route_hooks.busy = [&route_busy] { return route_busy; };
  EXPECT_FALSE(state_.idle_round_due(false));
  route_busy = false;
  EXPECT_TRUE(state_.idle_round_due(false));
  EXPECT_EQ(abandoned, 0);
}

// Both busy checks count every protocol lane, queued and in flight: a parked profile card or
// catalogue request once left one or both of them reporting the node idle.
TEST_F(NodeStateTest, EveryLaneKeepsBothBusyChecksBusy) {
  state_.backgrounded = true;
  int abandoned = 0;
  for (const LaneRule& rule : lane_rules()) {
    ProtocolLane& lane = state_.lanes[rule.lane];
    ASSERT_TRUE(state_.idle_round_due(false)) << rule.member;
    ASSERT_TRUE(state_.has_no_work_in_flight()) << rule.member;

    lane.queued.push(test_peer(1), std::make_unique<Probe>(&abandoned));
    EXPECT_FALSE(state_.idle_round_due(false)) << rule.member << " queued";
    EXPECT_FALSE(state_.has_no_work_in_flight()) << rule.member << " queued";
    (void)lane.queued.take(test_peer(1));

    lane.in_flight.put(9, std::make_unique<Probe>(&abandoned));
    EXPECT_FALSE(state_.idle_round_due(false)) << rule.member << " in flight";
    EXPECT_FALSE(state_.has_no_work_in_flight()) << rule.member << " in flight";
    (void)lane.in_flight.take(9);
  }
  // The old names are the lanes' own tables.
  state_.queued_profile_card_requests.push(test_peer(2), std::make_unique<Probe>(&abandoned));
  EXPECT_EQ(state_.lanes[Lane::ProfileCard].queued.count(test_peer(2)), 1U);
  EXPECT_FALSE(state_.idle_round_due(false));
  EXPECT_FALSE(state_.has_no_work_in_flight());
  EXPECT_EQ(abandoned, 0);
}

// Every lane names an own protocol the swarm installs.
TEST(ProtocolLanes, EveryLaneIsAnOwnProtocol) {
  for (const LaneRule& rule : lane_rules()) {
    EXPECT_NE(find_own_protocol(rule.member), nullptr) << rule.member;
    EXPECT_EQ(&lane_rule(rule.lane), &rule) << rule.member;
  }
}

TEST_F(NodeStateTest, WorkInFlight) {
  EXPECT_TRUE(state_.has_no_work_in_flight());
  state_.presence.probes_in_flight.insert(test_peer(1));
  EXPECT_FALSE(state_.has_no_work_in_flight());
  state_.presence.probes_in_flight.clear();
  state_.dials_in_progress.insert_or_assign(test_peer(2), {"addr", clock_.monotonic_now()});
  EXPECT_FALSE(state_.has_no_work_in_flight());
}

TEST_F(NodeStateTest, PeerCooldownCountsJobsInFlightAndOverBridges) {
  const auto peer = test_peer(1);
  EXPECT_EQ(state_.peer_cooldown(peer), 0U);
  state_.file_chunks.jobs_in_flight.insert_or_assign(1, FileChunkJobSlot{peer, nullptr});
  state_.file_chunks.jobs_in_flight.insert_or_assign(2, FileChunkJobSlot{peer, nullptr});
  state_.file_chunks.jobs_in_flight.insert_or_assign(3, FileChunkJobSlot{test_peer(2), nullptr});
  state_.file_chunks.bridge_counts.insert_or_assign(peer, 4);
  EXPECT_EQ(state_.peer_cooldown(peer), 6U);
  EXPECT_EQ(state_.peer_cooldown(test_peer(2)), 1U);
}

// The node's window of bridge frame ids never forgets a live id to make room (an evicted id
// would be a replay let through): once full it refuses new frames until ids expire.
TEST_F(NodeStateTest, BridgeFrameIdsAreNotEvictedWhileLive) {
  const auto now = std::chrono::system_clock::now();
  records::BridgeEnvelope frame;
  frame.expires_at = core::format_rfc3339(now + std::chrono::seconds(60));
  for (std::size_t i = 0; i < records::kBridgeReplayCapacity; ++i) {
    frame.frame_id = "f" + std::to_string(i);
    frame.sender_peer_id = "sender-" + std::to_string(i % 16);
    EXPECT_TRUE(state_.bridge.replay.remember(frame, now));
  }
  frame.frame_id = "f0";
  EXPECT_FALSE(state_.bridge.replay.remember(frame, now));  // still a replay
  frame.frame_id = "f4096";
  EXPECT_FALSE(state_.bridge.replay.remember(frame, now));  // full: refused
  EXPECT_EQ(state_.bridge.replay.size(), records::kBridgeReplayCapacity);
  EXPECT_TRUE(state_.bridge.replay.remember(frame, now + std::chrono::seconds(60)));
}

TEST_F(NodeStateTest, FullTablesDropTheOldestAndAnswerItsWaiter) {
  int abandoned = 0;
  for (int i = 0; i < static_cast<int>(kMaxPeers) + 5; ++i) {
    state_.queued_direct_requests.push(test_peer(1000 + i), std::make_unique<Probe>(&abandoned));
  }
  EXPECT_EQ(state_.queued_direct_requests.keys(), kMaxPeers);
  EXPECT_EQ(abandoned, 5);
  EXPECT_EQ(state_.queued_direct_requests.count(test_peer(1000)), 0U);

  abandoned = 0;
  const auto peer = test_peer(1);
  for (int i = 0; i < static_cast<int>(kMaxQueuedFileChunkJobs) + 1; ++i) {
    state_.file_chunks.job_queues.push(peer, std::make_unique<Probe>(&abandoned));
  }
  EXPECT_EQ(state_.file_chunks.job_queues.count(peer), kMaxQueuedFileChunkJobs);
  EXPECT_EQ(abandoned, 1);

  abandoned = 0;
  state_.webrtc_signals_in_flight.put(9, std::make_unique<Probe>(&abandoned));
  state_.webrtc_signals_in_flight.put(9, std::make_unique<Probe>(&abandoned));  // replaced
  EXPECT_EQ(abandoned, 1);
  EXPECT_EQ(state_.webrtc_signals_in_flight.size(), 1U);
}

TEST_F(NodeStateTest, ReturnToForegroundClearsThePerNetworkTables) {
  state_.backgrounded = true;
  state_.network_stamps.insert_or_assign(test_peer(1), clock_.monotonic_now());
  state_.bridge.registration_retries.insert_or_assign(test_peer(1), 3);
  state_.calls.signal_states.insert_or_assign(Id16{}, 1);
  state_.helpers.dial_lanes.insert_or_assign("lane", {"addr", clock_.monotonic_now()});
  state_.presence.published_at = clock_.monotonic_now();
  state_.relays.cool_down_peer(test_peer(2), clock_.monotonic_now() + 60s);
  (void)state_.webrtc.turn_route_health.record(test_peer(1), test_peer(3),
                                               turn::WebRtcTurnOutcome::Open, 0);
  (void)state_.webrtc.turn_route_health.advance_cursor(test_peer(1), 2);
  state_.webrtc.turn_probes_started.insert(test_peer(3));
  state_.return_to_foreground();
  EXPECT_FALSE(state_.backgrounded);
  EXPECT_EQ(state_.network_epoch, 1U);
  EXPECT_TRUE(state_.network_stamps.empty());
  EXPECT_TRUE(state_.bridge.registration_retries.empty());
  EXPECT_TRUE(state_.calls.signal_states.empty());
  EXPECT_TRUE(state_.helpers.dial_lanes.empty());
  EXPECT_FALSE(state_.presence.published_at);
  EXPECT_EQ(state_.webrtc.turn_route_health.entry_count(), 0u);
  EXPECT_EQ(state_.webrtc.turn_route_health.cursor(test_peer(1)), 0u);
  EXPECT_FALSE(state_.webrtc.turn_probes_started.contains(test_peer(3)));
  EXPECT_TRUE(state_.relay_peer_cooldown_remaining(test_peer(2)));  // not per network
  state_.network_epoch = std::numeric_limits<std::uint64_t>::max();
  state_.return_to_foreground();
  EXPECT_EQ(state_.network_epoch, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(NodeStateTest, RelayHealthReaders) {
  const auto relay = test_peer(7);
  const auto quic = ma("/ip4/203.0.113.5/udp/443/quic-v1");
  const auto tcp = ma("/ip4/203.0.113.5/tcp/4001");
  EXPECT_EQ(state_.addr_backoff_deadline(relay, quic), std::nullopt);
  state_.relays.back_off_base_until(relay, quic, clock_.monotonic_now() + 180s);
  EXPECT_EQ(state_.addr_backoff_deadline(relay, quic), std::chrono::nanoseconds(180s));
  EXPECT_EQ(state_.addr_backoff_deadline(relay, tcp), std::nullopt);  // another base
  EXPECT_FALSE(state_.all_addrs_backing_off(relay, {quic, tcp}));
  EXPECT_TRUE(state_.all_addrs_backing_off(relay, {quic, ma("/p2p/" + relay.to_string())}));
  EXPECT_FALSE(state_.all_addrs_backing_off(relay, {}));
  clock_.advance(180s);
  EXPECT_EQ(state_.addr_backoff_deadline(relay, quic), std::nullopt);  // an instant at now is over

  state_.relays.cool_down_peer(relay, clock_.monotonic_now() + 10s);
  EXPECT_TRUE(state_.relay_peer_cooldown_remaining(relay));
  EXPECT_FALSE(state_.relay_peer_cooldown_remaining(test_peer(8)));

  state_.relays.listeners.insert_or_assign(1, RelayListener{relay, tcp, clock_.monotonic_now()});
  EXPECT_TRUE(state_.has_equal_or_better_relay_listener(relay, ma("/ip4/203.0.113.6/tcp/9")));
  EXPECT_FALSE(state_.has_equal_or_better_relay_listener(relay, quic));
  EXPECT_FALSE(state_.has_equal_or_better_relay_listener(test_peer(8), tcp));
}

}  // namespace
}  // namespace halvo::p2p
