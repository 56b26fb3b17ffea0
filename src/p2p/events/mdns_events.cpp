#include "p2p/events/mdns_events.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "p2p/base/dial_candidates.h"
#include "p2p/base/peer_selection.h"
#include "p2p/dispatch/return_dials.h"
#include "p2p/link/outbox_wakes.h"
#include "storage/contact_lookup.h"
#include "storage/db.h"

namespace halvo::p2p {

namespace {

// The peers of the accepted contacts among those discovered, and the verified ones among them.
struct DiscoveredContacts {
  PeerIdSet verified;
  PeerIdSet accepted;
};

// Stores each route and answers which of the peers are contacts.
DiscoveredContacts store_discovered(const std::filesystem::path& dir,
                                    const std::vector<std::pair<PeerId, Multiaddr>>& found,
                                    const core::Clock& clock) {
  for (const auto& [peer, addr] : found)
    persist_learned_routes(dir, peer, {addr}, "mdns", clock);
  auto db = storage::open_db(dir);
  if (!db)
    return {};
  DiscoveredContacts out;
  if (auto contacts = storage::list_verified_contact_routes(*db))
    out.verified = verified_contact_peer_set(*contacts);
  if (auto contacts = storage::list_accepted_contact_routes(*db)) {
    for (const auto& row : *contacts)
      if (auto peer = PeerId::parse(row.peer_id))
        out.accepted.insert(std::move(*peer));
  }
  return out;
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
  const DiscoveredContacts contacts = co_await std::move(storing);
  for (const auto& [peer, addr] : found) {
    if (contacts.verified.contains(peer))
      state.presence.forget_route_answer(peer);
    co_await wake_peer_outbox_on_strong_route(ctx, peer, "mdns_discovered");
  }
  // An accepted contact on the LAN that this node is not connected to is dialled, so that it
  // shows as online (and its messages flow) from now on rather than from its first answer; one
  // that is connected or being dialled already is left alone.
  PeerIdSet dialled;
  for (const auto& [peer, addr] : found) {
    if (!contacts.accepted.contains(peer) || !dialled.insert(peer).second)
      continue;
    auto dialling = dial_contact_once(ctx, peer, "mdns_discovered");
    (void)co_await std::move(dialling);
  }
}

}  // namespace halvo::p2p
