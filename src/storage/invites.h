// Invite strings: the text one user hands another so that the other can add them as a contact.
//
// Three versions are read ("halvo:v1:...", "halvo:v2:...", "halvo:v3:...") and only version 3 is
// written. Version 3 is a base64 JSON payload signed with the inviter's Ed25519 identity key;
// versions 1 and 2 are unsigned colon-joined texts made by older installations. Every refusal
// is InvalidInviteString with no detail; the parser touches no storage and logs nothing.
//
// Because versions 1 and 2 are unsigned, nothing in them is taken on trust: the fingerprint of a
// card is always computed from its key (the written one is only required to be non-empty), and
// the caller must not let such a card change an existing contact's peer id or routes
// (ContactCard::legacy says which kind it is). A version-3 peer id must read as a libp2p peer id.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "crypto/signature.h"
#include "records/invite_payload.h"

namespace halvo::storage {

inline constexpr std::string_view kInviteNetworkId = "halvo-main";
inline constexpr std::string_view kSignedDirectRoutesKind = "signed-direct-routes";
// The longest suggested display name kept, in Unicode scalar values.
inline constexpr std::size_t kInviteDisplayNameMaxChars = 64;

// The parsed invite, members in the order the UI receives them.
struct ContactCard {
  std::string version;  // "v1", "v2" or "v3"
  bool legacy = false;  // true for the unsigned versions 1 and 2
  std::string peer_id;
  std::string public_key_base64;  // as written
  std::string fingerprint;        // computed from the decoded key
  std::vector<std::string> multiaddrs;
  std::uint64_t routing_hint_count = 0;
  std::optional<std::string> suggested_display_name;

  friend bool operator==(const ContactCard&, const ContactCard&) = default;
};

[[nodiscard]] core::Result<ContactCard> parse_invite_string(std::string_view invite);

// The texts trimmed of Unicode white space, empty ones skipped, each required to parse as a
// multiaddress, repeats dropped (first occurrence kept, input order). Texts are not rewritten.
[[nodiscard]] core::Result<std::vector<std::string>> clean_route_list(
    std::span<const std::string> texts);

// The ","-separated entries of a version-1/2 address list, trimmed, empty ones dropped, each a
// multiaddress, at least one; repeats kept.
[[nodiscard]] core::Result<std::vector<std::string>> parse_multiaddr_list(std::string_view text);

// The addresses of a version-3 routing entry: empty for no entry, another kind or a null
// payload; otherwise the base64 payload read as {"multiaddrs": [...]} ("multiaddrs" required)
// and cleaned with clean_route_list.
[[nodiscard]] core::Result<std::vector<std::string>> signed_direct_routes_from_routing(
    const std::optional<records::InviteV3Routing>& routing);

// The version-3 invite text: "halvo:v3:" base64(payload JSON) ":" base64(Ed25519 signature of
// exactly those bytes). The display name is trimmed (null when empty); the routes go through
// clean_route_list (an address that does not parse fails with InvalidInviteString) and
// "routing" is null when none remains.
[[nodiscard]] core::Result<std::string> build_invite_v3(const crypto::Ed25519KeyPair& signing_key,
                                                        std::string_view peer_id,
                                                        std::string_view public_key,
                                                        std::string_view fingerprint,
                                                        std::string_view display_name,
                                                        std::span<const std::string> routes);

// The same builder under the name the invite commands use.
[[nodiscard]] inline core::Result<std::string> build_invite_string(
    const crypto::Ed25519KeyPair& signing_key, std::string_view peer_id,
    std::string_view public_key, std::string_view fingerprint, std::string_view display_name,
    std::span<const std::string> routes) {
  return build_invite_v3(signing_key, peer_id, public_key, fingerprint, display_name, routes);
}

}  // namespace halvo::storage
