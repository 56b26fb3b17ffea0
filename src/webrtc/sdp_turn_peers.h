// The "a=x-halvo-turn-peer:" lines that tell the peer which TURN node stands behind each of the
// relay candidates of an SDP text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvo::webrtc {

// One TURN node as the caller knows it.
struct TurnNodeUrls {
  std::string peer_id;            // the node's peer id text
  std::vector<std::string> urls;  // its "turn:" / "turns:" URLs
};

// The host of a "turn:" or "turns:" URL (exact lower-case scheme): the text inside "[...]" when the
// rest begins with "[", else the text up to the first ":" or "?". Empty for any other scheme.
[[nodiscard]] std::string_view turn_url_host(std::string_view url);

// Appends one "a=x-halvo-turn-peer:<peer id>" line for each entry whose TURN URL host equals the
// connection address of a relay candidate of `sdp` (each peer id once, in entry order), with CR LF
// first when `sdp` does not end in CR LF. Returns `sdp` unchanged when nothing matches.
[[nodiscard]] std::string annotate_sdp_turn_peers(std::string_view sdp,
                                                  const std::vector<TurnNodeUrls>& nodes);

// The peer ids of the "a=x-halvo-turn-peer:" lines of `sdp`, trimmed, without empty texts and
// duplicates, in order of first appearance. Not validated as peer ids.
[[nodiscard]] std::vector<std::string> parse_sdp_turn_peers(std::string_view sdp);

}  // namespace halvo::webrtc
