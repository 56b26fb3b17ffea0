// The folders of a profile that hold files only while one operation runs: backups exported for
// the page or written by it for an import, with the partial file of an export being written
// ("backup-export-temp"), and attachment uploads and decrypted copies ("attachment-upload-temp").
// None of them is wanted once its operation has ended, failed or been cut off by a kill, so the
// program empties them where no such operation can be under way: at the start (before the page
// can begin one), at lock (every one of them needs the session, or ends in a lock) and at exit.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace halvo::api {

inline constexpr std::string_view kBackupTempFolder = "backup-export-temp";

// Every temp folder of a profile, by name below the profile folder.
[[nodiscard]] std::array<std::string_view, 2> profile_temp_folders() noexcept;

// Empties the temp folders of one profile: each file is cut to zero bytes first (its name may
// still be open elsewhere, and its bytes should go with it), then removed; a link is removed as a
// link, its target stays. Failures are ignored.
void sweep_profile_temp_files(const std::filesystem::path& profile_dir) noexcept;

// At the start: sweep_profile_temp_files for every profile folder of the data folder
// ("profiles/<id>") and for the active folder, which is the data folder itself when the profile
// layout could not be resolved.
void sweep_data_dir_temp_files(const std::filesystem::path& base_dir,
                               const std::filesystem::path& active_dir) noexcept;

}  // namespace halvo::api
