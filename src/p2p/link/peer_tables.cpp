/*
 * Compares, filters and records peer addresses, and ends a peer's cooldown once it has run out.
 * The cooldown check and the candidate recording change tables that the caller passes in, while
 * the failure record opens the profile's database anew on each call.
 */
#include "p2p/link/peer_tables.h"

#include <unordered_set>

#include "core/log.h"
#include "core/log_if_failed.h"
#include "p2p/base/dial_filters.h"
#include "storage/db.h"
#include "storage/route_ranking.h"

namespace halvo::p2p {

namespace {
const core::Logger kLog{"halvo_messenger_lib::p2p::node"};
}  // namespace

std::string addr_with_peer_suffix(const Multiaddr& addr, const PeerId& peer) {
  // An address with no trailing peer id gives an empty optional, which equals no peer, so it gets
  // the suffix too.
  if (addr.trailing_peer_id() == peer) {
    return addr.to_string();
  }
  return addr.to_string() + "/p2p/" + peer.to_string();
}

std::vector<Multiaddr> unique_addrs(std::vector<Multiaddr> list) {
  std::unordered_set<std::string> seen;
  std::vector<Multiaddr> out;
  out.reserve(list.size());
  for (auto& addr : list) {
    if (seen.insert(addr.to_string()).second) {
      out.push_back(std::move(addr));
    }
  }
  return out;
}

bool peer_cooldown_elapsed(PeerMap<Instant>& table, const PeerId& peer, Instant now) {
  const Instant* until = table.find(peer);
  if (until == nullptr) {
    return true;
  }
  // With an instant of 100, a call at 99 returns false and keeps the entry; a call at 100 removes
  // it and returns true.
  if (*until > now) {
    return false;
  }
  table.erase(peer);
  return true;
}

void record_dial_failure(const std::filesystem::path& profile_dir, const PeerId& peer,
                         const Multiaddr& addr, std::string_view error_text,
                         const core::Clock& clock) {
  auto db = storage::open_db(profile_dir);
  if (!db) {
    return;
  }
  core::log_if_failed(kLog, "record_route_dial_failure",
                      storage::record_route_dial_failure(*db, peer.to_string(), addr.to_string(),
                                                         error_text, clock));
}

std::vector<Multiaddr> dialable_candidates(NodeState& state, const PeerId& peer,
                                           const std::vector<Multiaddr>& candidates) {
  auto& known = state.peer_dial_addrs.get_or_insert(
      peer, [] { return AddrSet{kMaxAddrsPerPeer}; }, [](auto&&) {});
  std::vector<Multiaddr> fresh;
  for (const auto& addr : candidates) {
    // The dialable test comes first, so an address that fails it never enters the known set or
    // takes up room there.
    if (is_dialable_addr(addr) && known.insert(addr)) {
      fresh.push_back(addr);
    }
  }
  return fresh;
}

}  // namespace halvo::p2p
