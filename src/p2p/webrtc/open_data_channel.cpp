/*
 * Scans the route's sessions for a channel that can carry data to a peer now.
 */
#include "p2p/webrtc/open_data_channel.h"

#include "p2p/webrtc/data_route.h"

namespace halvo::p2p {

std::optional<OpenDataChannel> open_data_channel_to(const NodeState& state,
                                                    const address::PeerId& peer) {
  if (!state.webrtc.route)
    return std::nullopt;
  for (const auto& [id, session] : state.webrtc.route->sessions) {
    if (!session.shared || session.shared->peer != peer)
      continue;
    // The handle is fetched once and then tested, so the returned channel is the very one whose
    // state was read.
    auto channel = session.shared->current_channel();
    if (channel && channel->state() == webrtc::DataChannelState::Open)
      return OpenDataChannel{id, std::move(channel)};
  }
  return std::nullopt;
}

}  // namespace halvo::p2p
