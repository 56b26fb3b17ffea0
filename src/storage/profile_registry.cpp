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

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "storage/detail/json_lite.h"
#include "storage/detail/utf8.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;
using detail::json_quote;
using detail::JsonValue;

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

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::string now_text() {
  return core::format_rfc3339(std::chrono::system_clock::now());
}

// ---- decoding ----

std::expected<std::string, std::string> required_string(const JsonValue& object,
                                                        std::string_view name) {
  const JsonValue* value = object.member(name);
  if (value == nullptr) {
    return std::unexpected("missing field `" + std::string(name) + "`");
  }
  if (value->kind != JsonValue::Kind::String) {
    return std::unexpected("invalid type for `" + std::string(name) + "`, expected a string");
  }
  return value->text;
}

// Absent and null both read as none.
std::expected<std::optional<std::string>, std::string> optional_string(const JsonValue& object,
                                                                       std::string_view name) {
  const JsonValue* value = object.member(name);
  if (value == nullptr || value->kind == JsonValue::Kind::Null) {
    return std::optional<std::string>();
  }
  if (value->kind != JsonValue::Kind::String) {
    return std::unexpected("invalid type for `" + std::string(name) + "`, expected a string");
  }
  return std::optional<std::string>(value->text);
}

std::expected<ProfileEntry, std::string> decode_entry(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Object) {
    return std::unexpected(std::string("invalid type for a profile entry, expected an object"));
  }
  ProfileEntry entry;
  auto id = required_string(value, "id");
  auto name = required_string(value, "display_name");
  auto fingerprint = optional_string(value, "fingerprint");
  auto created = required_string(value, "created_at");
  auto used = optional_string(value, "last_used_at");
  for (const auto* error : {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
                            fingerprint ? nullptr : &fingerprint.error(),
                            created ? nullptr : &created.error(), used ? nullptr : &used.error()}) {
    if (error != nullptr) {
      return std::unexpected(*error);
    }
  }
  entry.id = std::move(*id);
  entry.display_name = std::move(*name);
  entry.fingerprint = std::move(*fingerprint);
  entry.created_at = std::move(*created);
  entry.last_used_at = std::move(*used);
  return entry;
}

// ---- writing the file ----

// Writes all bytes to a new temporary file, flushes it to disk and renames it over the
// registry, then flushes the folder so the rename itself survives a crash.
core::Result<void> replace_file_durably(const fs::path& dir, const std::string& text) {
  const fs::path temp = dir / kRegistryTempFileName;
  const fs::path target = dir / kRegistryFileName;
  constexpr std::string_view kWrite = "failed to write profile registry: ";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return core::fail(registry_error(kWrite, errno_text(errno)));
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      ::close(fd);
      return core::fail(registry_error(kWrite, errno_text(error)));
    }
    written += static_cast<std::size_t>(n);
  }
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
  fs::create_directories(dir, ec);
  if (ec) {
    return core::fail(registry_error(prefix, ec.message()));
  }
  return {};
}

