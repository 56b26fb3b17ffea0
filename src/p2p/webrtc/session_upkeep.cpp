#include "p2p/webrtc/session_upkeep.h"

#include <unordered_set>

#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/data_sessions.h"

namespace halvo::p2p {

Task<void> prune_webrtc_sessions(NodeContext& ctx) {
  if (ctx.state.webrtc_route) {
    (void)prune_failed_sessions(ctx, std::nullopt,
                                "failed webrtc data session pruned and cooled down");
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
