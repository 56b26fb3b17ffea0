/*
 * Sorts the page's ICE server URLs by scheme, keeping the first usable STUN server and every TURN
 * server that has credentials, and rewrites them as URIs with "//".
 */
#include "shell/gtk/calls/ice_config.h"

namespace halvo::shell {

namespace {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Without the cast, a byte above 127 could be negative and would index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme;
}

}  // namespace

NativeIceConfig native_ice_config(const std::vector<IceServerEntry>& servers,
                                  std::string_view transport_policy) {
  NativeIceConfig out;
  out.relay_only = transport_policy == "relay";
  for (const IceServerEntry& server : servers) {
    for (const std::string& url : server.urls) {
      std::string_view u = url;
      // The colon is part of the scheme text, so "stun:" does not match a "stuns:" URL.
      if (starts_with_scheme(u, "stun:") || starts_with_scheme(u, "stuns:")) {
        // webrtcbin's agent speaks STUN over UDP only; "stuns" servers are skipped.
        if (!out.stun_server && starts_with_scheme(u, "stun:")) {
          out.stun_server = "stun://" + std::string(u.substr(5));
        }
        continue;
      }
      std::string_view scheme;
      if (starts_with_scheme(u, "turn:")) {
        scheme = "turn";
      } else if (starts_with_scheme(u, "turns:")) {
        scheme = "turns";
      } else {
        continue;
      }
      // Only an absent value skips the URL; an empty string counts as present.
      if (!server.username || !server.credential) {
        continue;
      }
      out.turn_servers.push_back(std::string(scheme) + "://" + percent_encode(*server.username) +
                                 ":" + percent_encode(*server.credential) + "@" +
                                 std::string(u.substr(scheme.size() + 1)));
    }
  }
  return out;
}

}  // namespace halvo::shell
