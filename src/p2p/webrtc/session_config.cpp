/*
 * Derives a data session's connection settings from its role, and a log text from its TURN peers.
 */
#include "p2p/webrtc/session_config.h"

namespace halvo::p2p {

webrtc::PeerConnectionConfig data_session_config(SessionRole role,
                                                 const std::vector<IceServerEntry>& ice_servers) {
  webrtc::PeerConnectionConfig config;
  config.ice_servers = to_rtc_ice_servers(ice_servers);
  if (role == SessionRole::Answerer) {
    config.ice_failed_timeout = kAnswererIceFailedTimeout;
  }
  return config;
}

std::string configured_relays_text(const std::vector<PeerId>& turn_peers) {
  std::string text;
  for (const PeerId& peer : turn_peers) {
    // The comma goes before every id but the first, so peers A and B give "A,B".
    if (!text.empty()) {
      text += ',';
    }
    text += peer.to_string();
  }
  return text;
}

}  // namespace halvo::p2p
