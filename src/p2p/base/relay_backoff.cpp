// The node-state readers of relay health: base back-offs, relay cool-downs and listeners.
#include "p2p/base/node_state.h"

namespace halvo::p2p {

std::optional<std::chrono::nanoseconds> NodeState::addr_backoff_deadline(
    const PeerId& peer, const Multiaddr& addr) const {
  return relays.base_backoff_remaining(peer, addr, clock_->monotonic_now());
}

std::optional<std::chrono::nanoseconds> NodeState::relay_peer_cooldown_remaining(
    const PeerId& relay) const {
  return relays.peer_cooldown_remaining(relay, clock_->monotonic_now());
}

bool NodeState::all_addrs_backing_off(const PeerId& peer,
                                      const std::vector<Multiaddr>& addrs) const {
  bool any = false;
  for (const auto& addr : addrs) {
    const auto base = addr_without_peer_suffix(addr);
    if (!base) {
      continue;
    }
    any = true;
    if (!addr_backoff_deadline(peer, *base)) {
      return false;
    }
  }
  return any;
}

bool NodeState::has_equal_or_better_relay_listener(const PeerId& relay,
                                                   const Multiaddr& addr) const {
  return relays.has_listener_within_tier(relay, classify_dial_addr(addr).tier);
}

}  // namespace halvo::p2p
