/*
 * Decides what happens to an arriving attachment and keeps the per-contact list that can refuse
 * it. The decision looks at the contact's denied kinds, then the auto-accept setting, then the
 * free space on the volume holding the database; the first to object settles the result, so a
 * denied kind is declined even when the disk is full. The list lives in one comma-joined column,
 * which the setter filters and joins and the getter splits. Deciding writes nothing to the
 * database: the caller records the result.
 */
#include "storage/inbound_attachment.h"

#include <sys/statvfs.h>

#include <limits>

#include "core/log.h"
#include "core/time.h"
#include "storage/detail/query.h"
#include "storage/settings.h"

namespace halvo::storage {
namespace {

const core::Logger kLog{"halvo::storage::inbound_attachment"};

}  // namespace

std::optional<std::uint64_t> system_free_space(const std::filesystem::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) {
    return std::nullopt;
  }
  std::uint64_t bytes = 0;
  // A product too large for 64 bits saturates, since a wrapped one could look like a nearly full
  // disk.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.f_bavail),
                             static_cast<std::uint64_t>(info.f_frsize), &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

bool has_free_disk_space_for(const std::filesystem::path& dir, std::int64_t size,
                             const FreeSpaceQuery& query) {
  // A size of 10485760 needs 20971520 + 67108864 = 88080384 bytes; a negative size needs just the
  // margin. Doubling cannot wrap, because twice the largest int64 still fits in uint64, but adding
  // the margin can, hence the check below.
  const std::uint64_t doubled = 2 * static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  std::uint64_t required = 0;
  if (__builtin_add_overflow(doubled, kFreeSpaceMargin, &required)) {
    required = std::numeric_limits<std::uint64_t>::max();
  }
  const auto available = query(dir);
  return !available || *available >= required;
}

core::Result<std::vector<std::string>> get_contact_attachment_denied_kinds(
    Storage& storage, std::string_view contact_id) {
  HALVO_TRY_ASSIGN(
      auto stored,
      detail::query_first_text(
          storage, "SELECT attachment_denied_kinds FROM contacts WHERE id = ?1", {contact_id}));
  std::vector<std::string> kinds;
  if (!stored) {
    return kinds;
  }
  std::string_view rest = *stored;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto piece = rest.substr(0, comma);
    if (!piece.empty()) {
      kinds.emplace_back(piece);
    }
    // The last piece has no comma after it. Without this exit npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  return kinds;
}

core::Result<std::vector<std::string>> get_named_contact_attachment_denied_kinds(
    Storage& storage, std::string_view contact_id) {
  HALVO_TRY_ASSIGN(auto exists, detail::query_has_row(
                                    storage, "SELECT 1 FROM contacts WHERE id = ?1", {contact_id}));
  if (!exists) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  return get_contact_attachment_denied_kinds(storage, contact_id);
}

core::Result<void> set_contact_attachment_denied_kinds(Storage& storage,
                                                       std::string_view contact_id,
                                                       std::span<const std::string> kinds,
                                                       const core::Clock& clock) {
  std::string joined;
  for (const auto& kind : kinds) {
    // Other names are dropped without an error: image, gif, file is stored as "image,file". No
    // accepted name holds a comma, so the getter splits the column back into the same list.
    if (kind == "image" || kind == "video" || kind == "audio" || kind == "file") {
      joined += joined.empty() ? kind : "," + kind;
    }
  }
  const std::optional<std::string> value =
      joined.empty() ? std::nullopt : std::optional<std::string>(joined);
  HALVO_TRY_ASSIGN(
      auto changed,
      storage.execute(
          "UPDATE contacts SET attachment_denied_kinds = ?1, updated_at = ?2 WHERE id = ?3",
          {value, core::format_rfc3339(clock.wall_now()), contact_id}));
  if (changed == 0) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  return {};
}

core::Result<std::string> decide_inbound_attachment(Storage& storage,
                                                    std::string_view sender_public_key,
                                                    std::string_view media_kind,
                                                    std::int64_t size_bytes,
                                                    const FreeSpaceQuery& query) {
  HALVO_TRY_ASSIGN(
      auto contact,
      detail::query_first_text(storage, "SELECT id FROM contacts WHERE public_key = ?1 LIMIT 1",
                               {sender_public_key}));
  if (contact) {
    HALVO_TRY_ASSIGN(auto denied, get_contact_attachment_denied_kinds(storage, *contact));
    for (const auto& kind : denied) {
      if (kind == media_kind) {
        return std::string("declined");
      }
    }
  }
  HALVO_TRY_ASSIGN(auto flags, storage.get_attachment_auto_accept());
  // A kind other than these three, "file" included, follows the second flag.
  const bool media = media_kind == "image" || media_kind == "video" || media_kind == "audio";
  if (!(media ? flags.first : flags.second)) {
    return std::string("awaiting");
  }
  auto file = detail::query_first_text(storage, "PRAGMA database_list", {}, 2);
  if (!file || !*file || (*file)->empty()) {
    return std::string("accepted");
  }
  const std::filesystem::path folder = std::filesystem::path(**file).parent_path();
  if (folder.empty()) {
    return std::string("accepted");
  }
  if (has_free_disk_space_for(folder, size_bytes, query)) {
    return std::string("accepted");
  }
  log_warn(kLog, "auto-accept downgraded to awaiting: not enough free disk space",
           {{"size_bytes", static_cast<long long>(size_bytes)}});
  return std::string("awaiting");
}

}  // namespace halvo::storage
