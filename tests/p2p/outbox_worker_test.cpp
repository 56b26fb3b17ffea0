// The outbox worker on virtual time with scripted store and delivery hooks: the drain schedule,
// per-peer order with its 15 s limit, the 8-permit bound, peer wakes and route hints.
#include "p2p/delivery/outbox_worker.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// GCC 12 at -O1 reports the coroutine frames of Asio awaitables as a new/delete mismatch (the
// frame's own operator new and delete are used; a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/io_context.hpp>

#include "core/spawn_logged.h"
#include "libp2p/clock_timer.h"
#include "libp2p/identity.h"

namespace halvo::p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

address::PeerId peer_n(int n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = static_cast<std::uint8_t>(n + 1);
  return libp2p::Keypair::from_seed(seed).peer_id();
}

struct Attempt {
  std::string row_id;
  std::string peer;
  bool peer_wake = false;
  std::uint64_t drain = 0;
  double started = 0;
  double ended = -1;
};

class OutboxWorkerTest : public ::testing::Test {
 protected:
  OutboxWorkerTest() {
    auto [sender, receiver] = core::make_channel<OutboxPeerWake>();
    wakes_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
    // Wall time with 1234 ms past a multiple of 5001 ms, for a known route-hint jitter.
    clock_.set_wall(std::chrono::system_clock::time_point(milliseconds(5001LL * 400000 + 1234)));
  }

  ~OutboxWorkerTest() override {
    wakes_.reset();
    // Attempts still running end only as virtual time moves on.
    for (int i = 0; i < 600 && !exited_; ++i) {
      clock_.advance(seconds(1));
      settle();
    }
  }

  double now() const { return std::chrono::duration<double>(clock_.monotonic_now() - t0_).count(); }

  OutboxJob job(const std::string& id, int peer) {
    OutboxJob out{.row_id = id, .message_id = "m-" + id, .recipient_peer = peer_n(peer)};
    return out;
  }

  // Every drain hands out the queued jobs; a PeerWake drain only the woken peer's.
  void start() {
    OutboxWorkerHooks hooks;
    hooks.collect_jobs =
        [this](const OutboxDrainKind& kind) -> Task<core::Result<std::vector<OutboxJob>>> {
      drains_.push_back({drain_kind_debug(kind), now()});
      if (fail_collection_)
        co_return core::fail(core::AppError::internal("disk gone"));
      std::vector<OutboxJob> out;
      std::vector<OutboxJob> rest;
      for (auto& queued : queue_) {
        const bool selected = !kind.woken_peer || queued.recipient_peer == *kind.woken_peer;
        if (selected && rows_stay_until_attempted_)
          out.push_back(queued);
        if (selected && !rows_stay_until_attempted_)
          out.push_back(std::move(queued));
        else
          rest.push_back(std::move(queued));
      }
      queue_ = std::move(rest);
      co_return out;
    };
    hooks.deliver = [this](OutboxJob job, DeliveryAttempt attempt) -> Task<void> {
      const std::size_t index = attempts_.size();
      attempts_.push_back({job.row_id, job.recipient_peer.to_string(), attempt.kind.is_peer_wake(),
                           attempt.drain_number, now()});
      ++running_;
      peak_ = std::max(peak_, running_);
      const auto hold = hold_for_.contains(job.row_id) ? hold_for_[job.row_id] : delivery_time_;
      // A refused row is answered "not now" at once, as the ladder notes it before it releases
      // the next row to the peer; it stays in the store for the drain after the hold.
      const bool refused = refuse_once_.erase(job.row_id) > 0;
      if (refused) {
        pacing_->note_refusal(job.recipient_peer);
        attempt.live_routes_done.fire();
        --running_;
        attempts_[index].ended = now();
        co_return;
      }
      if (release_early_)
        attempt.live_routes_done.fire();
      const auto executor = co_await boost::asio::this_coro::executor;
      libp2p::ClockTimer timer(executor, clock_);
      timer.expires_after(hold);
      const bool elapsed = co_await timer.wait();
      (void)elapsed;
      --running_;
      attempts_[index].ended = now();
      // Like the store: the row's outcome is written when its attempt ends.
      std::erase_if(queue_, [&](const OutboxJob& row) { return row.row_id == job.row_id; });
    };
    hooks.pending_peers = [this]() -> Task<std::vector<std::string>> { co_return pending_; };
    hooks.request_route_hints = [this](const address::PeerId& peer) {
      hints_.push_back({peer.to_string(), now()});
      return true;
    };
    hooks.pacing = pacing_;
    hooks.unpark_peer = [this](const address::PeerId& peer) -> Task<void> {
      unparked_.push_back({peer.to_string(), drains_.size()});
      co_return;
    };
    OutboxWorkerConfig config{io_.get_executor(), &clock_, std::move(hooks), make_drain_counter(),
                              [this] { return next_start_++; }};
    auto worker = run_outbox_worker(std::move(config), std::move(*receiver_));
    auto body = [](Task<void> inner, bool* exited) -> Task<void> {
      co_await std::move(inner);
      *exited = true;
    };
    auto root = body(std::move(worker), &exited_);
    core::spawn_logged(io_.get_executor(), std::move(root), core::Logger{"test"}, "worker");
    settle();
  }

