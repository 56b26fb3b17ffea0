/*
 * Turns a routing-table update into remembered and stored routes, then into a wake of the peer's
 * outbox if that is worthwhile. The checks narrow step by step: an update without a dialable
 * address ends before memory or store is touched, and the idle state is asked for only once rows
 * are known to wait.
 */
#include "p2p/events/kad_events.h"

#include <vector>

#include "core/log.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/base/dial_filters.h"
#include "p2p/events/relay_health.h"
#include "storage/db.h"
#include "storage/outbox.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// Stores the routes and answers whether outbox rows wait for the peer (a store that does not
// open counts as none).
bool store_and_count(const std::filesystem::path& dir, const PeerId& peer,
                     const std::vector<Multiaddr>& addrs, const core::Clock& clock) {
  // Stored before the database is opened for the count, so a count that fails or finds nothing
  // does not cost the peer its new routes.
  persist_learned_routes(dir, peer, addrs, "kad", clock);
  auto db = storage::open_db(dir);
  if (!db)
    return false;
  auto pending = storage::has_pending_outbox_for_peer(*db, peer.to_string());
  return pending && *pending;
}

}  // namespace

Task<void> on_kad_event(NodeContext& ctx, const libp2p::KadEvent& event) {
  const auto* updated = std::get_if<libp2p::KadEvent::RoutingUpdated>(&event.kind);
  if (updated == nullptr)
    co_return;
  const PeerId& peer = updated->peer;
  std::vector<Multiaddr> kept;
  for (const auto& addr : updated->addresses) {
    if (is_dialable_addr(addr))
      kept.push_back(addr);
  }
  if (kept.empty())
    co_return;
  auto& known = ctx.state.peer_dial_addrs.get_or_insert(
      peer, [] { return AddrSet(kMaxAddrsPerPeer); }, [](auto&&) {});
  for (const auto& addr : kept)
    known.insert(addr);
  auto store = [dir = ctx.profile_dir, peer, kept, clock = &ctx.clock] {
    return store_and_count(dir, peer, kept, *clock);
  };
  auto storing = on_blocking_pool(ctx, std::move(store));
  const bool waiting = co_await std::move(storing);
  const std::string text = peer.to_string();
  if (!waiting) {
    log_trace(kLog, "Kademlia route outbox wake skipped: no pending rows for peer",
              {{"peer_id", text}});
    co_return;
  }
  const bool idle = co_await in_background_idle(ctx);
  // Idle pacing skips the wake alone; the addresses were already remembered and handed to the
  // store above.
  if (idle) {
    log_trace(kLog, "Kademlia route outbox wake skipped in deep idle", {{"peer_id", text}});
    co_return;
  }
  (void)ctx.outbox_wakes.send(OutboxPeerWake{peer, true});
}

}  // namespace halvo::p2p
