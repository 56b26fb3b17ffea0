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

void BridgeTables::forget_registrations() {
  registrations.clear();
  pending_registrations.clear();
  chttp_registrations.clear();
}

}  // namespace halvo::p2p
