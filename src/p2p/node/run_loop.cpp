#include "p2p/node/run_loop.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <exception>
#include <memory>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "libp2p/clock_timer.h"
#include "p2p/handlers/file_chunk.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo::p2p::node::run_loop"};

namespace asio = boost::asio;

// A wake-up between coroutines of one strand: the waiter re-checks its condition after each
// ring, and checking and starting the wait cannot interleave with the ringer.
class Bell {
 public:
  explicit Bell(asio::any_io_executor executor) : timer_(std::move(executor)) {}
  void ring() { timer_.cancel(); }
  Task<void> wait() {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
};

// What the loop shares with the two pumps that feed it. Each pump takes one item from its
// source, parks it here, wakes the loop and waits until the loop has taken it, so at most one
// item per source is out of its queue at any time. The pumps keep this alive until they end.
struct LoopShared {
  LoopShared(asio::any_io_executor executor, const core::Clock& clock)
      : wake(executor, clock), command_taken(executor), event_taken(executor) {}

  libp2p::ClockTimer wake;  // the loop sleeps on it until the next tick or a ring
  bool stopping = false;

  bool command_ready = false;
  std::optional<NodeCommand> command;  // none with command_ready: the channel ended
  Bell command_taken;
  asio::cancellation_signal command_cancel;

  std::optional<libp2p::SwarmEvent> event;
  Bell event_taken;
  asio::cancellation_signal event_cancel;
};

Task<void> pump_commands(std::shared_ptr<LoopShared> shared, core::Receiver<NodeCommand> commands) {
  for (;;) {
    std::optional<NodeCommand> next = co_await commands.async_recv();
    if (shared->stopping)
      co_return;
    const bool ended = !next.has_value();
    shared->command = std::move(next);
    shared->command_ready = true;
    shared->wake.cancel();
    if (ended)
      co_return;
    while (shared->command_ready && !shared->stopping)
      co_await shared->command_taken.wait();
    if (shared->stopping)
      co_return;
  }
}

Task<void> pump_events(std::shared_ptr<LoopShared> shared, std::shared_ptr<libp2p::Swarm> swarm) {
  for (;;) {
    libp2p::SwarmEvent next = co_await swarm->next_event();
    if (shared->stopping)
      co_return;
    shared->event = std::move(next);
    shared->wake.cancel();
    while (shared->event && !shared->stopping)
      co_await shared->event_taken.wait();
    if (shared->stopping)
      co_return;
  }
}

template <class Awaitable>
void spawn_pump(asio::any_io_executor executor, Awaitable pump, asio::cancellation_signal& cancel,
                const char* name) {
  asio::co_spawn(executor, std::move(pump),
                 asio::bind_cancellation_slot(cancel.slot(), [name](std::exception_ptr error) {
                   // Cancellation is how a pump ends when the loop leaves; it logs at debug.
                   core::detail::log_root_exception(kLog, name, error);
                 }));
}

}  // namespace

BranchStart random_branch_start() {
  auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
  return
      [engine] { return std::uniform_int_distribution<std::size_t>(0, kBranchCount - 1)(*engine); };
}

std::optional<Branch> pick_branch(const std::array<bool, kBranchCount>& ready, std::size_t start) {
  for (std::size_t i = 0; i < kBranchCount; ++i) {
    const std::size_t branch = (start + i) % kBranchCount;
    if (ready[branch])
      return static_cast<Branch>(branch);
  }
  return std::nullopt;
}

Task<LoopExit> run_loop(NodeContext& ctx, core::Receiver<NodeCommand> commands, NodeTimers& timers,
                        const NodeSteps& steps, BranchStart start) {
  const asio::any_io_executor executor = ctx.swarm->executor();
  auto shared = std::make_shared<LoopShared>(executor, ctx.clock);
  spawn_pump(executor, pump_commands(shared, std::move(commands)), shared->command_cancel,
             "node command pump");
  spawn_pump(executor, pump_events(shared, ctx.swarm), shared->event_cancel, "swarm event pump");
  // Attachment chunks are taken where they are read, not through the event pump and this loop:
  // their handler only reserves each chunk's turn and hands it to the pool.
  const FileChunkIntake file_chunks(ctx);

  std::optional<LoopExit> exit;
  while (!exit) {
    const Instant now = ctx.clock.monotonic_now();
    const std::array<bool, kBranchCount> ready{
        shared->command_ready,  shared->event.has_value(),   timers.watchdog.due(now),
        timers.bridge.due(now), timers.maintenance.due(now), timers.mailbox.due(now),
        timers.relay.due(now),
    };
    const std::optional<Branch> branch = pick_branch(ready, start());
    if (!branch) {
      shared->wake.expires_at(timers.earliest_tick());
      (void)co_await shared->wake.wait();
      continue;
    }
    if (*branch == Branch::Command) {
      std::optional<NodeCommand> command = std::move(shared->command);
      shared->command.reset();
      shared->command_ready = false;
      shared->command_taken.ring();
      if (!command) {
        exit = LoopExit::CommandsClosed;
      } else if (std::holds_alternative<Shutdown>(*command)) {
        log_info(kLog, "swarm shutdown requested; leaving the event loop");
        exit = LoopExit::Shutdown;
      } else {
        co_await steps.dispatch_node_command(ctx, std::move(*command));
      }
    } else if (*branch == Branch::SwarmEvent) {
      libp2p::SwarmEvent event = std::move(*shared->event);
      shared->event.reset();
      shared->event_taken.ring();
      co_await steps.handle_swarm_event(ctx, std::move(event));
    } else if (*branch == Branch::Watchdog) {
      timers.watchdog.take(now);
      co_await on_watchdog_tick(ctx, steps);
    } else if (*branch == Branch::Bridge) {
      timers.bridge.take(now);
      co_await on_bridge_tick(ctx, steps);
    } else if (*branch == Branch::Maintenance) {
      timers.maintenance.take(now);
      co_await on_maintenance_tick(ctx, steps);
    } else if (*branch == Branch::Mailbox) {
      timers.mailbox.take(now);
      co_await on_mailbox_tick(ctx, steps);
    } else {
      timers.relay.take(now);
      co_await on_relay_tick(ctx, steps);
    }
  }

  // The pumps end on their next turn; the command pump takes the receiver with it.
  shared->stopping = true;
  shared->command_cancel.emit(asio::cancellation_type::terminal);
  shared->event_cancel.emit(asio::cancellation_type::terminal);
  shared->command_taken.ring();
  shared->event_taken.ring();
  co_return *exit;
}

}  // namespace halvo::p2p
