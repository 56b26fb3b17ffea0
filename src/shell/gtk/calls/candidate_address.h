// The connection address of an ICE candidate line, and the browsers' mDNS host names.
//
// Browsers hide their local addresses behind a random "<uuid>.local" name (RFC 8445 candidates
// with mDNS names, draft-ietf-mmusic-mdns-ice-candidates). libnice cannot use such a name, so the
// engine resolves it first and hands webrtcbin the line with the address in its place, or refuses
// the candidate with a log line when the name does not resolve.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo::shell {

struct CandidateAddress {
  std::string address;  // the fifth field of the line: an IP literal or a host name
  bool mdns = false;    // a host name under ".local"
};

// The address of a "candidate:<foundation> <component> <transport> <priority> <address> <port>
// typ <type> ..." line (with or without the "a=" prefix); none when the line has not that form.
[[nodiscard]] std::optional<CandidateAddress> candidate_address(std::string_view line);

// The line with its address field replaced by `address`; the line unchanged when it has no
// address field.
[[nodiscard]] std::string with_candidate_address(std::string_view line, std::string_view address);

}  // namespace halvo::shell