  bool run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit)
        return false;
      io_.run_for(std::chrono::microseconds(300));
    }
    return true;
  }

  void settle() { io_.run_for(milliseconds(4)); }

  // Walks virtual time to `target` seconds in steps of `step`, settling after each.
  void walk_to(double target, double step = 0.25) {
    while (now() + 1e-9 < target) {
      const double next = std::min(target, now() + step);
      clock_.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(next - now())));
      settle();
    }
  }

  boost::asio::io_context io_;
  core::ManualClock clock_;
  std::chrono::steady_clock::time_point t0_ = clock_.monotonic_now();
  std::optional<core::Sender<OutboxPeerWake>> wakes_;
  std::optional<core::Receiver<OutboxPeerWake>> receiver_;
  std::vector<OutboxJob> queue_;
  std::vector<std::pair<std::string, double>> drains_;
  std::vector<Attempt> attempts_;
  std::vector<std::pair<std::string, double>> hints_;
  // Each peer made due again, with the number of drains collected before.
  std::vector<std::pair<std::string, std::size_t>> unparked_;
  std::vector<std::string> pending_;
  std::map<std::string, std::chrono::steady_clock::duration> hold_for_;
  std::chrono::steady_clock::duration delivery_time_ = seconds(2);
  // The rows stay selectable until their attempt ends, as store rows stay pending (by default
  // a collected row leaves the queue at once).
  bool rows_stay_until_attempted_ = false;
  bool release_early_ = false;
  bool fail_collection_ = false;
  // Rows answered "not now" on their first attempt; the holds are drawn at their full span.
  std::set<std::string> refuse_once_;
  std::shared_ptr<PeerPacing> pacing_;
  std::size_t running_ = 0;
  std::size_t peak_ = 0;
  std::size_t next_start_ = 0;
  bool exited_ = false;
};

TEST_F(OutboxWorkerTest, DrainsAtStartThenEveryTenSecondsAndFailuresDoNotStopIt) {
  fail_collection_ = true;
  start();
  walk_to(35, 0.5);
  std::vector<double> times;
  for (const auto& [kind, at] : drains_) {
    EXPECT_EQ(kind, "Scheduled");
    times.push_back(at);
  }
  ASSERT_EQ(times.size(), 4U);
  EXPECT_EQ(times[0], 0);
  for (std::size_t i = 1; i < times.size(); ++i)
    EXPECT_NEAR(times[i], 10.0 * static_cast<double>(i), 0.51);
}

TEST_F(OutboxWorkerTest, TwentyRowsToOnePeerGoOneAfterAnother) {
  for (int i = 0; i < 20; ++i)
    queue_.push_back(job("r" + std::to_string(i), 1));
  start();
  walk_to(60);
  ASSERT_EQ(attempts_.size(), 20U);
  EXPECT_EQ(peak_, 1U);
  for (std::size_t i = 0; i < attempts_.size(); ++i) {
    EXPECT_EQ(attempts_[i].row_id, "r" + std::to_string(i));
    EXPECT_EQ(attempts_[i].drain, 1U);
    if (i > 0) {
      EXPECT_GE(attempts_[i].started, attempts_[i - 1].ended) << i;
    }
  }
}

