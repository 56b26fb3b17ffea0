// Line splitting shared by the SDP readers: lines end at LF and a CR directly before the LF is
// dropped (RFC 8866 section 5 requires CR LF; peers also send bare LF).
#pragma once

#include <string_view>
#include <vector>

namespace halvo::webrtc::detail {

[[nodiscard]] std::vector<std::string_view> split_sdp_lines(std::string_view sdp);
// Pieces of `text` separated by runs of ASCII white space.
[[nodiscard]] std::vector<std::string_view> split_ascii_space(std::string_view text);

}  // namespace halvo::webrtc::detail
