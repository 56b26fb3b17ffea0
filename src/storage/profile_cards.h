// The profile card in the store: the one normaliser every card passes on its way in or out,
// the own card (set, read, and filtered for one contact with its digest and version), and each
// verified contact's last received card under its version rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "records/profile_extensions.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::size_t kMaxProfileLinks = 10;

// "contacts" or "favorites_only" after trimming (empty becomes "contacts"); anything else,
// other letter case included, is InvalidProfileExtensions.
[[nodiscard]] core::Result<std::string> normalize_profile_visibility(std::string_view text);
// The value trimmed and at most `max_chars` scalar values, with its visibility normalised.
[[nodiscard]] core::Result<records::ProfileField> normalize_profile_field(
    const records::ProfileField& field, std::size_t max_chars);
// The whole card checked and normalised: trimmed fields within their limits, a plausible e-mail
// and phone, links with an allowed scheme and type (empty links dropped, at most 10 kept).
// Every violation is InvalidProfileExtensions alone. Normalising twice changes nothing.
[[nodiscard]] core::Result<records::ProfileExtensions> normalize_profile_extensions(
    const records::ProfileExtensions& card);

// The card's digest: standard padded base64 of the SHA-256 of its compact JSON text.
[[nodiscard]] std::string profile_card_digest(const records::ProfileExtensions& card);

// Normalises, stores the card sealed under the storage key and raises its content version by
// one; returns the normalised card.
[[nodiscard]] core::Result<records::ProfileExtensions> set_profile_extensions(
    Storage& storage, core::ByteView storage_key, const records::ProfileExtensions& card);
// The own card (the empty card while none was set).
[[nodiscard]] core::Result<records::ProfileExtensions> get_my_profile_extensions(
    Storage& storage, core::ByteView storage_key);

// The own card as one verified contact may see it: "favorites_only" items only for a contact
// whose direct chat is pinned.
struct OwnProfileCard {
  records::ProfileExtensions profile_extensions;
  std::string sha256;
  std::uint64_t content_version = 0;
};
// Internal (no row) for a key without a verified contact.
[[nodiscard]] core::Result<OwnProfileCard> my_profile_card_for_contact(Storage& storage,
                                                                       core::ByteView storage_key,
                                                                       std::string_view public_key);

// Stores a verified contact's card when its version is newer, or equal with another digest;
// false when it was not stored (stale, the same card, no such verified contact).
[[nodiscard]] core::Result<bool> store_peer_profile_card(
    Storage& storage, core::ByteView storage_key, std::string_view public_key,
    std::uint64_t content_version, std::string_view sha256, const records::ProfileExtensions& card,
    const core::Clock& clock);
// The stored version (0 when none) and digest of a contact's card; Internal for an unknown id.
[[nodiscard]] core::Result<std::pair<std::uint64_t, std::optional<std::string>>>
peer_profile_version_by_contact_id(Storage& storage, std::string_view contact_id);
// The stored version of the first contact with the key (0 when none).
[[nodiscard]] core::Result<std::uint64_t> peer_profile_version_by_public_key(
    Storage& storage, std::string_view public_key);
// A contact's stored card, read and normalised; none while no card was stored.
[[nodiscard]] core::Result<std::optional<records::ProfileExtensions>> peer_profile_card(
    Storage& storage, core::ByteView storage_key, std::string_view contact_id);

}  // namespace halvo::storage
