// Reading what the native call engine needs from a peer's SDP.
#pragma once

#include <optional>
#include <string_view>

namespace halvo::shell {

// The RTP payload type that the first audio section of `sdp` offers for Opus (48 kHz), or none.
// An answer must send Opus with this payload type: webrtcbin otherwise adds a second
// transceiver of its own and answers the offered one recvonly, and the peer hears silence.
[[nodiscard]] std::optional<int> offered_opus_payload_type(std::string_view sdp);

}  // namespace halvo::shell
