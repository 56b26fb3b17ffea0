#include "p2p/events/mdns_events.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "p2p/base/dial_candidates.h"
#include "p2p/base/peer_selection.h"
#include "p2p/link/outbox_wakes.h"
#include "storage/contact_lookup.h"
#include "storage/db.h"

namespace halvo::p2p {

namespace {

// Stores each route and answers which of the peers are verified contacts.
PeerIdSet store_discovered(const std::filesystem::path& dir,
                           const std::vector<std::pair<PeerId, Multiaddr>>& found,
                           const core::Clock& clock) {
  for (const auto& [peer, addr] : found)
    persist_learned_routes(dir, peer, {addr}, "mdns", clock);
  auto db = storage::open_db(dir);
  if (!db)
    return {};
  auto contacts = storage::list_verified_contact_routes(*db);
  if (!contacts)
    return {};
  return verified_contact_peer_set(*contacts);
}

}  // namespace

Task<void> on_mdns_event(NodeContext& ctx, const libp2p::MdnsEvent& event) {
  NodeState& state = ctx.state;
  if (const auto* expired = std::get_if<libp2p::MdnsEvent::Expired>(&event.kind)) {
    for (const auto& [peer, addr] : expired->peers) {
      if (auto* known = state.peer_dial_addrs.find(peer))
        known->erase(addr);  // the entry stays, also when empty
    }
    co_return;
  }
  const auto& discovered = std::get<libp2p::MdnsEvent::Discovered>(event.kind);
  std::vector<std::pair<PeerId, Multiaddr>> found;
  for (const auto& [peer, addr] : discovered.peers) {
    if (!is_dialable_addr(addr))
      continue;
    state.peer_dial_addrs
        .get_or_insert(
            peer, [] { return AddrSet(kMaxAddrsPerPeer); }, [](auto&&) {})
        .insert(addr);
    found.emplace_back(peer, addr);
  }
  if (found.empty())
    co_return;
  auto store = [dir = ctx.profile_dir, found, clock = &ctx.clock] {
    return store_discovered(dir, found, *clock);
  };
  auto storing = on_blocking_pool(ctx, std::move(store));
  const PeerIdSet verified = co_await std::move(storing);
  for (const auto& [peer, addr] : found) {
    if (verified.contains(peer))
      state.presence.forget_route_answer(peer);
    co_await wake_peer_outbox_on_strong_route(ctx, peer, "mdns_discovered");
  }
}

}  // namespace halvo::p2p
