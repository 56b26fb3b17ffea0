// Which open WebRTC data channel reaches a peer: asked before a frame or a call signal is sent
// over the data route instead of a libp2p protocol.
//
// Node strand only (it reads NodeState); each session's channel slot is locked only to copy
// the handle.
#pragma once

#include <memory>
#include <optional>

#include "address/peer_id.h"
#include "core/uuid.h"
#include "p2p/base/node_state.h"
#include "webrtc/data_channel.h"

namespace halvo::p2p {

struct OpenDataChannel {
  core::Uuid session_id;
  std::shared_ptr<webrtc::DataChannel> channel;
};

// The first of the peer's sessions, in session-id order, whose channel is open; none when the
// peer has no session, or none with a channel, or none whose channel is open yet. A session
// still connecting does not hide an open one of the same peer.
[[nodiscard]] std::optional<OpenDataChannel> open_data_channel_to(const NodeState& state,
                                                                  const address::PeerId& peer);

}  // namespace halvo::p2p
