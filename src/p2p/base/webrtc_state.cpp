#include "p2p/base/webrtc_state.h"

namespace halvo::p2p {

namespace {

// A shared table counts as empty when its lock is poisoned: pacing must not stall on a table
// that no one can read any more.
bool shared_empty(const std::shared_ptr<SharedSessionTable>& table) {
  if (!table) {
    return true;
  }
  auto locked = table->lock();
  return !locked || (*locked)->empty();
}

}  // namespace

WebRtcState::WebRtcState()
    : shared_sessions(
          std::make_shared<SharedSessionTable>("webrtc session table lock poisoned", kMaxSessions)),
      shared_pending(std::make_shared<SharedSessionTable>("webrtc pending table lock poisoned",
                                                          kMaxSessions)) {}

bool WebRtcState::idle() const {
  if (!mailbox_requests_in_flight.empty() || !sessions.empty() || !session_signals.empty() ||
      !pending_session_ids.empty() || !offers_queued_peers.empty()) {
    return false;
  }
  return shared_empty(shared_sessions) && shared_empty(shared_pending);
}

void WebRtcState::forget_turn_routes() {
  turn_route_health.clear();
  turn_probes_started.clear();
}

}  // namespace halvo::p2p
