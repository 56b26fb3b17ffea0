#include "p2p/events/identify_events.h"

#include <algorithm>
#include <vector>

#include "p2p/base/bootstrap_addrs.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/bridge/bridge_recovery.h"
#include "p2p/events/relay_health.h"
#include "p2p/link/parked_work.h"
#include "p2p/relays/relay_maintenance.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

namespace {

bool speaks(const libp2p::IdentifyInfo& info, std::string_view protocol) {
  return std::find(info.protocols.begin(), info.protocols.end(), protocol) != info.protocols.end();
}

// What the store says of a relay candidate: whether it is a stored helper node, and its relay
// bases (its stored addresses and the listen addresses cut before the peer suffix, dialable,
// without repeats, in dial order).
struct RelayLookup {
  bool stored = false;
  std::vector<Multiaddr> bases;
};

RelayLookup look_up_relay(storage::StorePool* stores, const std::filesystem::path& dir,
                          const PeerId& peer, const std::vector<Multiaddr>& listen,
                          const core::Clock& clock) {
  auto db = storage::borrow_db(stores, dir);
  if (!db)  // no stored node to read: the listen addresses alone
    return {false, bootstrap_dial_addrs_for_peer(dir, peer, listen, clock)};
  RelayLookup out;
  out.stored = !list_bootstrap_dial_targets(*db, peer, clock).empty();
  out.bases = bootstrap_dial_addrs_for_peer(*db, peer, listen, clock);
  return out;
}

// The peer's dialable listen addresses as its "identify" routes, on a connection borrowed from
// the node's store pool: the store keeps routes of contacts (and their active devices) only, so
// a stranger's identify, such as each of an attacker's fresh identities, writes nothing and,
// with a pooled connection idle, opens no database.
void store_identified_routes(storage::StorePool* stores, const std::filesystem::path& dir,
                             const PeerId& peer, const std::vector<Multiaddr>& kept,
                             const core::Clock& clock) {
  auto db = storage::borrow_db(stores, dir);
  if (db)
    persist_learned_routes(*db, peer, kept, "identify", clock);
}

}  // namespace

Task<void> on_identify_event(NodeContext& ctx, const libp2p::IdentifyEvent& event) {
  const auto* received = std::get_if<libp2p::IdentifyEvent::Received>(&event.kind);
  if (received == nullptr)
    co_return;
  const libp2p::IdentifyInfo& info = received->info;
  NodeState& state = ctx.state;
  const PeerId& peer = event.peer;

  std::vector<Multiaddr> kept;
  for (const auto& addr : info.listen_addrs) {
    if (is_dialable_addr(addr))
      kept.push_back(addr);
  }
  if (!kept.empty()) {
    auto& known = state.peer_dial_addrs.get_or_insert(
        peer, [] { return AddrSet(kMaxAddrsPerPeer); }, [](auto&&) {});
    for (const auto& addr : kept)
      known.insert(addr);
    // DHT servers and bootstrap nodes feed the Kademlia routing table.
    const bool kad_server = speaks(info, kKadProtocol) || speaks(info, kIpfsKadProtocol);
    if (kad_server || state.helpers.is_bootstrap(peer)) {
      for (const auto& addr : kept)
        (void)ctx.swarm->kademlia().add_address(peer, addr);
    }
    auto store = [stores = ctx.stores, dir = ctx.profile_dir, peer, kept, clock = &ctx.clock] {
      store_identified_routes(stores, dir, peer, kept, *clock);
      return true;
    };
    auto storing = on_blocking_pool(ctx, std::move(store));
    (void)co_await std::move(storing);
  }

  const bool bootstrap = state.helpers.is_bootstrap(peer);
  if (bootstrap && speaks(info, kMailboxProtocol))
    state.helpers.note_mailbox_host(peer);
  if (bootstrap && speaks(info, kRealtimeBridgeProtocol) &&
      (state.bridge.nodes.contains(peer) || state.bridge.nodes.size() < kMaxBridgeNodes)) {
    state.bridge.nodes.insert(peer);
    bool unlocked = false;
    if (ctx.profile) {
      const auto answer = ctx.profile->unlocked();
      unlocked = answer && *answer;
    }
    if (unlocked && bridge_registration_wanted(ctx, peer))
      co_await register_with_bridge(ctx, peer);
  } else if (bootstrap && state.bridge.awaiting_reconnect.contains(peer)) {
    // Back without the bridge protocol: the registration kept for its return has no use.
    state.bridge.forget_node(peer);
  }

  if (speaks(info, kRelayHopProtocol)) {
    auto lookup = [stores = ctx.stores, dir = ctx.profile_dir, peer, listen = info.listen_addrs,
                   clock = &ctx.clock] { return look_up_relay(stores, dir, peer, listen, *clock); };
    auto looking = on_blocking_pool(ctx, std::move(lookup));
    RelayLookup relay = co_await std::move(looking);
    if ((bootstrap || relay.stored) && !relay.bases.empty()) {
      state.relays.note_relay(peer, std::move(relay.bases));
      const bool idle = co_await in_background_idle(ctx);
      co_await maintain_relay_reservations(ctx, false, idle);
    }
  }

  co_await complete_bootstrap_probe(ctx, peer, event.connection, info);
}

}  // namespace halvo::p2p
