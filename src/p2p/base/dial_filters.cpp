/*
 * Holds the list stages that need neither the database nor the node state: the test for a dialable
 * address, the merge with known addresses, the move of a preferred address to the front, and the
 * cap. The cap keeps the order it is given, so the list must already be sorted best first. Lists
 * are taken by value and returned, so callers move them through.
 */
#include "p2p/base/dial_filters.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>

#include "p2p/base/address_class.h"
#include "p2p/base/detail/ip_ranges.h"

namespace halvo::p2p {

using address::Protocol;

namespace {

bool local_space(const Multiaddr& addr) {
  for (const auto& c : addr.components()) {
    if (c.protocol == Protocol::Ip4 &&
        (detail::ip4_rfc1918(c.value) || detail::ip4_link_local(c.value) ||
         detail::ip4_shared(c.value))) {
      return true;
    }
    if (c.protocol == Protocol::Ip6 &&
        (detail::ip6_link_local(c.value) || detail::ip6_unique_local(c.value))) {
      return true;
    }
  }
  return false;
}

// Circuits with an equal key compete for one place: two QUIC circuits through one relay share a
// key, while a TCP one through it has its own. The defaulted ordering lets it serve as a map key.
struct CircuitKey {
  PeerId relay;
  std::string kind;
  friend auto operator<=>(const CircuitKey&, const CircuitKey&) = default;
};

}  // namespace

bool is_dialable_addr(const Multiaddr& addr) {
  bool transport = false;
  for (const auto& c : addr.components()) {
    switch (c.protocol) {
      case Protocol::Ip4:
        if (detail::ip4_loopback(c.value) || detail::ip4_unspecified(c.value) ||
            detail::ip4_link_local(c.value)) {
          return false;
        }
        break;
      case Protocol::Ip6:
        if (detail::ip6_unspecified(c.value) || detail::ip6_loopback(c.value) ||
            detail::ip6_link_local(c.value)) {
          return false;
        }
        break;
      case Protocol::Tcp:
      case Protocol::Udp:
      case Protocol::QuicV1:
      case Protocol::P2pCircuit:
        transport = true;
        break;
      default:
        break;
    }
  }
  return transport;
}

std::vector<Multiaddr> limit_dial_candidates(std::vector<Multiaddr> list,
                                             storage::ConnectPolicy policy) {
  // Step 1: the best circuit of each (relay, base kind); it is remembered by its index.
  struct Best {
    std::uint16_t tier;
    std::string text;
    std::size_t index;
  };
  std::vector<std::optional<CircuitKey>> keys(list.size());
  std::map<CircuitKey, Best> best;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto relay = relay_peer_of_circuit_addr(list[i]);
    if (!relay) {
      continue;
    }
    const auto base = addr_without_peer_suffix(list[i]);
    CircuitKey key{*relay, std::string(base ? addr_transport_kind(*base) : kTransportOther)};
    // A lower tier is better, so a circuit whose base cannot be derived ranks last.
    const std::uint16_t tier = base ? classify_dial_addr(*base).tier : 255;
    std::string text = list[i].to_string();
    auto found = best.find(key);
    // An equal tier is settled by the text, not by the position; for identical entries the first
    // index stays, as the comparison is strict.
    if (found == best.end() ||
        std::tie(tier, text) < std::tie(found->second.tier, found->second.text)) {
      best[key] = Best{tier, std::move(text), i};
    }
    keys[i] = std::move(key);
  }

  // Step 2: the walk that admits circuits.
  std::vector<Multiaddr> admitted;
  std::vector<bool> admitted_circuit;
  std::map<PeerId, std::vector<std::string>> kinds_by_relay;
  std::size_t circuits = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!keys[i]) {
      admitted.push_back(std::move(list[i]));
      admitted_circuit.push_back(false);
      continue;
    }
    const auto& key = *keys[i];
    // Circuits are admitted in list order. If one key has tier 2 at index 0 and tier 1 at index 3,
    // index 0 is skipped and index 3 enters at its own place.
    auto& kinds = kinds_by_relay[key.relay];
    if (circuits >= kMaxCircuitCandidates || kinds.size() >= kMaxTransportKindsPerRelay ||
        std::find(kinds.begin(), kinds.end(), key.kind) != kinds.end() || best.at(key).index != i) {
      continue;
    }
    kinds.push_back(key.kind);
    ++circuits;
    admitted.push_back(std::move(list[i]));
    admitted_circuit.push_back(true);
  }
  // The circuit limits above still apply under LanOnly; the local limit and the overall cap do
  // not.
  if (policy == storage::ConnectPolicy::LanOnly) {
    return admitted;
  }

  // Step 4: the overall cap.
  const std::size_t budget = kMaxDialCandidates - std::min(circuits, kMaxDialCandidates);
  std::vector<Multiaddr> capped;
  std::size_t local_seen = 0;
  // Direct addresses may fill only what the admitted circuits leave: with a cap of 8 and 3
  // circuits, 5 direct ones. This keeps places for circuits sorted behind many direct addresses.
  std::size_t direct_kept = 0;
  for (std::size_t i = 0; i < admitted.size() && capped.size() < kMaxDialCandidates; ++i) {
    if (local_space(admitted[i])) {
      if (local_seen >= kMaxLocalCandidates) {
        continue;
      }
      ++local_seen;
    }
    if (admitted_circuit[i]) {
      capped.push_back(std::move(admitted[i]));
    } else if (direct_kept < budget) {
      ++direct_kept;
      capped.push_back(std::move(admitted[i]));
    }
  }
  return capped;
}

std::vector<Multiaddr> unique_dialable_addrs(const AddrSet* known, std::vector<Multiaddr> list) {
  if (known == nullptr) {
    return list;
  }
  // Seeded with the list, so known addresses are only appended when new; repeats already inside
  // the list stay.
  std::unordered_set<Multiaddr> seen(list.begin(), list.end());
  known->for_each([&](const Multiaddr& a) {
    if (is_dialable_addr(a) && seen.insert(a).second) {
      list.push_back(a);
    }
  });
  return list;
}

std::vector<Multiaddr> promote_to_front(std::vector<Multiaddr> list,
                                        const std::optional<Multiaddr>& preferred) {
  if (!preferred) {
    return list;
  }
  auto found = std::find(list.begin(), list.end(), *preferred);
  if (found != list.end() && found != list.begin()) {
    // Rotating keeps the order of the rest: a, b, c, d with c preferred becomes c, a, b, d.
    std::rotate(list.begin(), found, found + 1);
  }
  return list;
}

}  // namespace halvo::p2p
