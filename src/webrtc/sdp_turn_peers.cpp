#include "webrtc/sdp_turn_peers.h"

#include <algorithm>

#include "core/text.h"
#include "webrtc/sdp_lines.h"

namespace halvo::webrtc {

namespace {

constexpr std::string_view kCandidatePrefix = "a=candidate:";
constexpr std::string_view kTurnPeerPrefix = "a=x-halvo-turn-peer:";

// Connection addresses of the relay candidates (RFC 8839 section 5.1: the fifth field of a
// candidate attribute is the connection address; "typ relay" marks a TURN allocation).
std::vector<std::string_view> relay_addresses(std::string_view sdp) {
  std::vector<std::string_view> addresses;
  for (std::string_view line : detail::split_sdp_lines(sdp)) {
    if (!line.starts_with(kCandidatePrefix)) {
      continue;
    }
    auto pieces = detail::split_ascii_space(line.substr(kCandidatePrefix.size()));
    if (pieces.size() < 5) {
      continue;
    }
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (pieces[i] == "typ" && pieces[i + 1] == "relay") {
        addresses.push_back(pieces[4]);
        break;
      }
    }
  }
  return addresses;
}

}  // namespace

std::string_view turn_url_host(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("turn:")) {
    rest = url.substr(5);
  } else if (url.starts_with("turns:")) {
    rest = url.substr(6);
  } else {
    return {};
  }
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find(']'));
  }
  return rest.substr(0, rest.find_first_of(":?"));
}

std::string annotate_sdp_turn_peers(std::string_view sdp, const std::vector<TurnNodeUrls>& nodes) {
  const auto relays = relay_addresses(sdp);
  std::vector<std::string_view> chosen;
  for (const TurnNodeUrls& node : nodes) {
    for (const std::string& url : node.urls) {
      std::string_view host = turn_url_host(url);
      if (host.empty()) {
        continue;
      }
      if (std::find(relays.begin(), relays.end(), host) == relays.end()) {
        continue;
      }
      if (std::find(chosen.begin(), chosen.end(), node.peer_id) == chosen.end()) {
        chosen.push_back(node.peer_id);
      }
      break;
    }
  }
  std::string out(sdp);
  if (chosen.empty()) {
    return out;
  }
  if (out.size() < 2 || !out.ends_with("\r\n")) {
    out += "\r\n";
  }
  for (std::string_view peer : chosen) {
    out += kTurnPeerPrefix;
    out += peer;
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> parse_sdp_turn_peers(std::string_view sdp) {
  std::vector<std::string> peers;
  for (std::string_view line : detail::split_sdp_lines(sdp)) {
    if (line.size() < kTurnPeerPrefix.size() || !line.starts_with(kTurnPeerPrefix)) {
      continue;
    }
    std::string_view rest = core::trim_ascii(line.substr(kTurnPeerPrefix.size()));
    if (rest.empty() || std::find(peers.begin(), peers.end(), rest) != peers.end()) {
      continue;
    }
    peers.emplace_back(rest);
  }
  return peers;
}

}  // namespace halvo::webrtc
