// The ICE servers of a peer connection as the stack takes them (STUN and TURN URLs of RFC 7064 and
// RFC 7065) and their parsed form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::webrtc {

// One ICE server: its URLs and, for TURN, the user name and credential (empty for none).
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  friend bool operator==(const IceServer&, const IceServer&) = default;
};

enum class IceUrlScheme { Stun, Stuns, Turn, Turns };
enum class IceUrlTransport { Udp, Tcp };

struct IceUrl {
  IceUrlScheme scheme = IceUrlScheme::Stun;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 3478;
  IceUrlTransport transport = IceUrlTransport::Udp;

  friend bool operator==(const IceUrl&, const IceUrl&) = default;
};

// "stun:host[:port]", "stuns:...", "turn:host[:port][?transport=udp|tcp]", "turns:..." with an
// IPv6 host in brackets. Default ports 3478, and 5349 for stuns/turns, whose transport is TCP.
// Nothing for any other text.
[[nodiscard]] std::optional<IceUrl> parse_ice_url(std::string_view url);

}  // namespace halvo::webrtc
