/*
 * Starts a network epoch by telling the route, if one was made, and then clearing TURN health and
 * probes.
 */
#include "p2p/base/webrtc_state.h"

namespace halvo::p2p {

void WebRtcState::start_network_epoch() {
  if (route_hooks.start_epoch) {
    route_hooks.start_epoch();
  }
  forget_turn_routes();
}

void WebRtcState::forget_turn_routes() {
  turn_route_health.clear();
  turn_probes_started.clear();
}

}  // namespace halvo::p2p
