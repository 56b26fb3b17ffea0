// A folder whose files are no longer needed, moved out of the way in one rename and deleted when
// its holder lets it go.
//
// A received attachment's chunk files go once the file is assembled, and deleting thousands of
// them took a tenth of the whole transfer (0.2 s for 1 GiB on tmpfs, about a second on a busy
// disk), all of it before the file could read as available. Renamed into the profile's
// "attachments/.removed" folder instead, the chunk folder is gone from the attachment's own
// folder at once, and the files are deleted afterwards, off the ordered store line, by whoever
// holds the RemovedFolder last (the chunk handler hands it to the blocking pool after its answer).
// A folder left there by an end of the program before its deletion is deleted at the next
// unlock (remove_leftover_folders). No attachment id starts with ".", so the folder is never
// taken for an attachment's.
#pragma once

#include <filesystem>
#include <string_view>

namespace halvo::storage {

inline constexpr std::string_view kRemovedFoldersName = ".removed";

class RemovedFolder {
 public:
  RemovedFolder() = default;
  // Moves `folder` (when it is there) into profile/attachments/.removed under a fresh name. When
  // the move fails the folder is deleted where it is, at once: either way it is gone from where
  // it was once this returns. Empty when there was nothing to move.
  [[nodiscard]] static RemovedFolder move_out(const std::filesystem::path& profile_dir,
                                              const std::filesystem::path& folder) noexcept;

  ~RemovedFolder() { remove_now(); }
  RemovedFolder(RemovedFolder&& other) noexcept;
  RemovedFolder& operator=(RemovedFolder&& other) noexcept;
  RemovedFolder(const RemovedFolder&) = delete;
  RemovedFolder& operator=(const RemovedFolder&) = delete;

  // Deletes the folder and everything in it; every failure is ignored (the next unlock tries
  // again). Empty afterwards.
  void remove_now() noexcept;

  [[nodiscard]] bool empty() const noexcept { return path_.empty(); }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit RemovedFolder(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

// Deletes what an earlier run of the program moved out and did not get to delete. Every failure
// is ignored.
void remove_leftover_folders(const std::filesystem::path& profile_dir) noexcept;

}  // namespace halvo::storage
