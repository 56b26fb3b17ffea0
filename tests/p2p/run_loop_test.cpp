#include "p2p/node/run_loop.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <gtest/gtest.h>

#include "p2p/loop_fixture.h"

namespace halvo::p2p {
namespace {

using testing::LoopHarness;

class RunLoop : public LoopHarness {};

// Each timer's first work comes one full period after start, never before.
TEST_F(RunLoop, EachTimerFirstWorksOnePeriodAfterStart) {
  profile_->is_unlocked = true;
  start();
  walk_to(4);
  EXPECT_TRUE(calls_.empty());

  walk_to(31);
  struct Row {
    const char* step;
    double first;
  };
  const Row rows[] = {
      {"drain", 5},       // mailbox tick, no call
      {"sweep", 20},      // maintenance tick
      {"publish", 20},    // maintenance presence round
      {"reconnect", 30},  // watchdog, no bootstrap connection
      {"kad", 30},        // watchdog
      {"bridge", 30},     // bridge tick, unlocked
      {"relay", 30},      // relay tick
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    const auto at = times(row.step);
    ASSERT_FALSE(at.empty());
    EXPECT_DOUBLE_EQ(at.front(), row.first);
  }
  EXPECT_EQ(times("drain"), (std::vector<double>{5, 10, 15, 20, 25, 30}));
}

// A loop kept busy past several ticks fires each late timer once, and the next ticks stay on
// the schedule counted from start.
TEST_F(RunLoop, MissedTicksFireOnceAndStayOnSchedule) {
  steps_.dispatch_node_command = [this](NodeContext&, NodeCommand) -> Task<void> {
    // A long command: the loop is busy while virtual time runs on 47 s.
    clock_.advance(std::chrono::seconds(47));
    calls_.push_back({"command", now_seconds()});
    co_return;
  };
  start();
  walk_to(3);
  commands_->send(RefreshPresence{keypair_.peer_id()});
  // The command, then one late tick each: mailbox, maintenance, watchdog, relay, bridge.
  ASSERT_TRUE(run_until([&] { return count("command") == 1 && count("drain") == 1; }));
  settle();
  EXPECT_EQ(times("drain"), (std::vector<double>{50}));
  EXPECT_EQ(count("sweep"), 1u);
  EXPECT_EQ(count("kad"), 1u);

  walk_to(70);
  EXPECT_EQ(times("drain"), (std::vector<double>{50, 55, 60, 65, 70}));
  EXPECT_EQ(times("sweep"), (std::vector<double>{50, 60}));
  EXPECT_EQ(times("reconnect"), (std::vector<double>{50, 60}));
}

TEST(IntervalTimer, SkipsMissedTicksWithoutDrift) {
  const Instant t0{};
  IntervalTimer timer(std::chrono::seconds(5), t0);
  struct Row {
    int poll_at;
    bool due;
    int next_after;
  };
  const Row rows[] = {
      {4, false, 5}, {5, true, 10}, {9, false, 10}, {23, true, 25}, {25, true, 30}, {61, true, 65},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.poll_at);
    const Instant now = t0 + std::chrono::seconds(row.poll_at);
    EXPECT_EQ(timer.due(now), row.due);
    timer.take(now);
    EXPECT_EQ(timer.next_tick(), t0 + std::chrono::seconds(row.next_after));
  }
}

TEST(PacingStamp, SkipsOnlyWhileBackgroundedAndYoung) {
  const Instant t0 = Instant{} + std::chrono::hours(1);
  struct Row {
    const char* name;
    bool backgrounded;
    std::optional<int> stamp_age;  // seconds before now
    bool runs;
  };
  const Row rows[] = {
      {"foreground, fresh stamp", false, 1, true},
      {"background, no stamp", true, std::nullopt, true},
      {"background, 119 s", true, 119, false},
      {"background, 119.9 s counts as 119", true, std::nullopt, false},
      {"background, 120 s", true, 120, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<Instant> stamp;
    if (row.stamp_age)
      stamp = t0 - std::chrono::seconds(*row.stamp_age);
    if (std::string(row.name).find("119.9") != std::string::npos)
      stamp = t0 - std::chrono::milliseconds(119900);
    const std::optional<Instant> before = stamp;
    EXPECT_EQ(pace(stamp, std::chrono::seconds(120), row.backgrounded, t0), row.runs);
    EXPECT_EQ(stamp, row.runs ? std::optional<Instant>(t0) : before);
  }
}

struct PacingRow {
  const char* name;
  bool backgrounded;
  bool outbox_due;
  double from;
  double to;
  std::map<std::string, std::size_t> counts;  // calls within (from, to]
};

class IdlePacing : public LoopHarness, public ::testing::WithParamInterface<PacingRow> {};

TEST_P(IdlePacing, RunsOnlyTheStepsThePacingAllows) {
  const PacingRow& row = GetParam();
  profile_->is_unlocked = true;
  state_->backgrounded = row.backgrounded;
  outbox_due_ = row.outbox_due;
  start();
  walk_to(row.from, 5);
  const std::size_t skip = calls_.size();
  walk_to(row.to, 5);
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = skip; i < calls_.size(); ++i)
    ++seen[calls_[i].step];
  for (const auto& [step, expected] : row.counts) {
    EXPECT_EQ(seen[step], expected) << step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IdlePacing,
    ::testing::Values(
        // Foreground: every tick does its work; Kademlia at most every 300 s.
        PacingRow{"foreground",
                  false,
                  false,
                  0,
                  240,
                  {{"reconnect", 8}, {"kad", 1}, {"publish", 12}, {"relay", 8}, {"bridge", 8}}},
        // Backgrounded with outbox work due (not idle): reconnects and presence rounds every
        // 120 s, relay maintenance every 180 s.
        PacingRow{"background, busy",
                  true,
                  true,
                  0,
                  240,
                  {{"reconnect", 2}, {"kad", 1}, {"publish", 2}, {"relay", 2}, {"bridge", 8}}},
        // Idle with the round closed (the first round ran at 20 s to 50 s; the next begins at
        // 620 s): the watchdog only checks the clock, maintenance only sweeps and prunes,
        // bridge and relay do nothing.
        PacingRow{"background idle, round closed",
                  true,
                  false,
                  60,
                  600,
                  {{"reconnect", 0},
                   {"kad", 0},
                   {"publish", 0},
                   {"relay", 0},
                   {"relay_idle", 0},
                   {"bridge", 0},
                   {"sweep", 27},
                   {"prune", 27},
                   {"drain", 108}}},
        // The next round opens at 620 s: presence at 620 and 640, the watchdog reconnects at
        // 630, relay maintenance runs as idle work, no Kademlia.
        PacingRow{"background idle, round open",
                  true,
                  false,
                  600,
                  650,
                  {{"publish", 2}, {"reconnect", 1}, {"kad", 0}, {"relay_idle", 1}}}),
    [](const auto& p) {
      std::string name = p.param.name;
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
      return name;
    });

TEST(PickBranch, FirstReadyInCyclicOrderFromTheStart) {
  std::array<bool, kBranchCount> ready{};
  EXPECT_FALSE(pick_branch(ready, 3));
  ready[static_cast<std::size_t>(Branch::Command)] = true;
  ready[static_cast<std::size_t>(Branch::Maintenance)] = true;
  struct Row {
    std::size_t start;
    Branch picked;
  };
  const Row rows[] = {{0, Branch::Command},
                      {1, Branch::Maintenance},
                      {4, Branch::Maintenance},
                      {5, Branch::Command},
                      {6, Branch::Command}};
  for (const Row& row : rows)
    EXPECT_EQ(pick_branch(ready, row.start), row.picked) << row.start;
}

// Over many passes with every branch ready, the random start serves each branch about as
// often as the others.
TEST(PickBranch, RandomStartServesEveryBranch) {
  BranchStart start = random_branch_start();
  std::array<bool, kBranchCount> ready;
  ready.fill(true);
  std::array<std::size_t, kBranchCount> served{};
  constexpr std::size_t kPasses = 70000;
  for (std::size_t i = 0; i < kPasses; ++i) {
    const std::size_t s = start();
    ASSERT_LT(s, kBranchCount);
    ++served[static_cast<std::size_t>(*pick_branch(ready, s))];
  }
  for (std::size_t n : served) {
    EXPECT_GT(n, kPasses / kBranchCount * 9 / 10);
    EXPECT_LT(n, kPasses / kBranchCount * 11 / 10);
  }
}

// A flood of commands does not hold the timers back: due ticks are served among the first
// passes, long before the queue is drained.
TEST_F(RunLoop, CommandFloodDoesNotStarveTheTimers) {
  profile_->is_unlocked = true;
  start();
  walk_to(29);
  for (int i = 0; i < 500; ++i)
    commands_->send(RefreshPresence{keypair_.peer_id()});
  const std::size_t before = calls_.size();
  advance_to(30);
  ASSERT_TRUE(run_until([&] { return count("command") == 500; }));
  std::size_t commands_before_last_tick = 0;
  std::size_t commands_seen = 0;
  for (std::size_t i = before; i < calls_.size(); ++i) {
    if (calls_[i].step == "command")
      ++commands_seen;
    else
      commands_before_last_tick = commands_seen;
  }
  EXPECT_LT(commands_before_last_tick, 50u);
  EXPECT_EQ(count("kad"), 1u);
  EXPECT_EQ(count("bridge"), 1u);
  EXPECT_EQ(count("relay"), 1u);
}

TEST_F(RunLoop, ShutdownEndsTheLoopAndClosesTheChannel) {
  start();
  commands_->send(RefreshPresence{keypair_.peer_id()});
  commands_->send(Shutdown{});
  commands_->send(RefreshPresence{keypair_.peer_id()});
  ASSERT_TRUE(run_until([&] { return exit_.has_value(); }));
  EXPECT_EQ(*exit_, LoopExit::Shutdown);
  EXPECT_EQ(count("command"), 1u);
  ASSERT_TRUE(run_until([&] { return commands_->is_closed(); }));
  EXPECT_FALSE(commands_->send(RefreshPresence{keypair_.peer_id()}));
}

TEST_F(RunLoop, LastSenderGoneEndsTheLoopSilently) {
  // The context's own sender belongs to another channel here, so dropping the test's sender
  // drops the last one.
  auto [other, unused] = core::make_channel<NodeCommand>();
  start();
  ctx_->commands = other;
  commands_->send(RefreshPresence{keypair_.peer_id()});
  commands_.reset();
  ASSERT_TRUE(run_until([&] { return exit_.has_value(); }));
  EXPECT_EQ(*exit_, LoopExit::CommandsClosed);
  EXPECT_EQ(count("command"), 1u);
}

struct TickRow {
  const char* name;
  bool unlocked;
  bool in_call;
  bool poisoned;
  std::size_t bridge;
  const char* drain;
};

class ProfileTicks : public LoopHarness, public ::testing::WithParamInterface<TickRow> {};

TEST_P(ProfileTicks, BridgeNeedsASessionAndCallsDrainBothMailboxes) {
  const TickRow& row = GetParam();
  profile_->is_unlocked = row.unlocked;
  profile_->has_call = row.in_call;
  profile_->poisoned = row.poisoned;
  start();
  walk_to(30, 5);
  EXPECT_EQ(count("bridge"), row.bridge);
  EXPECT_EQ(count(row.drain), 6u);  // every 5 s
}

INSTANTIATE_TEST_SUITE_P(Rows, ProfileTicks,
                         ::testing::Values(TickRow{"locked", false, false, false, 0, "drain"},
                                           TickRow{"unlocked", true, false, false, 1, "drain"},
                                           TickRow{"in_call", true, true, false, 1,
                                                   "drain+messages+urgent"},
                                           TickRow{"poisoned", true, true, true, 0, "drain"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A skew the check reports gives one "clock-skew-warning" with the bare offset per watchdog
// tick on which the check answers.
TEST_F(RunLoop, ClockSkewRaisesTheWarningOnTheWatchdogTick) {
  start();
  const auto wall = clock_.wall_now();
  skew_.clock_skew_source_label("https://a.example/x", wall, {}, "01 Mar 2026 10:01:00 GMT");
  skew_.clock_skew_source_label("https://b.example/y", wall, {}, "01 Mar 2026 10:01:00 GMT");
  walk_to(29, 5);
  EXPECT_TRUE(ui_events_.empty());
  advance_to(30);
  ASSERT_EQ(ui_events_.size(), 1u);
  EXPECT_EQ(ui_events_[0].first, "clock-skew-warning");
  EXPECT_EQ(ui_events_[0].second, "60");
}

}  // namespace
}  // namespace halvo::p2p
