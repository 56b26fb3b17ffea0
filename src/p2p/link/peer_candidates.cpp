#include "p2p/link/peer_candidates.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "libp2p/kad/kademlia.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/link/peer_tables.h"

namespace halvo::p2p {

Task<std::vector<Multiaddr>> dialable_peer_candidates(NodeContext& ctx, const PeerId& peer,
                                                      std::vector<Multiaddr> extra,
                                                      bool add_to_kademlia) {
  const NodeState* state = &ctx.state;
  // Named locals, not temporaries, around co_await (GCC 12 destroys a temporary lambda's
  // captures twice there).
  auto work = [state, dir = ctx.profile_dir, stores = ctx.stores, peer,
               extra = std::move(extra)]() {
    return build_peer_dial_candidates(*state, dir, peer, extra, /*use_presence=*/false, stores);
  };
  auto running = on_blocking_pool(ctx, std::move(work));
  auto list = co_await std::move(running);
  const auto fresh = dialable_candidates(ctx.state, peer, list);
  if (add_to_kademlia) {
    for (const auto& addr : fresh) {
      // A full bucket refuses the address; the dial goes ahead all the same.
      (void)ctx.swarm->kademlia().add_address(peer, addr);
    }
  }
  co_return list;
}

}  // namespace halvo::p2p