TEST_F(OutboxWorkerTest, TwentyPeersRunAtMostEightAtATime) {
  for (int i = 0; i < 20; ++i)
    queue_.push_back(job("r" + std::to_string(i), i));
  start();
  walk_to(20);
  ASSERT_EQ(attempts_.size(), 20U);
  EXPECT_EQ(peak_, kDeliveryPermits);
  // The first eight start at once, the rest as permits come back, oldest first.
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(attempts_[i].started, 0) << i;
  for (std::size_t i = 0; i < attempts_.size(); ++i) {
    EXPECT_EQ(attempts_[i].row_id, "r" + std::to_string(i));
    EXPECT_GE(attempts_[i].ended, 0) << i;
  }
  // The drain awaited every operation: the next drain is the timed one at 10 s, not earlier.
  ASSERT_GE(drains_.size(), 2U);
  EXPECT_GE(drains_[1].second, 6.0);
}

// A job waits for its predecessor to the same peer only until the predecessor has tried its
// live routes, and never longer than 15 s; a job to another peer does not wait at all.
struct PredecessorCase {
  const char* name;
  bool release_early;
  double next_starts_at;
};

class OutboxWorkerPredecessorTest : public OutboxWorkerTest,
                                    public ::testing::WithParamInterface<PredecessorCase> {
 protected:
  const Attempt& attempt(const std::string& row) {
    auto found = std::find_if(attempts_.begin(), attempts_.end(),
                              [&](const Attempt& a) { return a.row_id == row; });
    EXPECT_NE(found, attempts_.end()) << row;
    return *found;
  }
};

TEST_P(OutboxWorkerPredecessorTest, NextJobToThePeerStarts) {
  queue_ = {job("slow", 1), job("next", 1), job("other", 2)};
  hold_for_["slow"] = seconds(40);
  release_early_ = GetParam().release_early;
  start();
  walk_to(20);
  ASSERT_EQ(attempts_.size(), 3U);
  EXPECT_EQ(attempt("slow").started, 0);
  EXPECT_EQ(attempt("other").started, 0);
  EXPECT_NEAR(attempt("next").started, GetParam().next_starts_at, 0.26);
  EXPECT_LT(attempt("slow").ended, 0) << "the slow job still runs";
  walk_to(45);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutboxWorkerPredecessorTest,
                         ::testing::Values(PredecessorCase{"released", true, 0},
                                           PredecessorCase{"limit", false, 15}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(OutboxWorkerTest, WakesDuringADrainRunOnePeerWakeDrainEachAfterIt) {
  queue_ = {job("busy", 3)};
  hold_for_["busy"] = seconds(5);
  start();
  walk_to(1);
  queue_ = {job("a", 1), job("b", 2)};
  ASSERT_TRUE(wakes_->send(OutboxPeerWake{peer_n(1)}));
  ASSERT_TRUE(wakes_->send(OutboxPeerWake{peer_n(1)}));
  ASSERT_TRUE(wakes_->send(OutboxPeerWake{peer_n(4)}));
  walk_to(3);
  EXPECT_EQ(drains_.size(), 1U) << "a drain is never interrupted";
  walk_to(8.5);
  // The second wake of peer 1 came while the first was still queued: the one drain takes all
  // of that peer's rows, so the two wakes drain once (a burst of sends queues one drain).
  ASSERT_EQ(drains_.size(), 3U);
  const std::string woken = "PeerWake(PeerId(\"" + peer_n(1).to_string() + "\"))";
  EXPECT_EQ(drains_[1].first, woken);
  EXPECT_EQ(drains_[2].first, "PeerWake(PeerId(\"" + peer_n(4).to_string() + "\"))");
  ASSERT_EQ(attempts_.size(), 2U);
  EXPECT_EQ(attempts_[1].row_id, "a");
  EXPECT_TRUE(attempts_[1].peer_wake);
  EXPECT_EQ(attempts_[1].drain, 2U);
  // The other peer's row waits for the first timed drain, 10 s after the initial drain ended.
  walk_to(14.5);
  EXPECT_EQ(attempts_.size(), 2U);
  walk_to(15.5);
  ASSERT_EQ(attempts_.size(), 3U);
  EXPECT_EQ(attempts_[2].row_id, "b");
  EXPECT_FALSE(attempts_[2].peer_wake);
}

// Every send wakes the chat's peer, so wakes arrive while that peer's rows are being attempted:
// none of them may start a second attempt of a row whose attempt runs, whether the row is
// attempting (held) or still waiting for its predecessor to the same peer.
TEST_F(OutboxWorkerTest, WakesWhileRowsAreInFlightAttemptEachRowOnce) {
  rows_stay_until_attempted_ = true;
  queue_ = {job("held", 1), job("waiting", 1), job("other", 2)};
  hold_for_["held"] = seconds(20);
  start();
  walk_to(1);
  queue_.push_back(job("new", 1));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(wakes_->send(OutboxPeerWake{peer_n(1)}));
    walk_to(1.5 + i);
  }
  walk_to(60);
  std::map<std::string, int> per_row;
  for (const auto& attempt : attempts_)
    ++per_row[attempt.row_id];
  EXPECT_EQ(per_row,
            (std::map<std::string, int>{{"held", 1}, {"waiting", 1}, {"other", 1}, {"new", 1}}));
  EXPECT_TRUE(queue_.empty());
  // The row queued meanwhile goes in the first wake drain after the initial one.
  const auto added = std::find_if(attempts_.begin(), attempts_.end(),
                                  [](const Attempt& a) { return a.row_id == "new"; });
  ASSERT_NE(added, attempts_.end());
  EXPECT_TRUE(added->peer_wake);
  EXPECT_EQ(added->drain, 2U);
}

// A strong wake (a route found, a connection opened) that comes while a row of its peer is in
// flight may find that row parked by the attempt once it ends: the peer's parked rows are made
// due again before that wake's drain collects. A queued message's wake (not strong) and a wake
// for a peer with nothing in flight make nothing due, so a burst of sends to an offline peer
// does not unpark its rows on every send. One case per 10 s drain period.
TEST_F(OutboxWorkerTest, AStrongWakeDuringItsPeersAttemptMakesItsParkedRowsDueBeforeItsDrain) {
  struct Case {
    const char* name;
    int woken_peer;  // the attempt in flight goes to peer 1
    bool strong;
    bool unparks;
  };
  const Case cases[] = {
      {"strong wake of the peer in flight", 1, true, true},
      {"a queued message's wake of the peer in flight", 1, false, false},
      {"strong wake of a peer with nothing in flight", 2, true, false},
  };
  start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const double period = 10.0 * static_cast<double>(i + 1);
    const std::string held = "held-" + std::to_string(i);
    queue_.push_back(job(held, 1));
    hold_for_[held] = seconds(5);
    walk_to(period + 1);
    ASSERT_EQ(attempts_.size(), i + 1);
    ASSERT_LT(attempts_.back().ended, 0) << "the row is in flight when the wake comes";
    const std::size_t unparked_before = unparked_.size();
    const std::size_t drains_before = drains_.size();
    ASSERT_TRUE(wakes_->send(OutboxPeerWake{peer_n(c.woken_peer), c.strong}));
    walk_to(period + 8);
    ASSERT_EQ(drains_.size(), drains_before + 1) << "the wake's drain";
    ASSERT_EQ(unparked_.size(), unparked_before + (c.unparks ? 1 : 0));
    if (c.unparks) {
      EXPECT_EQ(unparked_.back().first, peer_n(1).to_string());
      EXPECT_EQ(unparked_.back().second, drains_before) << "before the wake's drain collects";
    }
  }
}

