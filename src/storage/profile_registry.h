// The profile registry "profiles.json" and the profile folder layout of the data directory.
//
//   <data dir>/profiles.json        the registry (replaced through "profiles.json.tmp")
//   <data dir>/profiles/<id>/       one profile: "halvo.sqlite3", "libp2p_identity.key", ...
//
// A registry id becomes a folder name only when it is a hyphenated lowercase UUID, so a
// tampered registry can never point a profile folder outside "profiles". The registry is
// written to a temporary file, flushed, renamed over the old one and the folder flushed, so a
// crash leaves either the old or the new registry, never an empty one. Nothing locks the file:
// the last writer wins. Every failure is Internal with one of the messages of the .cpp file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace halvo::codec {
template <class R>
class RecordTable;
}  // namespace halvo::codec

namespace halvo::storage {

inline constexpr std::string_view kRegistryFileName = "profiles.json";
inline constexpr std::string_view kRegistryTempFileName = "profiles.json.tmp";
inline constexpr std::string_view kProfilesFolderName = "profiles";

struct ProfileEntry {
  std::string id;
  std::string display_name;
  std::optional<std::string> fingerprint;
  std::string created_at;
  std::optional<std::string> last_used_at;

  friend bool operator==(const ProfileEntry&, const ProfileEntry&) = default;
  // Read from a JSON object or array (the array form may end before either optional member).
  static const codec::RecordTable<ProfileEntry>& codec_table();
};

struct ProfileRegistry {
  std::uint32_t registry_version = 1;
  std::string active_profile_id;
  bool migrating_from_legacy = false;
  std::vector<ProfileEntry> profiles;

  friend bool operator==(const ProfileRegistry&, const ProfileRegistry&) = default;
};

// The registry as its file text: pretty-printed, two spaces per level, no trailing newline;
// `migrating_from_legacy`, `fingerprint` and `last_used_at` are written only when set.
[[nodiscard]] std::string encode_profile_registry(const ProfileRegistry& registry);
// Reads a registry text; the error is the cause of the corruption, with its position in the
// text (" at line L column C") where it has one.
[[nodiscard]] std::expected<ProfileRegistry, std::string> decode_profile_registry(
    std::string_view text);

// Whether an id is a hyphenated lowercase UUID and so may name a profile folder.
[[nodiscard]] bool is_profile_id(std::string_view id) noexcept;
// <data dir>/profiles/<id>, or none when the id may not name a folder.
[[nodiscard]] std::optional<std::filesystem::path> profile_folder(
    const std::filesystem::path& data_dir, std::string_view id);

// None when "profiles.json" does not exist.
[[nodiscard]] core::Result<std::optional<ProfileRegistry>> read_profile_registry(
    const std::filesystem::path& data_dir);
[[nodiscard]] core::Result<void> write_profile_registry(const std::filesystem::path& data_dir,
                                                        const ProfileRegistry& registry);
[[nodiscard]] core::Result<std::optional<ProfileEntry>> find_profile_entry(
    const std::filesystem::path& data_dir, std::string_view profile_id);
// A fresh entry: a new random UUID, the name, created_at now.
[[nodiscard]] ProfileEntry new_profile_entry(std::string display_name);
// Registers a new profile (folder created, entry appended, active id unchanged); a name longer
// than kMaxDisplayNameChars (storage/text_bounds.h) is refused before anything is written.
[[nodiscard]] core::Result<ProfileEntry> create_profile_dir(const std::filesystem::path& data_dir,
                                                            std::string display_name);
// Updates the entry of the profile stored in `profile_dir` (name when non-empty, cut to
// kMaxDisplayNameChars; fingerprint when given; last_used_at now) and makes it active; no
// registry or no entry: no change.
[[nodiscard]] core::Result<void> refresh_profile_entry(
    const std::filesystem::path& data_dir, const std::filesystem::path& profile_dir,
    std::string_view display_name, const std::optional<std::string>& fingerprint);
// Start-up: the folder of the active profile, creating the first profile and moving the
// single-profile layout into it when needed. A "profiles.json" that was read but is not a
// registry (not UTF-8, not JSON, members missing) is rebuilt from the profile folders
// (storage/profile_registry_rebuild.h); one that cannot be read is an error.
[[nodiscard]] core::Result<std::filesystem::path> resolve_profile_layout(
    const std::filesystem::path& data_dir);
// Moves the known single-profile entries of the data directory ("halvo.sqlite3" with its
// journal files, "libp2p_identity.key", "attachments", "logs") into the profile folder; a name
// already present there stays where it is.
[[nodiscard]] core::Result<void> move_legacy_data_into_profile(
    const std::filesystem::path& data_dir, const std::filesystem::path& profile_dir);

}  // namespace halvo::storage
