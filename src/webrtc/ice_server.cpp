/*
 * Splits a STUN or TURN URL into scheme, host, port and transport, working on views of the input
 * and copying just the host. The scheme fixes the default port and transport first, so the later
 * parts only override them, and a part that does not fit ends the parse without a result.
 */
#include "webrtc/ice_server.h"

#include <charconv>

namespace halvo::webrtc {

std::optional<IceUrl> parse_ice_url(std::string_view url) {
  IceUrl out;
  std::string_view rest;
  struct Prefix {
    std::string_view text;
    IceUrlScheme scheme;
  };
  const Prefix prefixes[] = {{"stuns:", IceUrlScheme::Stuns},
                             {"stun:", IceUrlScheme::Stun},
                             {"turns:", IceUrlScheme::Turns},
                             {"turn:", IceUrlScheme::Turn}};
  bool matched = false;
  for (const auto& p : prefixes) {
    if (url.starts_with(p.text)) {
      out.scheme = p.scheme;
      rest = url.substr(p.text.size());
      matched = true;
      break;
    }
  }
  if (!matched) {
    return std::nullopt;
  }
  const bool secure = out.scheme == IceUrlScheme::Stuns || out.scheme == IceUrlScheme::Turns;
  out.port = secure ? 5349 : 3478;
  out.transport = secure ? IceUrlTransport::Tcp : IceUrlTransport::Udp;

  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view port_text;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    out.host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::nullopt;
      }
      port_text = after.substr(1);
    }
  } else {
    // The first colon ends an unbracketed host, so a bare IPv6 address does not pass: "::1" gives
    // an empty host, and "fe80::1" gives host "fe80" with the port text ":1", which is no number.
    auto colon = rest.find(':');
    out.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
    }
  }
  if (out.host.empty()) {
    return std::nullopt;
  }
  // The second test catches "stun:host:", where the colon is there but the port text is empty;
  // from_chars then fails and the URL is refused.
  if (!port_text.empty() || rest.ends_with(':')) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The number must use up the whole text: "3478x" stops early and is refused, as are 0 and
    // 65536.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  if (!query.empty()) {
    // RFC 7065 section 3.1: the only parameter is "transport".
    if (query == "transport=udp") {
      out.transport = IceUrlTransport::Udp;
    } else if (query == "transport=tcp") {
      out.transport = IceUrlTransport::Tcp;
    } else {
      return std::nullopt;
    }
    if (out.scheme == IceUrlScheme::Stun || out.scheme == IceUrlScheme::Stuns) {
      return std::nullopt;  // RFC 7064 URIs take no query
    }
  }
  return out;
}

}  // namespace halvo::webrtc
