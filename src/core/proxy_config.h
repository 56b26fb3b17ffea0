// The outbound proxy the program may send its traffic through: its kind and the settings a dial
// needs, decrypted from the store. Shared read-only between the network stack and the commands.
// The password is a credential: nothing prints this record, and no log line carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::core {

enum class ProxyKind : std::uint8_t {
  HttpConnect,  // an HTTP proxy that opens tunnels with CONNECT
  Socks5,       // SOCKS5 with optional user name and password authentication
};

// "http_connect" or "socks5", the stored and displayed names.
[[nodiscard]] constexpr std::string_view proxy_kind_text(ProxyKind kind) noexcept {
  return kind == ProxyKind::Socks5 ? "socks5" : "http_connect";
}
// The kind named exactly (case-sensitive), or none.
[[nodiscard]] constexpr std::optional<ProxyKind> proxy_kind_from_text(
    std::string_view text) noexcept {
  if (text == "socks5")
    return ProxyKind::Socks5;
  if (text == "http_connect")
    return ProxyKind::HttpConnect;
  return std::nullopt;
}

struct ProxyConfig {
  ProxyConfig() = default;
  ProxyConfig(const ProxyConfig&) = default;
  ProxyConfig(ProxyConfig&&) = default;
  ProxyConfig& operator=(const ProxyConfig&) = default;
  ProxyConfig& operator=(ProxyConfig&&) = default;
  // The credentials are wiped when the record goes.
  ~ProxyConfig();

  std::string id;
  std::string label;
  ProxyKind kind = ProxyKind::Socks5;
  std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;  // absent is sent as the empty password
};

}  // namespace halvo::core