// A peer that answers "not now" is held: the rows behind the refused one are not attempted while
// the hold lasts, nor by the timed drains or wakes that come meanwhile; when it ends, one wake
// drains the peer again, the refused row first and each row once. Another peer goes on as usual.
TEST_F(OutboxWorkerTest, APeerThatAsksForTimeIsHeldThenDrainedInOrder) {
  pacing_ = std::make_shared<PeerPacing>(clock_, [] { return 0.999999; });
  rows_stay_until_attempted_ = true;
  release_early_ = true;
  delivery_time_ = milliseconds(100);
  // Four refusals in a row: holds of about 1, 2, 4 and 8 s.
  refuse_once_ = {"r1"};
  queue_ = {job("r1", 1), job("r2", 1), job("r3", 1), job("o1", 2)};
  start();
  walk_to(0.5, 0.05);
  auto rows_of = [&](int peer) {
    std::vector<std::string> rows;
    for (const auto& a : attempts_)
      if (a.peer == peer_n(peer).to_string())
        rows.push_back(a.row_id);
    return rows;
  };
  EXPECT_EQ(rows_of(1), std::vector<std::string>{"r1"}) << "r2 and r3 wait behind the refusal";
  EXPECT_EQ(rows_of(2), std::vector<std::string>{"o1"});
  ASSERT_TRUE(wakes_->send(OutboxPeerWake{peer_n(1)}));
  walk_to(0.9, 0.05);
  EXPECT_EQ(rows_of(1).size(), 1U) << "a wake during the hold starts nothing";
  refuse_once_ = {"r1"};  // refused again after the first hold: the second is twice as long
  walk_to(1.3, 0.05);
  EXPECT_EQ(rows_of(1), (std::vector<std::string>{"r1", "r1"}));
  walk_to(2.9, 0.05);
  EXPECT_EQ(rows_of(1).size(), 2U) << "still held: the second hold is 2 s";
  walk_to(3.6, 0.05);
  EXPECT_EQ(rows_of(1), (std::vector<std::string>{"r1", "r1", "r1", "r2", "r3"}));
  EXPECT_TRUE(queue_.empty());
}

