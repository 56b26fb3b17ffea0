/*
 * Empties the temp folders of one profile, or of each real folder below "profiles" plus the active
 * one, and an entry that cannot be removed does not stop the rest.
 */
#include "api/profile_temp_files.h"

#include <system_error>
#include <vector>

#include "api/commands/attachment_files.h"

namespace halvo::api {

namespace fs = std::filesystem;

std::array<std::string_view, 2> profile_temp_folders() noexcept {
  return {kBackupTempFolder, kUploadTempFolder};
}

void sweep_profile_temp_files(const fs::path& profile_dir) noexcept {
  try {
    for (const std::string_view name : profile_temp_folders()) {
      std::error_code error;
      std::vector<fs::directory_entry> entries;
      for (fs::directory_iterator it(profile_dir / name, error), end; !error && it != end;
           it.increment(error)) {
        // Listed in full before anything is removed, as an iterator may or may not see changes
        // made while it runs. A missing folder sets the error and leaves the list empty.
        entries.push_back(*it);
      }
      for (const auto& entry : entries) {
        std::error_code ignored;
        // The entry's own status: a link is not a regular file here, so its target is not cut to
        // zero.
        const fs::file_status status = entry.symlink_status(ignored);
        if (fs::is_regular_file(status)) {
          fs::resize_file(entry.path(), 0, ignored);
        }
        // Not followed: a link goes, the folder a link names stays.
        fs::remove_all(entry.path(), ignored);
      }
    }
  } catch (const std::exception&) {
    // Only allocation can throw here; what is left goes at the next sweep.
  }
}

void sweep_data_dir_temp_files(const fs::path& base_dir, const fs::path& active_dir) noexcept {
  try {
    std::error_code error;
    for (fs::directory_iterator it(base_dir / "profiles", error), end; !error && it != end;
         it.increment(error)) {
      std::error_code ignored;
      // is_directory follows links, so the second test is what keeps the sweep out of a folder
      // that is only linked here.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        sweep_profile_temp_files(it->path());
      }
    }
  } catch (const std::exception&) {
    // As above.
  }
  // Outside the try, so it runs even when the listing above failed; a second sweep of the same
  // folder does no harm.
  sweep_profile_temp_files(active_dir);
}

}  // namespace halvo::api
