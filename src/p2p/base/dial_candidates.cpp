/*
 * Builds the address list for a dial or a presence probe by passing one vector through fixed
 * stages: gather, add the addresses already reached, filter, sort, cap. Both builds hold one
 * database lease for their whole run and hand its raw pointer to the helpers in the unnamed
 * namespace, which treat a failed read as a missing source. The connect policy is settled first,
 * because the ranking of stored routes, the sort and the final bound depend on it. The filters run
 * before the cap, so refused addresses use up none of its places. Routes written by
 * persist_learned_routes are a source for later builds.
 */
#include "p2p/base/dial_candidates.h"

#include <unordered_set>

#include "core/log.h"
#include "p2p/base/address_class.h"
#include "p2p/base/bootstrap_addrs.h"
#include "p2p/base/dial_filters.h"
#include "p2p/base/route_class.h"
#include "storage/bootstrap_node_store.h"
#include "storage/contact_routes.h"
#include "storage/db.h"
#include "storage/route_ranking.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo::p2p::node::dial_candidates"};

using storage::ConnectPolicy;

// The stored routes of the peer best first, and its most recent successful route.
struct StoredRoutes {
  std::vector<Multiaddr> ranked;
  // Empty when no success is recorded, the lookup fails or the text does not parse;
  // promote_to_front then leaves the list as it is.
  std::optional<Multiaddr> last_success;
};

// The two lookups fail independently: a failed ranking still lets the last successful route
// through, and the reverse. A stored text that no longer parses is skipped, so one bad row does
// not cost the peer its other routes.
StoredRoutes read_stored_routes(storage::Storage& db, const PeerId& peer, bool lan_preference,
                                const core::Clock& clock) {
  StoredRoutes out;
  const auto key = peer.to_string();
  if (auto ranked = storage::rank_contact_routes(db, key, lan_preference, clock)) {
    out.ranked.reserve(ranked->size());
    for (const auto& text : *ranked) {
      if (auto addr = Multiaddr::parse(text)) {
        out.ranked.push_back(std::move(*addr));
      }
    }
  }
  // Two levels are tested: the outer one is the success of the query, the inner one whether a
  // route was found.
  if (auto last = storage::most_recent_successful_route(db, key, lan_preference, clock);
      last && *last) {
    if (auto addr = Multiaddr::parse(**last)) {
      out.last_success = std::move(*addr);
    }
  }
  return out;
}

// Reads the cache through a const state, so an expired entry stays where it is;
// cached_presence_circuit_routes is the variant that also removes it.
std::vector<Multiaddr> fresh_presence_routes(const NodeState& state, const PeerId& peer) {
  return state.presence.fresh_circuit_routes(peer, state.clock().wall_now());
}

// DegradedNoUplink counts as restricted too, not just LanOnly, so losing the uplink is enough to
// turn on the LAN preference in the ranking and the sort.
bool lan_restricted(ConnectPolicy policy) {
  return policy != ConnectPolicy::Standard;
}

// load_connect_policy on a connection; null when the database could not be opened.
ConnectPolicy connect_policy_of(bool bootstrap_uplink_up, storage::Storage* db) {
  // Stands in for the stored policy when there is no connection or the read fails, so a storage
  // error cannot produce LanOnly.
  const ConnectPolicy fallback =
      bootstrap_uplink_up ? ConnectPolicy::Standard : ConnectPolicy::DegradedNoUplink;
  if (db == nullptr) {
    return fallback;
  }
  auto stored = storage::get_connect_policy(*db);
  if (!stored) {
    return fallback;
  }
  // Tested before the uplink, because LanOnly must hold whether or not a bootstrap node is
  // connected. For the other values the uplink decides: a stored Standard gives Standard with it
  // and DegradedNoUplink without it.
  if (*stored == ConnectPolicy::LanOnly) {
    return ConnectPolicy::LanOnly;
  }
  return bootstrap_uplink_up ? *stored : ConnectPolicy::DegradedNoUplink;
}

// Makes one lookup per address, keyed by the peer and the exact address text, so a block on one
// spelling of an address does not cover another, such as the same address with a /p2p suffix.
std::vector<Multiaddr> drop_blocked_routes_on(storage::Storage& db, const PeerId& peer,
                                              std::vector<Multiaddr> list,
                                              const core::Clock& clock) {
  const auto key = peer.to_string();
  std::erase_if(list, [&](const Multiaddr& addr) {
    auto blocked = storage::is_route_blocked(db, key, addr.to_string(), clock);
    return blocked && *blocked;
  });
  return list;
}

