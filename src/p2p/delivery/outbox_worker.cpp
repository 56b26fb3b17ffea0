#include "p2p/delivery/outbox_worker.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "libp2p/clock_timer.h"
#include "p2p/base/interval_timers.h"

namespace halvo::p2p {
namespace {

namespace asio = boost::asio;

const core::Logger kLog{"halvo::p2p::outbox_worker"};

// What the worker's loop, its wake pump and its delivery operations share on the strand.
struct WorkerShared {
  WorkerShared(OutboxWorkerConfig cfg)
      : config(std::move(cfg)),
        semaphore(std::make_shared<DeliverySemaphore>(config.executor, kDeliveryPermits)),
        wake_timer(config.executor, *config.clock) {}

  OutboxWorkerConfig config;
  std::shared_ptr<DeliverySemaphore> semaphore;
  libp2p::ClockTimer wake_timer;  // the loop's wait; cancelled when a wake arrives
  std::deque<address::PeerId> wakes;
  // Operations in flight per peer, and the peers woken while one of theirs was in flight.
  std::map<address::PeerId, std::size_t> in_flight;
  std::set<address::PeerId> woken_in_flight;
  bool wakes_closed = false;
  bool stopping = false;
};

// Counts the running operations of one drain; the drain waits until the count is back at 0.
struct DrainTracker {
  explicit DrainTracker(asio::any_io_executor executor) : bell(std::move(executor)) {
    bell.expires_at(asio::steady_timer::time_point::max());
  }
  std::size_t running = 0;
  asio::steady_timer bell;
};

struct OperationEnd {
  std::shared_ptr<DrainTracker> tracker;
  std::shared_ptr<WorkerShared> shared;
  address::PeerId peer;
  ~OperationEnd() {
    auto entry = shared->in_flight.find(peer);
    if (entry != shared->in_flight.end() && --entry->second == 0)
      shared->in_flight.erase(entry);
    if (--tracker->running == 0)
      tracker->bell.cancel();
  }
};

Task<void> delivery_operation(std::shared_ptr<WorkerShared> shared,
                              std::shared_ptr<DrainTracker> tracker, OutboxJob job,
                              OutboxDrainKind kind, std::uint64_t drain_number,
                              std::optional<CompletionReceiver> predecessor,
                              CompletionSender done) {
  OperationEnd end{std::move(tracker), shared, job.recipient_peer};
  if (predecessor) {
    // Past the limit (15 s after the predecessor began) the job goes ahead although its
    // predecessor still runs.
    auto waiting = predecessor->wait_for(*shared->config.clock, kPredecessorWaitLimit);
    const bool released = co_await std::move(waiting);
    (void)released;
  }
  // The predecessor was refused for now: this job waits for the peer's hold to end, when it is
  // collected again behind that predecessor.
  if (shared->config.hooks.pacing && shared->config.hooks.pacing->held(job.recipient_peer))
    co_return;
  auto acquiring = DeliverySemaphore::acquire(shared->semaphore);
  DeliverySemaphore::Permit permit = co_await std::move(acquiring);
  done.mark_started();
  DeliveryAttempt attempt{std::move(kind), drain_number, std::move(done)};
  auto delivering = shared->config.hooks.deliver(std::move(job), std::move(attempt));
  co_await std::move(delivering);
}

Task<core::Result<void>> outbox_drain(std::shared_ptr<WorkerShared> shared, OutboxDrainKind kind) {
  auto collecting = shared->config.hooks.collect_jobs(kind);
  core::Result<std::vector<OutboxJob>> collected = co_await std::move(collecting);
  if (!collected)
    co_return std::unexpected(std::move(collected.error()));
  std::vector<OutboxJob> jobs = std::move(*collected);
  // A held peer's rows wait for the end of its hold, which drains them again in their order.
  if (const auto& pacing = shared->config.hooks.pacing) {
    std::erase_if(jobs, [&](const OutboxJob& job) { return pacing->held(job.recipient_peer); });
  }
  const std::uint64_t drain_number = shared->config.drain_numbers->fetch_add(1);
  if ((!jobs.empty() || kind.is_peer_wake()) && kLog.enabled(core::LogLevel::Info)) {
    core::log_info(kLog, "outbox drain collected jobs",
                   {{"drain", drain_kind_debug(kind)}, {"job_count", jobs.size()}});
  }
  auto tracker = std::make_shared<DrainTracker>(shared->config.executor);
  std::map<address::PeerId, CompletionReceiver> last_to_peer;
  for (auto& job : jobs) {
    CompletionPair completion = make_completion();
    std::optional<CompletionReceiver> predecessor;
    auto found = last_to_peer.find(job.recipient_peer);
    if (found != last_to_peer.end()) {
      predecessor = std::move(found->second);
      found->second = completion.receiver;
    } else {
      last_to_peer.emplace(job.recipient_peer, completion.receiver);
    }
    ++tracker->running;
    ++shared->in_flight[job.recipient_peer];
    auto operation = delivery_operation(shared, tracker, std::move(job), kind, drain_number,
                                        std::move(predecessor), std::move(completion.sender));
    core::spawn_logged(shared->config.executor, std::move(operation), kLog,
                       "outbox delivery operation");
  }
  while (tracker->running > 0) {
    auto [ec] = co_await tracker->bell.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return core::Result<void>{};
}

Task<void> sleep_on(const core::Clock& clock, std::chrono::nanoseconds span) {
  const auto executor = co_await asio::this_coro::executor;
  libp2p::ClockTimer timer(executor, clock);
  timer.expires_after(std::chrono::duration_cast<libp2p::ClockTimer::duration>(span));
  const bool elapsed = co_await timer.wait();
  (void)elapsed;
}

Task<void> route_hint_pass(std::shared_ptr<WorkerShared> shared,
                           std::map<address::PeerId, Instant>& cooldowns) {
  const core::Clock& clock = *shared->config.clock;
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
          .count();
  if (since_epoch > 0) {
    auto jitter =
        sleep_on(clock, std::chrono::milliseconds(since_epoch % kRouteHintJitterModulusMs));
    co_await std::move(jitter);
  }
  auto reading = shared->config.hooks.pending_peers();
  std::vector<std::string> pending = co_await std::move(reading);
  std::vector<address::PeerId> selected;
  const Instant now = clock.monotonic_now();
  for (const auto& text : pending) {
    if (selected.size() >= kRouteHintPeersPerPass)
      break;
    auto peer = address::PeerId::parse(text);
    if (!peer)
      continue;
    auto entry = cooldowns.find(*peer);
    if (entry != cooldowns.end() && entry->second > now)
      continue;
    cooldowns[*peer] = now + kRouteHintCooldown;
    selected.push_back(std::move(*peer));
  }
  for (const auto& peer : selected) {
    if (!shared->config.hooks.request_route_hints(peer))
      break;
  }
}

// A peer already queued is not queued again: its one drain takes every row of the peer.
void queue_wake(WorkerShared& shared, address::PeerId peer) {
  if (std::find(shared.wakes.begin(), shared.wakes.end(), peer) == shared.wakes.end())
    shared.wakes.push_back(std::move(peer));
}

Task<void> pump_wakes(std::shared_ptr<WorkerShared> shared, core::Receiver<OutboxPeerWake> wakes) {
  for (;;) {
    std::optional<OutboxPeerWake> next = co_await wakes.async_recv();
    if (shared->stopping)
      co_return;
    if (!next) {
      shared->wakes_closed = true;
      shared->wake_timer.cancel();
      co_return;
    }
    // Only news of the peer's reachability can change what an attempt in flight decided; a
    // queued message's wake would otherwise unpark the peer's rows on every send of a burst.
    if (next->strong && shared->in_flight.contains(next->peer))
      shared->woken_in_flight.insert(next->peer);
    if (next->strong && shared->config.hooks.peer_reachable)
      shared->config.hooks.peer_reachable(next->peer);
    queue_wake(*shared, std::move(next->peer));
    shared->wake_timer.cancel();
  }
}

std::function<std::size_t()> random_start() {
  auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
  return [engine] { return std::uniform_int_distribution<std::size_t>(0, 2)(*engine); };
}

}  // namespace

std::string drain_kind_debug(const OutboxDrainKind& kind) {
  if (!kind.woken_peer)
    return "Scheduled";
  return "PeerWake(PeerId(\"" + kind.woken_peer->to_string() + "\"))";
}

std::shared_ptr<std::atomic<std::uint64_t>> make_drain_counter() {
  return std::make_shared<std::atomic<std::uint64_t>>(1);
}

Task<void> run_outbox_worker(OutboxWorkerConfig config, core::Receiver<OutboxPeerWake> wakes) {
  if (!config.branch_start)
    config.branch_start = random_start();
  if (!config.drain_numbers)
    config.drain_numbers = make_drain_counter();
  auto shared = std::make_shared<WorkerShared>(std::move(config));
  const core::Clock& clock = *shared->config.clock;
  core::log_info(kLog, "outbox worker started", {});

  auto pump = pump_wakes(shared, std::move(wakes));
  core::spawn_logged(shared->config.executor, std::move(pump), kLog, "outbox wake pump");

  auto initial = outbox_drain(shared, OutboxDrainKind::scheduled());
  core::Result<void> initial_result = co_await std::move(initial);
  if (!initial_result)
    core::log_warn(kLog, "initial outbox drain failed",
                   {{"err", initial_result.error().message()}});

  // Both timers take their first tick at creation, so the first timed drain comes 10 s after
  // the initial one and the first route-hint pass 45 s after it.
  IntervalTimer drain_timer(kOutboxDrainPeriod, clock.monotonic_now());
  IntervalTimer hint_timer(kRouteHintPeriod, clock.monotonic_now());
  std::map<address::PeerId, Instant> cooldowns;

  const std::shared_ptr<PeerPacing> pacing = shared->config.hooks.pacing;
  for (;;) {
    if (pacing) {
      for (auto& peer : pacing->take_released())
        queue_wake(*shared, std::move(peer));
    }
    const Instant now = clock.monotonic_now();
    const std::array<bool, 3> ready = {
        drain_timer.due(now), !shared->wakes.empty() || shared->wakes_closed, hint_timer.due(now)};
    const std::size_t start = shared->config.branch_start() % ready.size();
    std::optional<std::size_t> branch;
    for (std::size_t i = 0; i < ready.size() && !branch; ++i) {
      if (ready[(start + i) % ready.size()])
        branch = (start + i) % ready.size();
    }
    if (!branch) {
      Instant until = std::min(drain_timer.next_tick(), hint_timer.next_tick());
      if (const auto release = pacing ? pacing->next_release() : std::nullopt)
        until = std::min(until, *release);
      shared->wake_timer.expires_at(until);
      const bool elapsed = co_await shared->wake_timer.wait();
      (void)elapsed;
      continue;
    }
    if (*branch == 0) {
      drain_timer.take(now);
      auto draining = outbox_drain(shared, OutboxDrainKind::scheduled());
      core::Result<void> result = co_await std::move(draining);
      if (!result)
        core::log_warn(kLog, "outbox drain failed", {{"err", result.error().message()}});
    } else if (*branch == 1) {
      if (shared->wakes.empty()) {
        core::log_warn(kLog, "outbox worker exited", {});
        shared->stopping = true;
        co_return;
      }
      address::PeerId peer = std::move(shared->wakes.front());
      shared->wakes.pop_front();
      // The peer's text (base58) is made only for a line that is written.
      if (kLog.enabled(core::LogLevel::Info))
        core::log_info(kLog, "outbox worker received peer wake", {{"peer_id", peer.to_string()}});
      // A strong wake came while a row of the peer was in flight, and that attempt may since
      // have parked the row. A wake that reset the row in the store already won over that
      // outcome (it is written only to the row as the attempt found it); a route found without
      // a reset (Kademlia) did not, so the peer's parked rows are due again, as they would have
      // been had the wake come a moment later.
      // (find and erase by iterator: GCC 12 reports a false overread in erase by key)
      const auto woken = shared->woken_in_flight.find(peer);
      const bool unpark = woken != shared->woken_in_flight.end();
      if (unpark)
        shared->woken_in_flight.erase(woken);
      if (unpark && shared->config.hooks.unpark_peer) {
        auto unparking = shared->config.hooks.unpark_peer(peer);
        co_await std::move(unparking);
      }
      auto draining = outbox_drain(shared, OutboxDrainKind::peer_wake(peer));
      core::Result<void> result = co_await std::move(draining);
      if (!result) {
        core::log_warn(kLog, "peer wake outbox drain failed",
                       {{"err", result.error().message()}, {"peer_id", peer.to_string()}});
      }
    } else {
      hint_timer.take(now);
      auto pass = route_hint_pass(shared, cooldowns);
      co_await std::move(pass);
    }
  }
}

}  // namespace halvo::p2p
