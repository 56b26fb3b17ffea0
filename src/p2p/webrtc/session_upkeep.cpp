#include "p2p/webrtc/session_upkeep.h"

#include <unordered_set>

#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/data_sessions.h"
#include "p2p/webrtc/signal_cache.h"

namespace halvo::p2p {

Task<void> prune_webrtc_sessions(NodeContext& ctx) {
  if (ctx.state.webrtc_route) {
    (void)prune_failed_sessions(ctx, std::nullopt,
                                "failed webrtc data session pruned and cooled down");
    auto due = take_due_redeposits(*ctx.state.webrtc_route, ctx.clock.monotonic_now());
    for (const auto& copy : due) {
      (void)redeposit_cached_signal(ctx, copy,
                                    "connection manager re-deposited pending webrtc signal");
    }
  }
  co_return;
}

Task<void> unpark_outbox_over_webrtc(NodeContext& ctx) {
  if (!ctx.state.webrtc_route) {
    co_return;
  }
  std::unordered_set<PeerId> peers;
  for (const auto& [id, session] : ctx.state.webrtc_route->sessions) {
    if (session.shared->channel_open.load()) {
      peers.insert(session.shared->peer);
    }
  }
  for (const auto& peer : peers) {
    (void)ctx.outbox_wakes.send(OutboxPeerWake{peer});
  }
  co_return;
}

}  // namespace halvo::p2p
