/*
 * Keeps the list of profiles in one JSON file and decides at start which profile folder is used.
 * resolve_profile_layout must run first: it creates, rebuilds or repairs the registry, finishes a
 * move of single-profile data and returns the active folder. The other operations read the whole
 * file, edit the copy in memory and write it all back, so changes must not overlap. Each write
 * goes through a temporary file and a rename. An id becomes a path only through profile_folder,
 * which refuses malformed ids.
 */
#include "storage/profile_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "codec/json_writer.h"
#include "codec/members.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "storage/profile_registry_rebuild.h"
#include "storage/text_bounds.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

const core::Logger kLog{"halvo::storage::profile_registry"};

// The names of the single-profile layout that belong to the profile; everything else in the
// data directory (window state, other tools' files) stays where it is.
constexpr std::array<std::string_view, 7> kLegacyNames = {
    "halvo.sqlite3",
    "halvo.sqlite3-wal",
    "halvo.sqlite3-shm",
    "halvo.sqlite3-journal",
    "libp2p_identity.key",
    "attachments",
    "logs",
};

core::AppError registry_error(std::string_view prefix, std::string_view cause) {
  return core::AppError::internal(std::string(prefix) + std::string(cause));
}

// Takes the error number as an argument, so a caller can save errno before a cleanup call
// overwrites it.
std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::string now_text() {
  return core::format_rfc3339(std::chrono::system_clock::now());
}

// ---- decoding ----

// The file as read: the legacy marker may also be null, which reads as false.
struct RegistryDocument {
  std::uint32_t registry_version = 0;
  std::string active_profile_id;
  std::optional<bool> migrating_from_legacy;
  std::vector<ProfileEntry> profiles;

  // The table is built once, on first use. The marker has kDefault because encode_profile_registry
  // leaves it out when it is false.
  static const codec::RecordTable<RegistryDocument>& codec_table() {
    static const codec::RecordTable<RegistryDocument> table{
        "ProfileRegistry",
        {codec::field<&RegistryDocument::registry_version>("registry_version"),
         codec::field<&RegistryDocument::active_profile_id>("active_profile_id"),
         codec::field<&RegistryDocument::migrating_from_legacy>("migrating_from_legacy",
                                                                codec::kDefault),
         codec::field<&RegistryDocument::profiles>("profiles")}};
    return table;
  }
};

// ---- writing the file ----

// Writes all bytes to a new temporary file, flushes it to disk and renames it over the
// registry, then flushes the folder so the rename itself survives a crash.
core::Result<void> replace_file_durably(const fs::path& dir, const std::string& text) {
  // The temporary file lies in the same folder as the target, since rename(2) can't cross file
  // systems. Its name is fixed, so two writers at once would write into the same file.
  const fs::path temp = dir / kRegistryTempFileName;
  const fs::path target = dir / kRegistryFileName;
  constexpr std::string_view kWrite = "failed to write profile registry: ";
  // O_TRUNC empties a temporary file left by an interrupted write. Mode 0600 lets only the owner
  // read or write a newly created file, and the rename carries that mode over to the registry.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return core::fail(registry_error(kWrite, errno_text(errno)));
  }
  std::size_t written = 0;
  // write(2) may take fewer bytes than asked. If it takes 4096 of 10000, the next round starts at
  // offset 4096 with 5904 left.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same range is tried again.
      if (errno == EINTR) {
        continue;
      }
      // Saved before close, which may set errno itself and hide the real cause.
      const int error = errno;
      ::close(fd);
      return core::fail(registry_error(kWrite, errno_text(error)));
    }
    written += static_cast<std::size_t>(n);
  }
  // The contents must be on disk before the rename. Otherwise a crash could leave the registry's
  // name pointing to an empty or partial file.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return core::fail(registry_error(kWrite, errno_text(error)));
  }
  if (::close(fd) != 0) {
    return core::fail(registry_error(kWrite, errno_text(errno)));
  }
  // rename(2) replaces the target atomically: a reader sees the old or the new file.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return core::fail(registry_error("failed to commit profile registry: ", errno_text(errno)));
  }
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    // A failing folder flush leaves the new file in place; the rename has been done.
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

core::Result<void> create_dir(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  // An existing folder is not an error, so callers may repeat this freely. Missing parents, such
  // as the folder that holds all profiles, are created too.
  fs::create_directories(dir, ec);
  if (ec) {
    return core::fail(registry_error(prefix, ec.message()));
  }
  return {};
}

