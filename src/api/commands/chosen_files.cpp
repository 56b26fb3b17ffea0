/*
 * Gives access to a file at a path only after the port confirms that a dialog of the matching kind
 * chose it. Both the reader and the writer check the path, open it through open_regular, and then
 * work on that descriptor alone, so the file that was tested is the file that is used.
 */
#include "api/commands/chosen_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "api/app_port.h"
#include "core/try.h"
#include "core/unique_fd.h"

namespace halvo::api {
namespace {

// Reads errno, so it has to be called directly after the failing system call.
core::AppError file_error(const char* what, const std::string& path) {
  return core::AppError::internal(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// Opens without following a link in the file's place and without waiting on a FIFO, then
// refuses anything but a regular file (a device, a FIFO, a socket, a folder).
core::Result<int> open_regular(const std::string& path, int flags, const char* what) {
  // The mode 0600 matters only when the flags contain O_CREAT and the file is new.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    return core::fail(file_error(what, path));
  }
  struct stat st {};
  // Asks about the open descriptor and not the path, which could name another file by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::fail(
        core::AppError::internal(std::string(what) + " " + path + ": not a regular file"));
  }
  return fd;
}

}  // namespace

core::Result<void> require_dialog_path(const AppPort& port, shell::FileDialog dialog,
                                       const std::string& path) {
  if (!port.is_dialog_chosen_path(dialog, std::filesystem::path(path))) {
    return core::fail(core::AppError::internal(dialog == shell::FileDialog::Save
                                                   ? "file was not chosen in the save dialog"
                                                   : "file was not chosen in the open dialog"));
  }
  return {};
}

core::Result<void> write_chosen_file(const AppPort& port, const std::string& path,
                                     std::string_view text) {
  // Comes before the open, because O_CREAT would already leave a new file behind.
  HALVO_TRY(require_dialog_path(port, shell::FileDialog::Save, path));
  // Truncated only once it is known to be a regular file.
  HALVO_TRY_ASSIGN(const int fd, open_regular(path, O_WRONLY | O_CREAT, "cannot write"));
  // Closes the descriptor on each return below.
  const core::UniqueFd closer(fd);
  if (::ftruncate(fd, 0) != 0) {
    return core::fail(file_error("cannot write", path));
  }
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return core::fail(file_error("cannot write", path));
    }
    // A write may take less than it was given: if 4 of 10 bytes go out, the loop continues with
    // the other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Brings out errors that the system may report only when the data reaches the disk.
  if (::fsync(fd) != 0) {
    return core::fail(file_error("cannot write", path));
  }
  return {};
}

core::Result<std::string> read_chosen_file(const AppPort& port, const std::string& path,
                                           std::size_t limit) {
  HALVO_TRY(require_dialog_path(port, shell::FileDialog::Open, path));
  HALVO_TRY_ASSIGN(const int fd, open_regular(path, O_RDONLY, "cannot read"));
  const core::UniqueFd closer(fd);
  // With a limit of 100, a file of 5000 bytes comes back as 101 bytes, and one of exactly 100 as
  // 100; a size above the limit tells the caller it is too large.
  std::string text(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return core::fail(file_error("cannot read", path));
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  // Removes the zero bytes left over when the file ended early.
  text.resize(filled);
  return text;
}

}  // namespace halvo::api
