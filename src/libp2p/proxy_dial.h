// Opening a TCP tunnel through the outbound proxy: a connection to the proxy, then a SOCKS5
// handshake (RFC 1928, with user name and password authentication of RFC 1929) or an HTTP
// CONNECT request, after which the socket carries the target's byte stream from its first byte.
//
// The target's name is never resolved here: SOCKS5 sends it as a name and CONNECT as the
// authority, so the proxy resolves it. Every reply is bounded: SOCKS5 replies are read with
// exact lengths, an HTTP reply header may hold at most kMaxConnectReplyHeaderBytes and is read
// one byte at a time so that no tunnel byte is taken. One deadline covers the proxy's name
// lookup, the connect and the whole handshake, so a proxy that stalls or trickles cannot hold a
// dial longer than that.
//
// A failed dial is an Error whose message is one of the codes below, and nothing else: the
// proxy's address and credentials never appear in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/proxy_config.h"
#include "libp2p/address.h"
#include "libp2p/byte_stream.h"

namespace halvo::libp2p {

inline constexpr std::size_t kMaxConnectReplyHeaderBytes = 8192;
inline constexpr std::size_t kMaxSocks5NameBytes = 255;

enum class ProxyDialCode : std::uint8_t {
  Unreachable,    // "proxy_unreachable": no connection to the proxy, or it cannot reach the target
  AuthFailed,     // "proxy_auth_failed"
  ConnectDenied,  // "proxy_connect_denied"
  ProtocolError,  // "proxy_protocol_error": an unusable answer or an unusable target
  Timeout,        // "proxy_timeout"
};

[[nodiscard]] std::string_view proxy_dial_code_text(ProxyDialCode code) noexcept;
// The code a proxy dial failed with (the error's message), or none for any other error.
[[nodiscard]] std::optional<ProxyDialCode> proxy_dial_code_of(const Error& error) noexcept;
[[nodiscard]] Error proxy_dial_error(ProxyDialCode code);

struct ProxyTarget {
  std::string host;  // a DNS name, a dotted IPv4 address or an IPv6 address without brackets
  std::uint16_t port = 0;
};

// Whether a target host may be sent to a proxy: an IP literal, or a name of 1 to 255 bytes of
// ASCII letters, digits, "-", "_" and ".". Anything else (spaces, control characters, a colon)
// could change what the CONNECT request says and is refused.
[[nodiscard]] bool is_sendable_target_host(std::string_view host);

// The SOCKS5 address field: 01 and 4 bytes, 04 and 16 bytes, or 03, the length and the name.
[[nodiscard]] std::expected<core::Bytes, ProxyDialCode> socks5_address_bytes(std::string_view host);

// The status code of an HTTP/1.x status line (the bytes up to the first LF), or none.
[[nodiscard]] std::optional<std::uint16_t> parse_http_connect_status(core::ByteView header);
// What a CONNECT status means: none for 200 (the tunnel is open), else the failure.
[[nodiscard]] std::optional<ProxyDialCode> connect_status_failure(std::uint16_t status) noexcept;
// The request: CONNECT authority, Host, Proxy-Authorization when a user name is set.
[[nodiscard]] std::string http_connect_request(const core::ProxyConfig& config,
                                               const ProxyTarget& target);

// Connects to the proxy and opens a tunnel to `target`, within `limit` on `clock`. The socket
// is made on the executor the caller runs on (the connection's strand) and has no-delay on.
// In a coroutine, build the target in a local first: GCC 12 frees a braced temporary passed in
// the co_await's full-expression twice.
Task<Expected<asio::ip::tcp::socket>> proxy_dial(core::ProxyConfig config, ProxyTarget target,
                                                 std::chrono::steady_clock::duration limit,
                                                 const core::Clock& clock);

}  // namespace halvo::libp2p
