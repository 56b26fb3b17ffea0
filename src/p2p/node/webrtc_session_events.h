// The router of the events the WebRTC stack posts about its sessions (WebRtcSessionEventBox):
// a request received over a data channel goes to the frame router (node/frame_requests.h) and
// then ends its request; any other event goes to the data sessions, and a channel that opens
// sends its peer's parked outbox rows over it at once.
// Runs on the node strand.
#pragma once

#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

Task<void> handle_webrtc_session_event(NodeContext& ctx, WebRtcSessionEventBox box);

}  // namespace halvo::p2p
