// Building and checking signed presence announcements.
//
// An inbound announcement is checked completely before anything is written: form, peer, times,
// key and signature, then the routes (at most 4 distinct circuits ending in the sender's own
// peer id), then the store: the key must name a contact that is not blocked. Only then is the
// sender's device descriptor recorded and the contact bound to the announcing peer. The
// announcing peer must be exactly the contact's peer or an active registered device of that
// account: that the account has some other active device does not let any peer speak for it.
//
// Refusal codes are the reasons sent back in a "rejected" answer.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "address/peer_id.h"
#include "core/app_error.h"
#include "core/clock.h"
#include "crypto/signature.h"
#include "p2p/base/node_state.h"
#include "records/device_descriptor.h"
#include "records/presence_announcement.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kPresenceLifetime{90};
inline constexpr std::chrono::seconds kIdlePresenceLifetime{720};
inline constexpr std::chrono::seconds kMaxPresenceLifetime{1200};
inline constexpr std::chrono::seconds kPresenceMaxAhead{30};

inline constexpr std::string_view kPresenceUnsupportedProtocol = "unsupported_protocol";
inline constexpr std::string_view kPresenceSenderPeerMismatch = "sender_peer_mismatch";
inline constexpr std::string_view kPresenceInvalidCreatedAt = "invalid_created_at";
inline constexpr std::string_view kPresenceInvalidExpiresAt = "invalid_expires_at";
inline constexpr std::string_view kPresenceExpiredOrInvalidTtl = "expired_or_invalid_ttl";
inline constexpr std::string_view kPresenceInvalidPublicKey = "invalid_public_key";
inline constexpr std::string_view kPresenceInvalidSignature = "invalid_signature";
inline constexpr std::string_view kPresenceStorageUnavailable = "storage_unavailable";
inline constexpr std::string_view kPresenceUnknownContact = "unknown_contact";
inline constexpr std::string_view kPresenceSenderIdentityMismatch = "sender_identity_mismatch";
inline constexpr std::string_view kPresenceInvalidCircuitRoutes = "invalid_circuit_routes";

using PresenceCheck = std::expected<VerifiedPresence, std::string_view>;

// A signed announcement of the local node: the candidates that are circuits ending in the local
// peer id (at most 4, canonical, sorted, distinct), made at `now` and living `ttl`.
[[nodiscard]] core::Result<records::PresenceAnnouncementRequest> build_presence_announcement(
    std::string_view public_key_text, const crypto::Ed25519KeyPair& signing_key,
    const PeerId& local_peer, std::span<const std::string> candidate_routes,
    std::chrono::seconds ttl, std::optional<records::DeviceDescriptor> descriptor, WallTime now);

// The checks that need no store, in order: protocol, peer, the two times, the lifetime bounds
// at `now`, key, signature, routes. Pure.
[[nodiscard]] PresenceCheck check_presence_announcement(
    const PeerId& expected_peer, const records::PresenceAnnouncementRequest& announcement,
    WallTime now);

// check_presence_announcement, then the contact checks and the store writes described above.
// Blocks on the profile database (a connection of `stores`, a fresh one without a pool).
[[nodiscard]] PresenceCheck verify_presence_announcement(
    storage::StorePool* stores, const std::filesystem::path& profile_dir,
    const PeerId& expected_peer, const records::PresenceAnnouncementRequest& announcement,
    const core::Clock& clock);

}  // namespace halvo::p2p
