#include "p2p/calls/call_expiry.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p2p/calls/call_signal_delivery.h"
#include "p2p/calls/inbound_call_signals.h"

namespace halvo::p2p {

Task<void> sweep_expired_calls(NodeContext& ctx) {
  if (!ctx.profile) {
    co_return;
  }
  std::shared_ptr<CallSlotCell> cell = ctx.profile->call_slot();
  if (!cell) {
    co_return;
  }
  auto work = [dir = ctx.profile_dir, clock = &ctx.clock, cell, sink = ctx.ui_events] {
    CallSignalScope scope{dir, *clock, *cell, nullptr, sink};
    return sweep_expired_calls(scope).has_value();
  };
  auto running = on_blocking_pool(ctx, std::move(work));
  (void)co_await std::move(running);
}

Task<void> send_missed_call_notice(NodeContext& ctx, const PeerId& peer, NodeEntry& signal) {
  auto* job = dynamic_cast<CallSignalJob*>(&signal);
  if (job != nullptr && !job->mailbox_fallback) {
    send_missed_call_notice(ctx, peer, job->signal());
  }
  co_return;
}

}  // namespace halvo::p2p
