// The assembled file sink's system calls: opening, closing, and writing a gathered piece out
// with its write-back started (attachment_assembly_sink.h).
#include "storage/attachment_assembly_sink.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace halvo::storage::detail {

core::Result<std::unique_ptr<AssemblySink>> AssemblySink::create(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return core::fail(core::AppError::internal(
        fmt::format("create {}: {}", path.string(), std::system_category().message(errno))));
  }
  return std::unique_ptr<AssemblySink>(new AssemblySink(fd));
}

AssemblySink::~AssemblySink() {
  ::close(fd_);
}

core::Result<void> AssemblySink::write_out() {
  HALVO_TRY(check());
  core::ByteView rest(buffer_.data(), buffer_.size());
  const off_t start = written_;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return core::fail(
          core::AppError::internal("write: " + std::system_category().message(errno)));
    }
    rest = rest.subspan(static_cast<std::size_t>(n));
    written_ += n;
  }
  buffer_.clear();
  if (written_ > start) {
    // Only a hint to start the write-back: the fsync after the assembly is what makes the
    // file durable, so a failure here changes nothing.
    (void)::sync_file_range(fd_, start, written_ - start, SYNC_FILE_RANGE_WRITE);
  }
  return {};
}

}  // namespace halvo::storage::detail
