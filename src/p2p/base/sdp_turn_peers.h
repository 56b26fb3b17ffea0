// TURN-peer lines of an SDP: one "a=x-halvo-turn-peer:<peer id>" attribute line per TURN node that
// stands behind a relay candidate of the description, so that the other side knows which helper
// node relays the session and can ask it first. Both functions are pure and cannot fail: unmatched
// URLs, malformed candidate lines and malformed attribute lines are skipped.
//
// The lines go after the fingerprint line and never touch it, so a DTLS fingerprint signature made
// before or after annotation stays valid for the SDP that is sent.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::p2p {

inline constexpr std::string_view kTurnPeerAttribute = "a=x-halvo-turn-peer:";

// A TURN node behind the relay candidates of a session: its peer id text and its URLs.
struct TurnNodeUrls {
  std::string turn_peer_id;
  std::vector<std::string> urls;

  friend bool operator==(const TurnNodeUrls&, const TurnNodeUrls&) = default;
};

// The SDP with one TURN-peer line (CR LF ended) for each node, in the given order, that has a
// turn: or turns: URL whose host is byte-for-byte the connection address of one of the SDP's relay
// candidates; a peer id is named once. Unchanged when no node matches.
[[nodiscard]] std::string annotate_sdp_turn_peers(std::string_view sdp,
                                                  std::span<const TurnNodeUrls> nodes);

// The peer id texts of the SDP's TURN-peer lines, trimmed, without empty ones and duplicates, in
// order of first appearance. The texts are not checked as peer ids here.
[[nodiscard]] std::vector<std::string> parse_sdp_turn_peers(std::string_view sdp);

}  // namespace halvo::p2p
