#include "p2p/base/bootstrap_addrs.h"

#include <algorithm>
#include <unordered_set>

#include "p2p/base/address_class.h"
#include "p2p/base/dial_filters.h"
#include "storage/bootstrap_node_store.h"

namespace halvo::p2p {

using address::Protocol;

namespace {

std::optional<std::uint64_t> tcp_port(const Multiaddr& addr) {
  for (const auto& c : addr.components()) {
    if (c.protocol == Protocol::Tcp) {
      return c.number();
    }
  }
  return std::nullopt;
}

void dedupe_keep_first(std::vector<Multiaddr>& addrs) {
  std::unordered_set<Multiaddr> seen;
  std::erase_if(addrs, [&](const Multiaddr& a) { return !seen.insert(a).second; });
}

// A node's stored addresses with the extra ones (peer suffix cut), dialable, without repeats, in
// dial order.
std::vector<Multiaddr> with_extra_dial_addrs(std::vector<Multiaddr> addrs,
                                             const std::vector<Multiaddr>& extras) {
  for (const auto& extra : extras) {
    if (auto base = addr_without_peer_suffix(extra)) {
      addrs.push_back(std::move(*base));
    }
  }
  std::erase_if(addrs, [](const Multiaddr& a) { return !is_dialable_addr(a); });
  dedupe_keep_first(addrs);
  sort_by_dial_order(addrs);
  return addrs;
}

}  // namespace

std::vector<Multiaddr> bootstrap_node_dial_bases(const storage::BootstrapNodeView& node) {
  std::vector<Multiaddr> bases;
  for (const auto& text : node.multiaddrs) {
    auto parsed = Multiaddr::parse(text);
    if (!parsed) {
      continue;
    }
    if (auto base = addr_without_peer_suffix(*parsed)) {
      bases.push_back(std::move(*base));
    }
  }
  const bool tls_front = !node.turn_endpoints.empty() &&
                         std::any_of(bases.begin(), bases.end(), [](const Multiaddr& a) {
                           return tcp_port(a) == 443U && is_wss_addr(a);
                         });
  if (tls_front) {
    std::erase_if(bases, [](const Multiaddr& a) { return tcp_port(a) == 443U && !is_wss_addr(a); });
  }
  return bases;
}

std::vector<BootstrapDialTarget> list_bootstrap_dial_targets(
    const std::filesystem::path& profile_dir, const std::optional<PeerId>& only,
    const core::Clock& clock) {
  auto db = storage::open_db(profile_dir);
  if (!db) {
    return {};
  }
  return list_bootstrap_dial_targets(*db, only, clock);
}

std::vector<BootstrapDialTarget> list_bootstrap_dial_targets(storage::Storage& db,
                                                             const std::optional<PeerId>& only,
                                                             const core::Clock& clock) {
  auto nodes = storage::list_usable_bootstrap_nodes(db, clock);
  if (!nodes) {
    return {};
  }
  std::vector<std::pair<DialClass, BootstrapDialTarget>> keyed;
  std::unordered_set<std::string> seen;
  for (const auto& node : *nodes) {
    auto peer = PeerId::parse(node.peer_id);
    if (!peer || (only && *only != *peer)) {
      continue;
    }
    for (auto& base : bootstrap_node_dial_bases(node)) {
      auto cls = classify_dial_addr(base);
      if (!seen.insert(node.peer_id + " " + cls.text).second) {
        continue;
      }
      keyed.emplace_back(std::move(cls), BootstrapDialTarget{*peer, std::move(base)});
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<BootstrapDialTarget> out;
  out.reserve(keyed.size());
  for (auto& [cls, target] : keyed) {
    out.push_back(std::move(target));
  }
  return out;
}

std::vector<Multiaddr> bootstrap_dial_addrs_for_peer(const std::filesystem::path& profile_dir,
                                                     const PeerId& peer,
                                                     const std::vector<Multiaddr>& extras,
                                                     const core::Clock& clock) {
  auto db = storage::open_db(profile_dir);
  if (!db) {
    return with_extra_dial_addrs({}, extras);
  }
  return bootstrap_dial_addrs_for_peer(*db, peer, extras, clock);
}

std::vector<Multiaddr> bootstrap_dial_addrs_for_peer(storage::Storage& db, const PeerId& peer,
                                                     const std::vector<Multiaddr>& extras,
                                                     const core::Clock& clock) {
  std::vector<Multiaddr> addrs;
  for (auto& target : list_bootstrap_dial_targets(db, peer, clock)) {
    addrs.push_back(std::move(target.addr));
  }
  return with_extra_dial_addrs(std::move(addrs), extras);
}

std::vector<Multiaddr> bootstrap_relay_circuit_addrs(const std::filesystem::path& profile_dir,
                                                     const PeerId& relay, const PeerId& target,
                                                     const core::Clock& clock) {
  auto db = storage::open_db(profile_dir);
  if (!db) {
    return {};
  }
  return bootstrap_relay_circuit_addrs(*db, relay, target, clock);
}

std::vector<Multiaddr> bootstrap_relay_circuit_addrs(storage::Storage& db, const PeerId& relay,
                                                     const PeerId& target,
                                                     const core::Clock& clock) {
  // Only the given relay's circuits are kept, so only its targets are read.
  std::vector<Multiaddr> addrs;
  for (const auto& node : list_bootstrap_dial_targets(db, relay, clock)) {
    addrs.push_back(node.addr.with_peer_id(node.peer)
                        .with(address::Component{Protocol::P2pCircuit, {}})
                        .with_peer_id(target));
  }
  sort_by_dial_order(addrs);
  dedupe_keep_first(addrs);
  std::erase_if(addrs, [](const Multiaddr& a) { return !is_dialable_addr(a); });
  return addrs;
}

}  // namespace halvo::p2p
