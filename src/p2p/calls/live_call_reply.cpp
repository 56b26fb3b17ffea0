#include "p2p/calls/live_call_reply.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "core/app_error.h"
#include "core/log.h"
#include "p2p/calls/call_workers.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

using DepositAnswer = core::Result<MailboxDepositAck>;
using AckAnswer = core::Result<records::CallSignalAck>;

// The longest real wait between two readings of a clock that is not the system clock.
constexpr std::chrono::milliseconds kPollStep{5};

AckAnswer passed_on(DepositAnswer answer, const core::Uuid& call_id) {
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  return records::CallSignalAck{call_id, true};
}

void wait_and_forward(core::ReplySlot<DepositAnswer> slot, CallSignalReply& reply,
                      const core::Uuid& call_id, const core::Clock& clock,
                      std::chrono::steady_clock::time_point deadline) {
  const bool real = dynamic_cast<const core::SystemClock*>(&clock) != nullptr;
  for (;;) {
    const auto now = clock.monotonic_now();
    if (now >= deadline) {
      (void)reply.send(core::fail(core::AppErrorKind::PeerNotReachable));
      return;
    }
    const auto left = deadline - now;
    auto got = real ? slot.wait_for(left)
                    : slot.wait_for(std::min<std::chrono::steady_clock::duration>(left, kPollStep));
    if (got) {
      (void)reply.send(passed_on(std::move(*got), call_id));
      return;
    }
    // A dropped reply: the host refused the put or it failed. With the system clock the one
    // real wait has run to the limit.
    if (got.error() != core::ReplyError::TimedOut || real) {
      (void)reply.send(core::fail(core::AppErrorKind::PeerNotReachable));
      return;
    }
    if (!reply.is_wanted()) {
      return;
    }
  }
}

}  // namespace

std::optional<MailboxDepositReply> forward_live_call_reply(
    CallSignalReply reply, core::Uuid call_id, const core::Clock& clock,
    std::shared_ptr<core::BoundedWorkers> workers) {
  // The limit runs from the deposit, not from whenever the job gets to run.
  const auto deadline = clock.monotonic_now() + kLiveCallReplyWait;
  auto [deposit, slot] = core::make_reply_slot<DepositAnswer>();
  // Shared so that the reply can still be answered here when the job is refused.
  auto shared = std::make_shared<CallSignalReply>(std::move(reply));
  auto refused = std::make_shared<std::atomic<bool>>(false);
  post_call_job(std::move(workers), [shared, slot = std::move(slot), call_id, &clock, deadline,
                                     refused](core::JobTurn turn) mutable {
    if (turn != core::JobTurn::Run) {
      log_warn(kLog, "live call reply forwarding unavailable",
               {{"reason", turn == core::JobTurn::Full ? "full" : "stopped"}});
      refused->store(true);
      (void)shared->send(
          core::fail(core::AppError::internal("live call reply forwarding unavailable")));
      return;
    }
    try {
      wait_and_forward(std::move(slot), *shared, call_id, clock, deadline);
    } catch (const std::exception& error) {
      log_warn(kLog, "live call reply forwarding failed", {{"err", error.what()}});
    }
  });
  if (refused->load()) {
    return std::nullopt;
  }
  return std::move(deposit);
}

}  // namespace halvo::p2p