TEST(PeerPacing, HoldsDoubleWithJitterUpToTheWindowAndAnAcceptanceStartsAfresh) {
  core::ManualClock clock;
  double fraction = 0.999999;
  PeerPacing pacing(clock, [&fraction] { return fraction; });
  const auto peer = peer_n(1);
  std::vector<std::int64_t> full;
  for (int i = 0; i < 9; ++i)
    full.push_back(pacing.note_refusal(peer).count() / 1000);
  EXPECT_EQ(full, (std::vector<std::int64_t>{0, 1, 3, 7, 15, 31, 59, 59, 59}))
      << "just under 1, 2, 4, ... s, at most the 60 s window";
  fraction = 0.0;
  EXPECT_EQ(pacing.note_refusal(peer), milliseconds(30000)) << "the jitter draws half the span";
  pacing.note_accepted(peer);
  EXPECT_FALSE(pacing.held(peer));
  EXPECT_EQ(pacing.note_refusal(peer), milliseconds(500)) << "an acceptance ends the run";
  EXPECT_TRUE(pacing.held(peer));
  EXPECT_FALSE(pacing.held(peer_n(2)));
  EXPECT_EQ(pacing.next_release(), clock.monotonic_now() + milliseconds(500));
  EXPECT_TRUE(pacing.take_released().empty());
  clock.advance(milliseconds(500));
  EXPECT_FALSE(pacing.held(peer));
  EXPECT_EQ(pacing.take_released(), std::vector<address::PeerId>{peer});
  EXPECT_TRUE(pacing.take_released().empty()) << "each hold is reported once";
  EXPECT_EQ(pacing.next_release(), std::nullopt);
  for (const auto* reason : {"rate_limited", "busy"})
    EXPECT_TRUE(is_not_now_reason(reason)) << reason;
  for (const auto* reason : {"profile_locked", "blocked", "storage_unavailable", ""})
    EXPECT_FALSE(is_not_now_reason(reason)) << reason;
}

TEST_F(OutboxWorkerTest, ClosingTheWakeChannelEndsTheWorker) {
  start();
  wakes_.reset();
  ASSERT_TRUE(run_until([this] { return exited_; }));
  const std::size_t drains = drains_.size();
  walk_to(25, 1);
  EXPECT_EQ(drains_.size(), drains);
}

TEST_F(OutboxWorkerTest, RouteHintsNameThreePeersAtMostOncePerTwoMinutes) {
  pending_ = {"not-a-peer", peer_n(1).to_string(), peer_n(2).to_string(), peer_n(3).to_string(),
              peer_n(4).to_string()};
  start();
  walk_to(46, 0.5);
  EXPECT_TRUE(hints_.empty()) << "the pass sleeps its jitter of 1.234 s first";
  walk_to(47, 0.25);
  ASSERT_EQ(hints_.size(), 3U);
  EXPECT_EQ(hints_[0].first, peer_n(1).to_string());
  EXPECT_EQ(hints_[2].first, peer_n(3).to_string());
  EXPECT_NEAR(hints_[0].second, 46.25, 0.26);
  // The next pass (90 s) skips the three cooling peers and names only the fourth.
  walk_to(100, 0.5);
  ASSERT_EQ(hints_.size(), 4U);
  EXPECT_EQ(hints_[3].first, peer_n(4).to_string());
  // At 135 s peers 1 to 3 are still cooling (until about 166 s); at 180 s they are named again.
  walk_to(140, 0.5);
  EXPECT_EQ(hints_.size(), 4U);
  walk_to(185, 0.5);
  ASSERT_EQ(hints_.size(), 7U);
  EXPECT_EQ(hints_[4].first, peer_n(1).to_string());
}

}  // namespace
}  // namespace halvo::p2p
