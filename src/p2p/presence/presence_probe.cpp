/*
 * Narrows an address list to what one dial may carry, and moves contacts with pending work to the
 * front of a pass. The selection fills its result in stages: a direct address, a circuit picked by
 * the seed, addresses that bring no relay twice, then whatever still fits. Both functions work
 * only on their arguments, so the caller has to keep the seed and raise it between dials.
 */
#include "p2p/presence/presence_probe.h"

#include <algorithm>
#include <optional>

namespace halvo::p2p {
namespace {

using address::Multiaddr;
using address::Protocol;

// The relay of a circuit address: the /p2p component right before /p2p-circuit.
std::optional<address::PeerId> circuit_relay(const Multiaddr& addr) {
  const auto components = addr.components();
  // Starts at 1 because the relay stands at i - 1. A circuit that names no relay gives nullopt,
  // just as a direct address does.
  for (std::size_t i = 1; i < components.size(); ++i) {
    if (components[i].protocol == Protocol::P2pCircuit &&
        components[i - 1].protocol == Protocol::P2p)
      return components[i - 1].peer_id();
  }
  return std::nullopt;
}

bool is_circuit(const Multiaddr& addr) {
  const auto components = addr.components();
  return std::ranges::any_of(components,
                             [](const auto& c) { return c.protocol == Protocol::P2pCircuit; });
}

}  // namespace

std::vector<Multiaddr> select_probe_addresses(std::span<const Multiaddr> addrs,
                                              std::uint64_t rotation_seed, std::size_t limit) {
  if (addrs.size() <= limit)
    return {addrs.begin(), addrs.end()};
  std::vector<Multiaddr> distinct;
  std::vector<address::PeerId> seen_relays;
  for (const auto& addr : addrs) {
    auto relay = circuit_relay(addr);
    if (!relay || std::ranges::find(seen_relays, *relay) != seen_relays.end())
      continue;
    seen_relays.push_back(*relay);
    distinct.push_back(addr);
  }
  std::vector<Multiaddr> out;
  auto held = [&](const Multiaddr& a) { return std::ranges::find(out, a) != out.end(); };
  if (auto direct = std::ranges::find_if(addrs, [](const auto& a) { return !is_circuit(a); });
      direct != addrs.end())
    out.push_back(*direct);
  // With 3 distinct relays, seed 4 gives 4 % 3 = 1, the second circuit, and seed 5 gives the
  // third.
  if (!distinct.empty())
    out.push_back(distinct[rotation_seed % distinct.size()]);
  for (const auto& addr : addrs) {
    if (out.size() >= limit)
      break;
    if (held(addr))
      continue;
    if (auto relay = circuit_relay(addr)) {
      const bool relay_held =
          std::ranges::any_of(out, [&](const Multiaddr& o) { return circuit_relay(o) == relay; });
      if (relay_held)
        continue;
    }
    out.push_back(addr);
  }
  // With limit 3 and four circuits of one relay, the loop above adds nothing to the first pick,
  // and this one fills the two places left.
  for (const auto& addr : addrs) {
    if (out.size() >= limit)
      break;
    if (!held(addr))
      out.push_back(addr);
  }
  return out;
}

std::vector<ProbeContact> order_probe_contacts(std::vector<ProbeContact> contacts,
                                               const PeerIdSet& pending) {
  auto has_pending = [&](const ProbeContact& c) {
    auto peer = address::PeerId::parse(c.peer_id_text);
    return peer && pending.contains(*peer);
  };
  std::stable_partition(contacts.begin(), contacts.end(), has_pending);
  return contacts;
}

}  // namespace halvo::p2p
