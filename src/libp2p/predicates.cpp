/*
 * These are stateless lookups over what a peer advertises: the role checks share one text
 * comparison and differ only in the protocol id, and a scan picks an address without a circuit.
 * Empty lists give false or nullopt.
 */
#include "libp2p/predicates.h"

#include <algorithm>
#include <string_view>

namespace halvo::libp2p {
namespace {

// Versions are not interpreted: "/halvo/bootstrap/1.1.0" does not match "/halvo/bootstrap/1.1".
bool lists(std::span<const std::string> protocols, std::string_view id) {
  return std::ranges::any_of(protocols, [id](const std::string& p) { return p == id; });
}

}  // namespace

bool peer_supports_mailbox(std::span<const std::string> protocols) {
  return lists(protocols, "/halvo/mailbox/2.0.0");
}

bool peer_supports_relay_hop(std::span<const std::string> protocols) {
  return lists(protocols, "/libp2p/circuit/relay/0.2.0/hop");
}

bool peer_supports_bootstrap(std::span<const std::string> protocols) {
  return lists(protocols, "/halvo/bootstrap/1.1");
}

bool peer_supports_realtime_bridge(std::span<const std::string> protocols) {
  return lists(protocols, "/halvo/realtime-bridge/1.0.0");
}

std::optional<Multiaddr> first_non_circuit_address(std::span<const Multiaddr> addresses) {
  for (const auto& addr : addresses) {
    if (!addr.contains(Protocol::P2pCircuit))
      return addr;
  }
  return std::nullopt;
}

}  // namespace halvo::libp2p
