// The decision on an arriving attachment (refused by the contact's denied kinds, fetched
// automatically, or held for the user), the free-space rule shared with the manual accept, and
// the per-contact list of denied media kinds.
//
// Database failures are Internal with SQLite's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::uint64_t kFreeSpaceMargin = 67108864;

// Bytes available to this user on the volume of a folder; none when the query fails.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
// statvfs: f_bavail blocks of f_frsize bytes.
[[nodiscard]] std::optional<std::uint64_t> system_free_space(const std::filesystem::path& dir);

// Whether 2 x max(size, 0) + 64 MiB (saturating) is available; a failed query counts as enough.
[[nodiscard]] bool has_free_disk_space_for(const std::filesystem::path& dir, std::int64_t size,
                                           const FreeSpaceQuery& query = system_free_space);

// "declined" when the sender is a contact that denies the kind (exact bytes); "awaiting" when the
// auto-accept setting for the kind is off or the database's volume lacks the space; otherwise
// "accepted".
[[nodiscard]] core::Result<std::string> decide_inbound_attachment(
    Storage& storage, std::string_view sender_public_key, std::string_view media_kind,
    std::int64_t size_bytes, const FreeSpaceQuery& query = system_free_space);

// The stored list split at "," without empty pieces; empty for no row or NULL.
[[nodiscard]] core::Result<std::vector<std::string>> get_contact_attachment_denied_kinds(
    Storage& storage, std::string_view contact_id);
// The same for a caller that names the contact: an id that names no contact is
// ContactNotFound, not an empty list.
[[nodiscard]] core::Result<std::vector<std::string>> get_named_contact_attachment_denied_kinds(
    Storage& storage, std::string_view contact_id);
// Keeps only "image", "video", "audio" and "file" (order and duplicates kept); NULL when none
// remain. ContactNotFound when no row has the id.
[[nodiscard]] core::Result<void> set_contact_attachment_denied_kinds(
    Storage& storage, std::string_view contact_id, std::span<const std::string> kinds,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
