#include "p2p/handlers/bridge_chttp_done.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "p2p/bridge/bridge_chttp.h"
#include "p2p/handlers/realtime_bridge.h"

namespace halvo::p2p {

Task<void> bridge_chttp_done(NodeContext& ctx, BridgeChttpDone command) {
  if (!command.outcome) {
    co_return;
  }
  auto delivering = deliver_drained_bridge_frames(
      ctx, apply_bridge_chttp_outcome(ctx, std::move(*command.outcome)));
  co_await std::move(delivering);
}

}  // namespace halvo::p2p