// The one connection a whole candidate build reads through: borrowed from the node's pool (a
// fresh one without a pool); null when the database cannot be opened, which removes every store
// source, as when each source failed to open it on its own.
std::optional<storage::PooledStore> borrow_for_build(storage::StorePool* stores,
                                                     const std::filesystem::path& profile_dir) {
  auto db = storage::borrow_db(stores, profile_dir);
  if (!db) {
    return std::nullopt;
  }
  return std::optional<storage::PooledStore>(std::in_place, std::move(*db));
}

// The pointer leads into the lease, so the caller must keep the lease alive for as long as it uses
// the pointer. The first dereference opens the optional, the second reaches the storage behind the
// pooled handle.
storage::Storage* storage_of(std::optional<storage::PooledStore>& lease) {
  return lease ? &**lease : nullptr;
}

}  // namespace

ConnectPolicy load_connect_policy(bool bootstrap_uplink_up,
                                  const std::filesystem::path& profile_dir) {
  auto db = storage::open_db(profile_dir);
  return connect_policy_of(bootstrap_uplink_up, db ? &*db : nullptr);
}

std::vector<Multiaddr> drop_blocked_routes(const std::filesystem::path& profile_dir,
                                           const PeerId& peer, std::vector<Multiaddr> list,
                                           const core::Clock& clock) {
  auto db = storage::open_db(profile_dir);
  if (!db) {
    return list;
  }
  return drop_blocked_routes_on(*db, peer, std::move(list), clock);
}

std::vector<Multiaddr> drop_unhealthy_circuit_candidates(const NodeState& state,
                                                         const PeerId& target,
                                                         std::vector<Multiaddr> list) {
  const auto before = list.size();
  std::erase_if(list, [&](const Multiaddr& addr) {
    // No relay means a direct address, which relay health does not concern.
    const auto relay = relay_peer_of_circuit_addr(addr);
    if (!relay) {
      return false;
    }
    // A cooldown covers the whole relay peer and removes every circuit through it. The backoff
    // below covers one base address, so a relay that backs off on one base can still be used
    // through another.
    if (state.relay_peer_cooldown_remaining(*relay)) {
      return true;
    }
    const auto base = addr_without_peer_suffix(addr);
    return base && state.addr_backoff_deadline(*relay, *base).has_value();
  });
  if (const auto dropped = before - list.size(); dropped > 0) {
    log_debug(kLog, "dropped circuit candidates through unhealthy relay peers or bases",
              {{"peer_id", target.to_string()}, {"dropped", dropped}});
  }
  return list;
}

void record_dialing_addrs(NodeState& state, const PeerId& peer,
                          const std::vector<Multiaddr>& list) {
  // Returning early keeps an empty dial from creating an entry for the peer in the table.
  if (list.empty()) {
    return;
  }
  auto& set = state.dialing_addrs.get_or_insert(
      peer, [] { return AddrSet{kMaxAddrsPerPeer}; }, [](auto&&) {});
  for (const auto& addr : list) {
    set.insert(addr);
  }
}

std::vector<Multiaddr> cached_presence_circuit_routes(NodeState& state, const PeerId& peer) {
  return state.presence.fresh_circuit_routes_or_forget(peer, state.clock().wall_now());
}

std::vector<Multiaddr> collect_https_mailbox_endpoints(const NodeState& state,
                                                       const std::filesystem::path& profile_dir,
                                                       const PeerId& helper) {
  std::vector<Multiaddr> out;
  std::unordered_set<Multiaddr> seen;
  auto take = [&](const Multiaddr& addr) {
    // The set is asked last, so only accepted addresses enter it, and the first source to offer an
    // address fixes its place in the result.
    if (is_wss_addr(addr) && is_dialable_addr(addr) && seen.insert(addr).second) {
      out.push_back(addr);
    }
  };
  if (const auto* known = state.peer_dial_addrs.find(helper)) {
    known->for_each(take);
  }
  // The learned addresses are already in the result here, so a database that cannot be opened only
  // costs those of the stored record.
  if (auto db = storage::open_db(profile_dir)) {
    if (auto nodes = storage::list_usable_bootstrap_nodes(*db, state.clock())) {
      const auto key = helper.to_string();
      for (const auto& node : *nodes) {
        if (node.peer_id != key) {
          continue;
        }
        for (const auto& text : node.multiaddrs) {
          if (auto addr = Multiaddr::parse(text)) {
            take(*addr);
          }
        }
      }
    }
  }
  return out;
}