bool folder_exists(const std::optional<fs::path>& dir) {
  std::error_code ec;
  return dir && fs::is_directory(*dir, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// ---- text form ----

std::string encode_profile_registry(const ProfileRegistry& registry) {
  std::string out = "{\n";
  out += "  \"registry_version\": " + std::to_string(registry.registry_version) + ",\n";
  out += "  \"active_profile_id\": " + json_quote(registry.active_profile_id) + ",\n";
  if (registry.migrating_from_legacy) {
    out += "  \"migrating_from_legacy\": true,\n";
  }
  out += "  \"profiles\": ";
  if (registry.profiles.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n";
  for (std::size_t i = 0; i < registry.profiles.size(); ++i) {
    const auto& entry = registry.profiles[i];
    out += "    {\n";
    out += "      \"id\": " + json_quote(entry.id) + ",\n";
    out += "      \"display_name\": " + json_quote(entry.display_name);
    if (entry.fingerprint) {
      out += ",\n      \"fingerprint\": " + json_quote(*entry.fingerprint);
    }
    out += ",\n      \"created_at\": " + json_quote(entry.created_at);
    if (entry.last_used_at) {
      out += ",\n      \"last_used_at\": " + json_quote(*entry.last_used_at);
    }
    out += "\n    }";
    out += i + 1 < registry.profiles.size() ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

std::expected<ProfileRegistry, std::string> decode_profile_registry(std::string_view text) {
  auto document = detail::parse_json(text);
  if (!document) {
    return std::unexpected(document.error());
  }
  if (document->kind != JsonValue::Kind::Object) {
    return std::unexpected(std::string("invalid type, expected a registry object"));
  }
  ProfileRegistry registry;
  const JsonValue* version = document->member("registry_version");
  if (version == nullptr) {
    return std::unexpected(std::string("missing field `registry_version`"));
  }
  const auto number = version->as_uint();
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("invalid value for `registry_version`, expected u32"));
  }
  registry.registry_version = static_cast<std::uint32_t>(*number);
  auto active = required_string(*document, "active_profile_id");
  if (!active) {
    return std::unexpected(active.error());
  }
  registry.active_profile_id = std::move(*active);
  if (const JsonValue* legacy = document->member("migrating_from_legacy");
      legacy != nullptr && legacy->kind != JsonValue::Kind::Null) {
    if (legacy->kind != JsonValue::Kind::Bool) {
      return std::unexpected(
          std::string("invalid type for `migrating_from_legacy`, expected a boolean"));
    }
    registry.migrating_from_legacy = legacy->boolean;
  }
  const JsonValue* profiles = document->member("profiles");
  if (profiles == nullptr) {
    return std::unexpected(std::string("missing field `profiles`"));
  }
  if (profiles->kind != JsonValue::Kind::Array) {
    return std::unexpected(std::string("invalid type for `profiles`, expected a list"));
  }
  for (const auto& item : profiles->items) {
    auto entry = decode_entry(item);
    if (!entry) {
      return std::unexpected(entry.error());
    }
    registry.profiles.push_back(std::move(*entry));
  }
  return registry;
}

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

std::optional<fs::path> profile_folder(const fs::path& data_dir, std::string_view id) {
  if (!is_profile_id(id)) {
    return std::nullopt;
  }
  return data_dir / kProfilesFolderName / std::string(id);
}

// ---- operations ----

core::Result<std::optional<ProfileRegistry>> read_profile_registry(const fs::path& data_dir) {
  const fs::path file = data_dir / kRegistryFileName;
  std::error_code ec;
  if (!fs::exists(file, ec) || ec) {
    return std::nullopt;
  }
  constexpr std::string_view kRead = "failed to read profile registry: ";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return core::fail(registry_error(kRead, errno_text(errno)));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    return core::fail(registry_error(kRead, errno_text(errno)));
  }
  const std::string text = buffer.str();
  if (!detail::is_valid_utf8(text)) {
    return core::fail(registry_error(kRead, "stream did not contain valid UTF-8"));
  }
  auto registry = decode_profile_registry(text);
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
  auto registry = read_profile_registry(data_dir);
  if (!registry) {
    return std::unexpected(std::move(registry).error());
  }
  if (*registry) {
    for (const auto& entry : (*registry)->profiles) {
      if (entry.id == profile_id) {
        return std::optional<ProfileEntry>(entry);
      }
    }
  }
  return std::optional<ProfileEntry>();
}

ProfileEntry new_profile_entry(std::string display_name) {
  return ProfileEntry{core::new_uuid_v4(), std::move(display_name), std::nullopt, now_text(),
                      std::nullopt};
}

core::Result<ProfileEntry> create_profile_dir(const fs::path& data_dir, std::string display_name) {
  auto registry = read_profile_registry(data_dir);
  if (!registry) {
    return std::unexpected(std::move(registry).error());
  }
  if (!*registry) {
    return core::fail(
        core::AppError::internal("profile registry missing; app layout not initialized"));
  }
  ProfileEntry entry = new_profile_entry(std::move(display_name));
  HALVO_TRY(create_dir(*profile_folder(data_dir, entry.id), "failed to create profile dir: "));
  (*registry)->profiles.push_back(entry);
  HALVO_TRY(write_profile_registry(data_dir, **registry));
  return entry;
}

core::Result<void> refresh_profile_entry(const fs::path& data_dir, const fs::path& profile_dir,
                                         std::string_view display_name,
                                         const std::optional<std::string>& fingerprint) {
  auto read = read_profile_registry(data_dir);
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  if (!*read) {
    return {};
  }
  ProfileRegistry& registry = **read;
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
    if (!display_name.empty()) {
      entry.display_name = std::string(display_name);
    }
    if (fingerprint) {
      entry.fingerprint = fingerprint;
    }
    entry.last_used_at = now_text();
    registry.active_profile_id = id;
    return write_profile_registry(data_dir, registry);
  }
  return {};
}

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
  auto read = read_profile_registry(data_dir);
  if (!read) {
    return std::unexpected(std::move(read).error());
  }

  if (!*read) {
    const bool legacy =
        path_exists(data_dir / "halvo.sqlite3") || path_exists(data_dir / "libp2p_identity.key");
    ProfileEntry entry = new_profile_entry("");
    const fs::path folder = *profile_folder(data_dir, entry.id);
    HALVO_TRY(create_dir(folder, "failed to create profile dir: "));
    ProfileRegistry registry;
    registry.registry_version = 1;
    registry.active_profile_id = entry.id;
    registry.profiles.push_back(std::move(entry));
    // Written before the move: it is the marker that resumes an interrupted move.
    registry.migrating_from_legacy = legacy;
    HALVO_TRY(write_profile_registry(data_dir, registry));
    if (legacy) {
      HALVO_TRY(move_legacy_data_into_profile(data_dir, folder));
      registry.migrating_from_legacy = false;
      HALVO_TRY(write_profile_registry(data_dir, registry));
      core::log_info(kLog, "legacy single-profile data migrated", {{"dir", folder}});
    }
    return folder;
  }

  ProfileRegistry& registry = **read;
  if (registry.migrating_from_legacy) {
    const auto folder = profile_folder(data_dir, registry.active_profile_id);
    if (folder) {
      HALVO_TRY(move_legacy_data_into_profile(data_dir, *folder));
    }
    registry.migrating_from_legacy = false;
    HALVO_TRY(write_profile_registry(data_dir, registry));
    core::log_info(kLog, "resumed interrupted legacy profile migration");
  }

  if (!folder_exists(profile_folder(data_dir, registry.active_profile_id))) {
    const std::string missing = registry.active_profile_id;
    const ProfileEntry* fallback = nullptr;
    for (const auto& entry : registry.profiles) {
      if (folder_exists(profile_folder(data_dir, entry.id))) {
        fallback = &entry;
        break;
      }
    }
    if (fallback != nullptr) {
      core::log_warn(kLog, "active profile dir missing; falling back",
                     {{"missing", missing}, {"fallback", fallback->id}});
      registry.active_profile_id = fallback->id;
    } else {
      ProfileEntry fresh = new_profile_entry("");
      core::log_warn(kLog, "no profile dir exists; creating a fresh profile", {{"new", fresh.id}});
      registry.active_profile_id = fresh.id;
      registry.profiles.push_back(std::move(fresh));
    }
    HALVO_TRY(write_profile_registry(data_dir, registry));
  }

  const fs::path active = *profile_folder(data_dir, registry.active_profile_id);
  HALVO_TRY(create_dir(active, "failed to create profile dir: "));
  return active;
}

}  // namespace halvo::storage
