// Requests that arrive on a data channel, answered on the node strand by the same handlers that
// serve them over libp2p (the direct-message acceptance gate, the file-chunk evaluation), with
// the answer written back on the session's channel.
#pragma once

#include "p2p/base/context.h"
#include "records/webrtc_data_frame.h"

namespace halvo::p2p {

Task<void> answer_webrtc_frame_request(NodeContext& ctx, core::Uuid session_id, PeerId peer,
                                       records::WebRtcDataEnvelope envelope);

}  // namespace halvo::p2p
