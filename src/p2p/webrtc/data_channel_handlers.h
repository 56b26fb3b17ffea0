// The handlers of a session's data channel, which run on the WebRTC stack's threads.
//
// attach_data_channel checks the label ("halvo-msg-v1" exactly), keeps the channel in the
// session's shared record and installs the open, close and message handlers. Open and close are
// posted to the node. Each message is decoded and checked against the channel's session;
// fragments are reassembled under the session's lock (the reassembler keeps at most 8 groups
// for 60 s, so a peer cannot make the node buffer without bound); answers to this node's
// requests go straight to their waiters; requests are posted to the node, whose handlers answer
// them on the same channel. Nothing here blocks or touches the node's state.
#pragma once

#include <memory>

#include "p2p/webrtc/data_route.h"

namespace halvo::p2p {

// False (with a warning) for a foreign label: nothing is attached.
bool attach_data_channel(const std::shared_ptr<DataSessionShared>& session,
                         std::shared_ptr<webrtc::DataChannel> channel,
                         std::shared_ptr<EventPoster> poster,
                         std::shared_ptr<WebRtcWaiters> waiters);

// One message of the channel (exposed for tests).
void handle_data_channel_message(DataSessionShared& session, EventPoster& poster,
                                 WebRtcWaiters& waiters, core::ByteView message,
                                 std::chrono::steady_clock::time_point now);

// Writes one frame as its messages, fragmenting what does not fit one; "native WebRTC: " and
// the stack's text when a write fails (later messages are not written).
[[nodiscard]] core::Result<void> webrtc_send_frame(webrtc::DataChannel& channel,
                                                   const records::WebRtcDataEnvelope& envelope);

}  // namespace halvo::p2p
