/*
 * Answers capacity and registration questions about a bridge and clears its state. Answers are
 * computed from the tables on each call, so no cached total has to be kept in step. Clearing one
 * bridge comes in two scopes, the wider calling the narrower, and neither touches pending_requests
 * or queues.
 */
#include "p2p/base/bridge_state.h"

namespace halvo::p2p {

std::size_t BridgeTables::in_flight(const PeerId& bridge) const {
  std::size_t count = 0;
  for (const auto& [id, request] : pending_requests) {
    if (request.bridge == bridge) {
      ++count;
    }
  }
  // A bridge without an entry counts as zero. Two protocol requests plus one C-HTTP frame give 3,
  // which equals kBridgeInFlightPerNode.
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
  awaiting_reconnect.clear();
}

void BridgeTables::forget_protocol_requests(const PeerId& bridge) {
  std::erase_if(pending_registrations,
                [&](const auto& entry) { return entry.second.bridge == bridge; });
  bool drain_dropped = false;
  // drains_in_flight is keyed by bridge and not by request, so the predicate also records whether
  // a drain to this bridge was erased.
  std::erase_if(drain_requests, [&](const auto& entry) {
    const bool ours = entry.second == bridge;
    drain_dropped = drain_dropped || ours;
    return ours;
  });
  // A drain over C-HTTP has no entry among the protocol's requests and stays in flight.
  if (drain_dropped) {
    drains_in_flight.erase(bridge);
  }
}

void BridgeTables::forget_node(const PeerId& bridge) {
  forget_protocol_requests(bridge);
  nodes.erase(bridge);
  registrations.erase(bridge);
  registration_retry_at.erase(bridge);
  registration_retries.erase(bridge);
  chttp_registrations.erase(bridge);
  // Erased without condition, because forget_protocol_requests keeps the mark when no protocol
  // drain was dropped.
  drains_in_flight.erase(bridge);
  drain_follow_ups.erase(bridge);
  awaiting_reconnect.erase(bridge);
}

}  // namespace halvo::p2p
