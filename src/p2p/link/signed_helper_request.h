// Signed helper requests: the one wrapper in which a node sends a presence announcement, a route
// query or a mailbox operation to a helper node over HTTPS. The wrapper binds the inner request
// to the node's libp2p identity and to the moment of sending:
//
//   {"public_key":"<base64 protobuf key>","timestamp_unix_seconds":N,"signature":"<base64>",
//    "request":<inner JSON>}
//
// compact, members in that order. The signature is the identity's Ed25519 signature over
// SHA-256(domain || 0x00 || public_key text || 0x00 || timestamp as u64 big-endian || 0x00 ||
// inner JSON text), the inner text being byte for byte what the body carries.
//
// Pure computations (plus one read of the clock given); safe on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "address/multiaddr.h"
#include "core/app_error.h"
#include "libp2p/identity.h"

namespace halvo::p2p {

enum class HelperRequestKind : std::uint8_t { Presence, RouteQuery, Mailbox };

struct HelperRequestKindInfo {
  std::string_view path;
  std::string_view domain;
  std::string_view signing_failure;
};
[[nodiscard]] const HelperRequestKindInfo& helper_request_kind_info(HelperRequestKind kind);

struct SignedHttpRequest {
  std::string public_key;
  std::int64_t timestamp_unix_seconds = 0;
  std::string signature;
  std::string request_json;  // the inner request's compact JSON text

  [[nodiscard]] std::string serialize_json() const;
};

// True when the address's text holds "/tls/ws" or "/wss".
[[nodiscard]] bool is_websocket_tls_address(const address::Multiaddr& addr);

// "https://" + the DNS name + path of the first address that is a TLS WebSocket address with a
// TCP port of 443 and a dns, dns4 or dns6 component (not dnsaddr); none when no address is.
[[nodiscard]] std::optional<std::string> helper_https_url(std::span<const address::Multiaddr> addrs,
                                                          std::string_view path);

[[nodiscard]] std::array<std::uint8_t, 32> signed_helper_request_digest(
    std::string_view domain, std::string_view public_key, std::uint64_t timestamp,
    std::string_view request_json);

// Signs the inner request's JSON text with the node identity at `now` (0 before the epoch).
[[nodiscard]] core::Result<SignedHttpRequest> sign_helper_request(
    HelperRequestKind kind, const libp2p::Keypair& identity, std::string request_json,
    std::chrono::system_clock::time_point now);

}  // namespace halvo::p2p