std::vector<Multiaddr> build_presence_probe_candidates(const NodeState& state,
                                                       const std::filesystem::path& profile_dir,
                                                       const PeerId& peer,
                                                       std::vector<Multiaddr> contact_addrs,
                                                       storage::StorePool* stores) {
  auto lease = borrow_for_build(stores, profile_dir);
  storage::Storage* db = storage_of(lease);
  const auto policy = connect_policy_of(state.helpers.uplink_up(), db);
  StoredRoutes stored;
  if (db != nullptr) {
    stored = read_stored_routes(*db, peer, lan_restricted(policy), state.clock());
  }
  auto list = std::move(contact_addrs);
  list.insert(list.end(), stored.ranked.begin(), stored.ranked.end());
  // Adds the known addresses after the contact's and the stored ones. It tests only what it adds,
  // which is why the whole list goes through is_dialable_addr again before the cap.
  list = unique_dialable_addrs(state.peer_dial_addrs.find(peer), std::move(list));
  if (db != nullptr) {
    list = drop_blocked_routes_on(*db, peer, std::move(list), state.clock());
  }
  list = drop_unhealthy_circuit_candidates(state, peer, std::move(list));
  list = sort_dial_candidates_by_route_class(peer, std::move(list), lan_restricted(policy));
  std::erase_if(list, [](const Multiaddr& a) { return !is_dialable_addr(a); });
  return limit_dial_candidates(std::move(list), policy);
}

std::vector<Multiaddr> build_peer_dial_candidates(const NodeState& state,
                                                  const std::filesystem::path& profile_dir,
                                                  const PeerId& target,
                                                  std::vector<Multiaddr> hints, bool use_presence,
                                                  storage::StorePool* stores) {
  const auto& clock = state.clock();
  // Every store step below reads through this one connection: opening one costs about a
  // millisecond, more than the whole build on an open connection.
  auto lease = borrow_for_build(stores, profile_dir);
  storage::Storage* db = storage_of(lease);

  // 1. The effective policy and the presence routes.
  ConnectPolicy policy = ConnectPolicy::Standard;
  std::vector<Multiaddr> presence;
  if (use_presence) {
    if (db != nullptr) {
      if (auto stored = storage::get_connect_policy(*db)) {
        // Differs from connect_policy_of in one case: a stored policy other than LanOnly becomes
        // Standard, not DegradedNoUplink, when the uplink is down. The LAN preference therefore
        // stays off for a dial that uses presence. A failed read leaves the initial Standard.
        policy = *stored == ConnectPolicy::LanOnly ? ConnectPolicy::LanOnly
                 : state.helpers.uplink_up()       ? *stored
                                                   : ConnectPolicy::Standard;
      }
    }
    presence = fresh_presence_routes(state, target);
  } else {
    policy = connect_policy_of(state.helpers.uplink_up(), db);
  }
  const bool lan_preference = lan_restricted(policy);

  // 2, 3. Stored routes after the hints and the presence routes.
  StoredRoutes stored;
  if (db != nullptr) {
    stored = read_stored_routes(*db, target, lan_preference, clock);
  }
  std::vector<Multiaddr> list = std::move(hints);
  // The presence routes are copied, not moved, because step 10 needs them again to recognise its
  // leading addresses.
  list.insert(list.end(), presence.begin(), presence.end());
  list.insert(list.end(), stored.ranked.begin(), stored.ranked.end());

  // 4. Circuits through the relays already named, built from their stored addresses.
  std::unordered_set<PeerId> relays;
  // A set, so each relay's stored addresses are read once however many circuits name it. Known
  // addresses join the list only later, so a relay that appears in them alone is not expanded
  // here.
  for (const auto& addr : list) {
    if (auto relay = relay_peer_of_circuit_addr(addr)) {
      relays.insert(*relay);
    }
  }
  if (!relays.empty() && db != nullptr) {
    std::unordered_set<Multiaddr> present(list.begin(), list.end());
    for (const auto& relay : relays) {
      for (auto& circuit : bootstrap_relay_circuit_addrs(*db, relay, target, clock)) {
        // The set starts with the whole list and grows with each addition, so a circuit is added
        // once even when a hint already held it or a relay yields it twice.
        if (present.insert(circuit).second) {
          list.push_back(std::move(circuit));
        }
      }
    }
  }

  // 5-8. Reached addresses, then the filters and the route-class order.
  list = unique_dialable_addrs(state.peer_dial_addrs.find(target), std::move(list));
  if (db != nullptr) {
    list = drop_blocked_routes_on(*db, target, std::move(list), clock);
  }
  list = drop_unhealthy_circuit_candidates(state, target, std::move(list));
  list = sort_dial_candidates_by_route_class(target, std::move(list), lan_preference);
  // Hints come from peers (a sender's listen addresses): loopback, unspecified and link-local
  // addresses are refused here as on every dial path, so two nodes never meet on 127.0.0.1.
  std::erase_if(list, [](const Multiaddr& a) { return !is_dialable_addr(a); });
  // One address once: a hint that is also a stored route (or gained its /p2p suffix above) would
  // otherwise be dialled twice and take two of the capped places.
  {
    std::unordered_set<Multiaddr> seen;
    std::erase_if(list, [&seen](const Multiaddr& a) { return !seen.insert(a).second; });
  }

  // 9. The last successful route first.
  list = promote_to_front(std::move(list), stored.last_success);

  // 10. Fresh presence routes lead, followed by at most two other addresses.
  if (!presence.empty()) {
    // Membership is tested by address text against the filtered list, so a presence route that a
    // filter removed does not come back. With presence P1 and P2, the list D1, P1, D2, D3, P2
    // becomes P1, P2, D1, D2: each group keeps its order and D3 is dropped. The promotion in step
    // 9 matters here, as it puts a direct last success first among the others, inside the two
    // places.
    std::unordered_set<std::string> presence_texts;
    for (const auto& route : presence) {
      presence_texts.insert(route.to_string());
    }
    std::vector<Multiaddr> leading;
    std::vector<Multiaddr> others;
    std::unordered_set<Multiaddr> taken;
    for (auto& addr : list) {
      if (!taken.insert(addr).second) {
        continue;
      }
      if (presence_texts.contains(addr.to_string())) {
        leading.push_back(std::move(addr));
      } else if (others.size() < 2) {
        others.push_back(std::move(addr));
      }
    }
    leading.insert(leading.end(), others.begin(), others.end());
    list = std::move(leading);
  }

  // 11, 12. The bound, and the last successful route first again.
  list = limit_dial_candidates(std::move(list), policy);
  // Step 10 may have put the presence routes ahead of it: P1, P2, D1, D2 with D1 as the last
  // success becomes D1, P1, P2, D2. Promotion only moves an entry that is still listed, so a
  // blocked or capped route does not return.
  return promote_to_front(std::move(list), stored.last_success);
}

