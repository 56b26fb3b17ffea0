// An IP transport address (IPv4 or IPv6 and a UDP port) as STUN and TURN carry it, with its
// text form "a.b.c.d:port" or "[v6]:port" and the conversions to and from sockaddr.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::turn {

struct TransportAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for IPv4
  std::uint16_t port = 0;

  // "192.0.2.1:3478" or "[2001:db8::1]:3478"; a literal address and an explicit port (1-65535)
  // only, never a host name.
  [[nodiscard]] static std::optional<TransportAddress> parse(std::string_view text);
  [[nodiscard]] static std::optional<TransportAddress> from_sockaddr(const sockaddr* address,
                                                                     socklen_t length);
  [[nodiscard]] static TransportAddress ipv4(std::array<std::uint8_t, 4> ip, std::uint16_t port);

  [[nodiscard]] std::string to_string() const;
  // Fills `out` and returns the length to pass to sendto/bind.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  [[nodiscard]] int family() const { return ipv6 ? AF_INET6 : AF_INET; }

  friend bool operator==(const TransportAddress&, const TransportAddress&) = default;
};

}  // namespace halvo::turn
