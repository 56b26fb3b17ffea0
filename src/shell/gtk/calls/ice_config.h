// The page's ICE configuration in webrtcbin's form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::shell {

struct IceServerEntry {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

struct NativeIceConfig {
  std::optional<std::string> stun_server;  // "stun://host:port", the first STUN URL
  std::vector<std::string> turn_servers;   // "turn(s)://user:pass@host:port[?transport=..]"
  bool relay_only = false;
};

// Turns RFC 7064/7065 URLs ("stun:host:port", "turn:host:port?transport=udp") into webrtcbin's
// URI form. A TURN URL without both a user name and a credential is left out, as the browser
// refuses it; user name and credential are percent-encoded into the URI's user part. URLs of
// other schemes are ignored.
[[nodiscard]] NativeIceConfig native_ice_config(const std::vector<IceServerEntry>& servers,
                                                std::string_view transport_policy);

}  // namespace halvo::shell