void persist_learned_routes(const std::filesystem::path& profile_dir, const PeerId& peer,
                            const std::vector<Multiaddr>& addrs, std::string_view source,
                            const core::Clock& clock) {
  if (addrs.empty()) {
    return;
  }
  auto db = storage::open_db(profile_dir);
  if (!db) {
    return;
  }
  persist_learned_routes(*db, peer, addrs, source, clock);
}

void persist_learned_routes(storage::Storage& db, const PeerId& peer,
                            const std::vector<Multiaddr>& addrs, std::string_view source,
                            const core::Clock& clock) {
  // Tested here as well because callers that hold a connection enter at this overload directly.
  if (addrs.empty()) {
    return;
  }
  const auto route_texts = multiaddrs_to_texts(addrs);
  const auto key = peer.to_string();
  if (auto stored = storage::upsert_contact_route(db, key, route_texts, source, clock); !stored) {
    log_debug(kLog, "persist learned routes failed", {{"err", stored.error()}, {"peer_id", key}});
  }
}

std::string describe_dial_addr(const Multiaddr& addr) {
  std::string text = addr.to_string();
  if (const auto peer = addr.last_peer_id()) {
    const std::string suffix = "/p2p/" + peer->to_string();
    // The suffix is cut only at the very end. A text that ends in /p2p-circuit stays whole, since
    // the relay's /p2p part lies in the middle and is needed to tell which relay it names.
    if (text.size() >= suffix.size() && text.ends_with(suffix)) {
      text.resize(text.size() - suffix.size());
    }
  }
  // The kind is taken from the full address, not from the shortened text.
  std::string out(addr_transport_kind(addr));
  out += '|';
  out += text;
  return out;
}

}  // namespace halvo::p2p
