/*
 * Opens a lock file in the data folder and takes a non-blocking exclusive lock on it. The returned
 * object owns the descriptor, and closing that descriptor gives up the lock; the file itself stays
 * on disk, so its presence alone does not mean the folder is in use.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace halvo::app {

core::Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path folder = data_dir.empty() ? std::filesystem::path(".") : data_dir;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return core::fail(core::AppError::internal(
        fmt::format("cannot create the data folder {}: {}", folder.string(), ec.message())));
  }
  std::filesystem::path file = folder / kInstanceLockFile;
  // O_CLOEXEC keeps the descriptor, and the lock with it, from passing to a program this process
  // executes.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return core::fail(core::AppError::internal(
        fmt::format("cannot open {}: {}", file.string(), std::strerror(errno))));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return core::fail(core::AppError::internal(fmt::format(
          "another Halvo is already running with the data folder {}", folder.string())));
    }
    return core::fail(core::AppError::internal(
        fmt::format("cannot lock {}: {}", file.string(), std::strerror(err))));
  }
  return InstanceLock(fd);
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace halvo::app
