#include "p2p/base/sdp_turn_peers.h"

#include <algorithm>
#include <optional>

namespace halvo::p2p {
namespace {

constexpr std::string_view kCandidatePrefix = "a=candidate:";
constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

// The lines of an SDP, split at LF with a CR right before it dropped; a last line without LF
// counts. Nothing else is trimmed: an indented attribute line is not an attribute line.
std::vector<std::string_view> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    sdp.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto start = text.find_first_not_of(kWhiteSpace);
    if (start == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(start);
    const auto end = text.find_first_of(kWhiteSpace);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(end);
  }
}

std::string_view trim_white(std::string_view text) {
  const auto start = text.find_first_not_of(kWhiteSpace);
  if (start == std::string_view::npos) {
    return {};
  }
  const auto end = text.find_last_not_of(kWhiteSpace);
  return text.substr(start, end - start + 1);
}

// The connection address of every relay candidate: a candidate line with "typ relay" and at
// least the five leading pieces (foundation, component, transport, priority, address).
std::vector<std::string_view> relay_addresses(std::string_view sdp) {
  std::vector<std::string_view> addresses;
  for (const std::string_view line : sdp_lines(sdp)) {
    if (!line.starts_with(kCandidatePrefix)) {
      continue;
    }
    const auto pieces = split_white(line.substr(kCandidatePrefix.size()));
    bool relay = false;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (pieces[i] == "typ" && pieces[i + 1] == "relay") {
        relay = true;
        break;
      }
    }
    if (relay && pieces.size() >= 5) {
      addresses.push_back(pieces[4]);
    }
  }
  return addresses;
}

// The host of a turn: or turns: URL (schemes in lower case only): the text inside "[...]" for a
// bracketed IPv6 address, else the text up to the first ":" or "?".
std::optional<std::string_view> turn_url_host(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("turn:")) {
    rest = url.substr(5);
  } else if (url.starts_with("turns:")) {
    rest = url.substr(6);
  } else {
    return std::nullopt;
  }
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find(']'));
  }
  return rest.substr(0, rest.find_first_of(":?"));
}

bool names_relay(const TurnNodeUrls& node, std::span<const std::string_view> relays) {
  return std::ranges::any_of(node.urls, [&](const std::string& url) {
    const auto host = turn_url_host(url);
    return host && std::ranges::find(relays, *host) != relays.end();
  });
}

}  // namespace

std::string annotate_sdp_turn_peers(std::string_view sdp, std::span<const TurnNodeUrls> nodes) {
  const auto relays = relay_addresses(sdp);
  std::vector<std::string_view> chosen;
  for (const TurnNodeUrls& node : nodes) {
    if (std::ranges::find(chosen, node.turn_peer_id) == chosen.end() && names_relay(node, relays)) {
      chosen.push_back(node.turn_peer_id);
    }
  }
  std::string out(sdp);
  if (chosen.empty()) {
    return out;
  }
  if (out.size() < 2 || !out.ends_with("\r\n")) {
    out += "\r\n";
  }
  for (const std::string_view peer : chosen) {
    out += kTurnPeerAttribute;
    out += peer;
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> parse_sdp_turn_peers(std::string_view sdp) {
  std::vector<std::string> peers;
  for (const std::string_view line : sdp_lines(sdp)) {
    if (!line.starts_with(kTurnPeerAttribute)) {
      continue;
    }
    const std::string_view peer = trim_white(line.substr(kTurnPeerAttribute.size()));
    if (!peer.empty() && std::ranges::find(peers, peer) == peers.end()) {
      peers.emplace_back(peer);
    }
  }
  return peers;
}

}  // namespace halvo::p2p
