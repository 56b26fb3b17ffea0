// One process per data folder: a second start on the same folder would run a second node with
// the same identity and write the same database, so it is refused.
#pragma once

#include <filesystem>

#include "core/app_error.h"

namespace halvo::app {

inline constexpr const char* kInstanceLockFile = ".halvo-instance.lock";

// An exclusive advisory lock (flock) on a file in the data folder, held while this object lives.
// The kernel drops it when the process ends, however it ends, so no stale lock remains.
class InstanceLock {
 public:
  // Creates the folder when needed. Fails with the text "another Halvo is already running with
  // the data folder <path>" when another holder has it, or with the system's error.
  [[nodiscard]] static core::Result<InstanceLock> acquire(const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace halvo::app
