/*
 * Takes a folder out of use with one rename into a shared holding folder and leaves the slow
 * deletion to the returned object, which owns the moved path. An empty path means nothing to
 * delete, and a move empties its source, so two objects do not delete the same folder. The
 * leftover sweep removes the whole holding folder; the next move creates it again.
 */
#include "storage/removed_folder.h"

#include <system_error>
#include <utility>

#include "core/uuid.h"
#include "storage/attachment_layout.h"

namespace halvo::storage {

namespace fs = std::filesystem;

namespace {

fs::path removed_root(const fs::path& profile_dir) {
  return profile_dir / kAttachmentsFolder / kRemovedFoldersName;
}

}  // namespace

RemovedFolder RemovedFolder::move_out(const fs::path& profile_dir,
                                      const fs::path& folder) noexcept {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    return {};
  }
  try {
    const fs::path root = removed_root(profile_dir);
    fs::create_directories(root, ec);
    if (!ec) {
      fs::path target = root / core::new_uuid_v4();
      fs::rename(folder, target, ec);
      if (!ec) {
        return RemovedFolder(std::move(target));
      }
    }
    // Reached when the holding folder could not be created or the rename failed.
    fs::remove_all(folder, ec);
  } catch (...) {
    // Only an allocation for a path: the folder stays, as any failed deletion leaves it.
  }
  return {};
}

RemovedFolder::RemovedFolder(RemovedFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

RemovedFolder& RemovedFolder::operator=(RemovedFolder&& other) noexcept {
  if (this != &other) {
    // Overwriting path_ alone would leave the folder held so far on disk until the sweep.
    remove_now();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void RemovedFolder::remove_now() noexcept {
  if (path_.empty()) {
    return;
  }
  try {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  } catch (...) {
    // Left for the next unlock.
  }
  // Cleared after a failure too, so the destructor does not try again.
  path_.clear();
}

void remove_leftover_folders(const fs::path& profile_dir) noexcept {
  try {
    std::error_code ignored;
    fs::remove_all(removed_root(profile_dir), ignored);
  } catch (...) {
    // Tried again at the next unlock.
  }
}

}  // namespace halvo::storage
