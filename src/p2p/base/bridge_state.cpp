#include "p2p/base/bridge_state.h"

namespace halvo::p2p {

std::size_t BridgeTables::in_flight(const PeerId& bridge) const {
  std::size_t count = 0;
  for (const auto& [id, request] : pending_requests) {
    if (request.bridge == bridge) {
      ++count;
    }
  }
  if (const auto found = chttp_in_flight.find(bridge); found != chttp_in_flight.end()) {
    count += found->second;
  }
  return count;
}

bool BridgeTables::registered_or_registering(const PeerId& bridge,
                                             std::chrono::system_clock::time_point now) const {
  if (const auto found = registrations.find(bridge);
      found != registrations.end() && found->second.active && found->second.expires_at > now) {
    return true;
  }
  for (const auto& [id, pending] : pending_registrations) {
    if (pending.bridge == bridge) {
      return true;
    }
  }
  return false;
}

void BridgeTables::forget_registrations() {
  registrations.clear();
  pending_registrations.clear();
  chttp_registrations.clear();
}

}  // namespace halvo::p2p