// False for no path at all, so the result of profile_folder can be passed in directly and a
// malformed id counts as a missing folder.
bool folder_exists(const std::optional<fs::path>& dir) {
  std::error_code ec;
  return dir && fs::is_directory(*dir, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present
  // and is not overwritten by a move.
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// ---- text form ----

std::string encode_profile_registry(const ProfileRegistry& registry) {
  std::string out;
  codec::JsonWriter writer(out, codec::JsonStyle::Pretty);
  writer.begin_object();
  writer.key("registry_version");
  writer.write_uint(registry.registry_version);
  writer.key("active_profile_id");
  writer.write_string(registry.active_profile_id);
  // Written only while a move is pending; decoding reads an absent marker as false.
  if (registry.migrating_from_legacy) {
    writer.key("migrating_from_legacy");
    writer.write_bool(true);
  }
  writer.key("profiles");
  writer.begin_array();
  for (const auto& entry : registry.profiles) {
    writer.begin_object();
    writer.key("id");
    writer.write_string(entry.id);
    writer.key("display_name");
    writer.write_string(entry.display_name);
    // Absent optional values are left out, not written as null. The matching fields in
    // ProfileEntry's table have kDefault for that reason.
    if (entry.fingerprint) {
      writer.key("fingerprint");
      writer.write_string(*entry.fingerprint);
    }
    writer.key("created_at");
    writer.write_string(entry.created_at);
    if (entry.last_used_at) {
      writer.key("last_used_at");
      writer.write_string(*entry.last_used_at);
    }
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
  return out;
}

// Returns the bare error text, so that each caller can use it its own way: read_profile_registry
// puts it into an error, resolve_profile_layout hands it to the rebuild. The ids are not checked
// here, nor whether the active one is in the list.
std::expected<ProfileRegistry, std::string> decode_profile_registry(std::string_view text) {
  auto document = codec::from_json<RegistryDocument>(text);
  if (!document) {
    return std::unexpected(document.error().text());
  }
  ProfileRegistry registry;
  registry.registry_version = document->registry_version;
  registry.active_profile_id = std::move(document->active_profile_id);
  registry.migrating_from_legacy = document->migrating_from_legacy.value_or(false);
  registry.profiles = std::move(document->profiles);
  return registry;
}

const codec::RecordTable<ProfileEntry>& ProfileEntry::codec_table() {
  static const codec::RecordTable<ProfileEntry> table{
      "ProfileEntry",
      {codec::field<&ProfileEntry::id>("id"),
       codec::field<&ProfileEntry::display_name>("display_name"),
       codec::field<&ProfileEntry::fingerprint>("fingerprint", codec::kDefault),
       codec::field<&ProfileEntry::created_at>("created_at"),
       codec::field<&ProfileEntry::last_used_at>("last_used_at", codec::kDefault)}};
  return table;
}

// Accepts the 8-4-4-4-12 form in lower case only: 36 characters with hyphens at positions 8, 13,
// 18 and 23. An id with "A" to "F" is refused, so one profile can't be named in two spellings.
bool is_profile_id(std::string_view id) noexcept {
  if (id.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Ids come from a file, so they are checked before they become part of a path. A valid id has no
// slash or dot and so names exactly one folder below the profiles folder.
std::optional<fs::path> profile_folder(const fs::path& data_dir, std::string_view id) {
  if (!is_profile_id(id)) {
    return std::nullopt;
  }
  return data_dir / kProfilesFolderName / std::string(id);
}

// ---- operations ----

namespace {

constexpr std::string_view kReadFailed = "failed to read profile registry: ";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The bytes of "profiles.json", none when it does not exist.
core::Result<std::optional<std::string>> read_registry_bytes(const fs::path& data_dir) {
  const fs::path file = data_dir / kRegistryFileName;
  std::error_code ec;
  if (!fs::exists(file, ec) || ec) {
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return core::fail(registry_error(kReadFailed, errno_text(errno)));
  }
  std::ostringstream buffer;
  // An empty file gives an empty string, not "none". The two lead to different ends: an empty file
  // fails to decode and is rebuilt at start, while a missing one begins a new layout.
  buffer << in.rdbuf();
  if (in.bad()) {
    return core::fail(registry_error(kReadFailed, errno_text(errno)));
  }
  return std::optional<std::string>(buffer.str());
}

}  // namespace

// Strict where resolve_profile_layout repairs: a damaged file is an error here and stays
// untouched, and only a missing one gives "none".
core::Result<std::optional<ProfileRegistry>> read_profile_registry(const fs::path& data_dir) {
  HALVO_TRY_ASSIGN(auto text, read_registry_bytes(data_dir));
  if (!text) {
    return std::nullopt;
  }
  if (!core::is_valid_utf8(*text)) {
    return core::fail(registry_error(kReadFailed, kNotUtf8));
  }
  auto registry = decode_profile_registry(*text);
  if (!registry) {
    return core::fail(registry_error("profile registry is corrupt: ", registry.error()));
  }
  return std::optional<ProfileRegistry>(std::move(*registry));
}

core::Result<void> write_profile_registry(const fs::path& data_dir,
                                          const ProfileRegistry& registry) {
  return replace_file_durably(data_dir, encode_profile_registry(registry));
}

core::Result<std::optional<ProfileEntry>> find_profile_entry(const fs::path& data_dir,
                                                             std::string_view profile_id) {
  HALVO_TRY_ASSIGN(auto registry, read_profile_registry(data_dir));
  if (registry) {
    for (const auto& entry : registry->profiles) {
      if (entry.id == profile_id) {
        // A copy, since the registry it was found in ends with this call. No registry and no match
        // both give "none".
        return std::optional<ProfileEntry>(entry);
      }
    }
  }
  return std::optional<ProfileEntry>();
}

ProfileEntry new_profile_entry(std::string display_name) {
  // The values go in by position: id, name, no fingerprint yet, created now, never used. Nothing
  // is written to disk here.
  return ProfileEntry{core::new_uuid_v4(), std::move(display_name), std::nullopt, now_text(),
                      std::nullopt};
}

core::Result<ProfileEntry> create_profile_dir(const fs::path& data_dir, std::string display_name) {
  HALVO_TRY(check_display_name_length("display name", display_name));
  HALVO_TRY_ASSIGN(auto registry, read_profile_registry(data_dir));
  // Not created here, because starting a registry also means looking for single-profile data,
  // which is the work of resolve_profile_layout.
  if (!registry) {
    return core::fail(
        core::AppError::internal("profile registry missing; app layout not initialized"));
  }
  ProfileEntry entry = new_profile_entry(std::move(display_name));
  // The folder comes before the entry. If the write below fails, an unlisted folder is left over,
  // but the registry never lists a profile that has no folder yet. The active profile stays as it
  // was.
  HALVO_TRY(create_dir(*profile_folder(data_dir, entry.id), "failed to create profile dir: "));
  registry->profiles.push_back(entry);
  HALVO_TRY(write_profile_registry(data_dir, *registry));
  return entry;
}

core::Result<void> refresh_profile_entry(const fs::path& data_dir, const fs::path& profile_dir,
                                         std::string_view display_name,
                                         const std::optional<std::string>& fingerprint) {
  HALVO_TRY_ASSIGN(auto read, read_profile_registry(data_dir));
  // Without a registry there is nothing to refresh, which counts as success. The same holds below
  // for a folder that no entry names.
  if (!read) {
    return {};
  }
  ProfileRegistry& registry = *read;
  fs::path trimmed = profile_dir;
  if (!trimmed.has_filename()) {
    trimmed = trimmed.parent_path();  // "…/<id>/" names the same folder
  }
  const std::string id = trimmed.filename().string();
  if (id.empty()) {
    return {};
  }
  for (auto& entry : registry.profiles) {
    if (entry.id != id) {
      continue;
    }
    // An empty name or an absent fingerprint means "not known" and keeps the stored value.
    if (!display_name.empty()) {
      // A name stored before names were bounded is cut to the bound here.
      entry.display_name = clip_display_name(display_name);
    }
    if (fingerprint) {
      entry.fingerprint = fingerprint;
    }
    entry.last_used_at = now_text();
    // Refreshing an entry also makes it the active profile, so the next start opens it. Both
    // changes go out in one write.
    registry.active_profile_id = id;
    return write_profile_registry(data_dir, registry);
  }
  return {};
}

// Can be repeated after an interruption: names already moved are missing at the source and are
// skipped, and the rest are moved then.
core::Result<void> move_legacy_data_into_profile(const fs::path& data_dir,
                                                 const fs::path& profile_dir) {
  HALVO_TRY(create_dir(profile_dir, "failed to create profile dir: "));
  for (const auto name : kLegacyNames) {
    const fs::path from = data_dir / name;
    if (!path_exists(from)) {
      continue;
    }
    const fs::path to = profile_dir / name;
    if (path_exists(to)) {
      continue;  // already moved, or a newer copy in the profile: leave this one alone
    }
    std::error_code ec;
    // A folder such as "attachments" moves as a whole in one rename. The first failure ends the
    // loop and leaves the earlier moves in place; the caller then returns before clearing its
    // marker, so the next start tries again.
    fs::rename(from, to, ec);
    if (ec) {
      return core::fail(core::AppError::internal("failed to move " + std::string(name) +
                                                 " into profile dir: " + ec.message()));
    }
  }
  return {};
}

core::Result<fs::path> resolve_profile_layout(const fs::path& data_dir) {
  HALVO_TRY(create_dir(data_dir, "failed to create data dir: "));
  HALVO_TRY_ASSIGN(auto text, read_registry_bytes(data_dir));
  std::optional<ProfileRegistry> read;
  if (text) {
    // A file that cannot be read stays as it is (the error goes up); one that was read but is
    // not a registry would lock every profile, so the registry is rebuilt from the folders.
    auto decoded = core::is_valid_utf8(*text)
                       ? decode_profile_registry(*text)
                       : std::expected<ProfileRegistry, std::string>(std::unexpect, kNotUtf8);
    if (decoded) {
      read = std::move(*decoded);
    } else {
      // The decode error is passed along as the reason for the rebuild. If the rebuild fails, this
      // function fails too and does not go on to start a new layout.
      HALVO_TRY_ASSIGN(read, rebuild_profile_registry(data_dir, decoded.error()));
    }
  }

  if (!read) {
    // Only the database or the identity key shows that an older layout is present. A lone "logs"
    // or "attachments" folder does not start a move.
    const bool legacy =
        path_exists(data_dir / "halvo.sqlite3") || path_exists(data_dir / "libp2p_identity.key");
    ProfileEntry entry = new_profile_entry("");
    const fs::path folder = *profile_folder(data_dir, entry.id);
    HALVO_TRY(create_dir(folder, "failed to create profile dir: "));
    ProfileRegistry registry;
    registry.registry_version = 1;
    // The id is copied before the entry is moved into the list on the next line.
    registry.active_profile_id = entry.id;
    registry.profiles.push_back(std::move(entry));
    // Written before the move: it is the marker that resumes an interrupted move.
    registry.migrating_from_legacy = legacy;
    HALVO_TRY(write_profile_registry(data_dir, registry));
    if (legacy) {
      HALVO_TRY(move_legacy_data_into_profile(data_dir, folder));
      // Cleared only after every name has been handled. A crash before this write leaves the
      // marker set, and the move is taken up again at the next start.
      registry.migrating_from_legacy = false;
      HALVO_TRY(write_profile_registry(data_dir, registry));
      core::log_info(kLog, "legacy single-profile data migrated", {{"dir", folder}});
    }
    return folder;
  }

  ProfileRegistry& registry = *read;
  // For example, the last run moved "halvo.sqlite3" and stopped before "libp2p_identity.key". The
  // database is now missing at the source and is skipped, the key is moved, and then the marker is
  // cleared.
  if (registry.migrating_from_legacy) {
    const auto folder = profile_folder(data_dir, registry.active_profile_id);
    if (folder) {
      HALVO_TRY(move_legacy_data_into_profile(data_dir, *folder));
    }
    registry.migrating_from_legacy = false;
    HALVO_TRY(write_profile_registry(data_dir, registry));
    core::log_info(kLog, "resumed interrupted legacy profile migration");
  }

  // True for a deleted folder and also for an active id that is malformed, since that one has no
  // folder at all.
  if (!folder_exists(profile_folder(data_dir, registry.active_profile_id))) {
    const std::string missing = registry.active_profile_id;
    const ProfileEntry* fallback = nullptr;
    // The first entry in file order that still has a folder wins; the time of last use plays no
    // part.
    for (const auto& entry : registry.profiles) {
      if (folder_exists(profile_folder(data_dir, entry.id))) {
        fallback = &entry;
        break;
      }
    }
    if (fallback != nullptr) {
      core::log_warn(kLog, "active profile dir missing; falling back",
                     {{"missing", missing}, {"fallback", fallback->id}});
      // `fallback` points into the list of profiles. That holds because the list grows only in the
      // other branch, where there is no fallback.
      registry.active_profile_id = fallback->id;
    } else {
      ProfileEntry fresh = new_profile_entry("");
      core::log_warn(kLog, "no profile dir exists; creating a fresh profile", {{"new", fresh.id}});
      registry.active_profile_id = fresh.id;
      // Entries whose folders are missing stay in the list; only the active id changes.
      registry.profiles.push_back(std::move(fresh));
    }
    HALVO_TRY(write_profile_registry(data_dir, registry));
  }

  // The id has a valid form by now: its folder was found, it came from an entry with a folder, or
  // it was newly made.
  const fs::path active = *profile_folder(data_dir, registry.active_profile_id);
  // Needed for a fresh profile, whose folder does not exist yet. For the other cases it does
  // nothing.
  HALVO_TRY(create_dir(active, "failed to create profile dir: "));
  return active;
}

}  // namespace halvo::storage
