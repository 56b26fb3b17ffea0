// The writers of a contact's peer routes (`contact_peer_routes`): the canonical route text every
// stored address passes, the LAN endpoint of an address, the tie from a peer id to a contact,
// the general upsert by source, LAN pruning, the signed-presence and invite writers and the
// clean-up of rows that can never be dialled.
//
// A route is stored only for a peer that belongs to a contact (directly or as one of the
// contact's active account devices); other peers' addresses are dropped without error. No
// writer opens a transaction: rows written before a failing statement stay written. Database
// failures are Internal with SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

// Route sources and their dial ranks (lower dials first).
inline constexpr std::string_view kRouteSourceDialSuccess = "dial_success";
inline constexpr std::string_view kRouteSourceIdentify = "identify";
inline constexpr std::string_view kRouteSourceMdns = "mdns";
inline constexpr std::string_view kRouteSourceSenderHint = "sender_hint";
inline constexpr std::string_view kRouteSourceSignedPresence = "signed_presence";
inline constexpr std::string_view kRouteSourceKad = "kad";
inline constexpr std::string_view kRouteSourceRelayCircuit = "relay_circuit";
inline constexpr std::string_view kRouteSourceContactHint = "contact_hint";
inline constexpr std::string_view kRouteSourceInvite = "invite";
// A placeholder source for an address that was never learned but whose dial failed: it ranks
// last, like "invite", and is replaced by the first real source that names the address.
inline constexpr std::string_view kRouteSourceDialFailure = "dial_failure";

// 0 for "dial_success" up to 7 for "contact_hint"; 8 for any other text.
[[nodiscard]] std::int64_t route_source_rank(std::string_view source) noexcept;

// The canonical text of an address bound to the peer: its last /p2p component names the peer
// (appended when missing or naming another peer), it has tcp, udp or quic-v1, and it holds no
// loopback, unspecified or link-local IP. None otherwise, also when either text does not parse.
[[nodiscard]] std::optional<std::string> normalize_route_multiaddr(std::string_view multiaddr,
                                                                   std::string_view peer_id);

// Private LAN: an ip4 component in 10/8, 172.16/12, 192.168/16 or 169.254/16, or an ip6 one in
// fc00::/7. False for text that is not a multiaddress.
[[nodiscard]] bool multiaddr_is_private_lan(std::string_view multiaddr);

struct LanEndpoint {
  std::string host;
  std::string transport;  // "tcp", "udp" or "quic"
  std::uint16_t port = 0;

  friend bool operator==(const LanEndpoint&, const LanEndpoint&) = default;
};
// The private-LAN endpoint of a direct address; none for a public IP, a relayed address or an
// address without tcp or udp.
[[nodiscard]] std::optional<LanEndpoint> lan_endpoint_of(std::string_view multiaddr);

// The contact whose peer id this is, else the contact one of whose active devices has it.
[[nodiscard]] core::Result<std::optional<std::string>> contact_id_for_peer(
    Storage& storage, std::string_view peer_id);

// Stores the canonical form of each address for the peer's contact. An existing row keeps its
// counters and times; its source is replaced only when it is "invite" (or the dial-failure
// placeholder); "mdns", "identify", "sender_hint" and "relay_circuit" lift a cool-down. After
// "mdns" and "identify" the peer's stale LAN routes are pruned.
[[nodiscard]] core::Result<void> upsert_contact_route(
    Storage& storage, std::string_view peer_id, std::span<const std::string> multiaddrs,
    std::string_view source, const core::Clock& clock = core::SystemClock::instance());

// Deletes the peer's LAN routes that an endpoint in `current` (canonical texts) shows moved to
// another port, then caps the other LAN candidates at 8 minus the current endpoints (recent
// successes first, then the latest updated). Returns the rows deleted.
[[nodiscard]] core::Result<std::int64_t> prune_stale_lan_routes(
    Storage& storage, std::string_view peer_id, std::span<const std::string> current,
    const core::Clock& clock = core::SystemClock::instance());
// The same for texts that are made canonical first; 0 without reading when none is.
[[nodiscard]] core::Result<std::int64_t> prune_stale_lan_routes_for(
    Storage& storage, std::string_view peer_id, std::span<const std::string> multiaddrs,
    const core::Clock& clock = core::SystemClock::instance());

// Stores the announcement's addresses with source "signed_presence" and its two time texts
// (stored unchanged). An existing row keeps counters, outcome times and cool-down.
[[nodiscard]] core::Result<void> store_signed_presence_routes(
    Storage& storage, std::string_view peer_id, std::span<const std::string> multiaddrs,
    std::string_view signed_at, std::string_view expires_at,
    const core::Clock& clock = core::SystemClock::instance());

// Makes the peer's invite routes exactly the given addresses: stored invite rows not listed are
// deleted, the listed ones upserted as "invite", and every listed route's cool-down and last
// error cleared whatever its source.
[[nodiscard]] core::Result<void> replace_invite_routes(
    Storage& storage, std::string_view peer_id, std::span<const std::string> multiaddrs,
    const core::Clock& clock = core::SystemClock::instance());

// Deletes every row whose address has no canonical form for its peer; returns the count.
[[nodiscard]] core::Result<std::int64_t> purge_unusable_contact_routes(Storage& storage);

}  // namespace halvo::storage
