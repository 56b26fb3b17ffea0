#include "crypto/blob_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/try.h"

namespace halvo::crypto {

namespace {

constexpr std::size_t kSinkBuffer = 64 * 1024;

core::AppError system_error(const char* what) {
  return core::AppError::internal(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

core::Result<std::unique_ptr<FileBlobSource>> FileBlobSource::open(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::fail(system_error("open"));
  }
  return std::unique_ptr<FileBlobSource>(new FileBlobSource(fd));
}

FileBlobSource::~FileBlobSource() {
  ::close(fd_);
}

core::Result<std::uint64_t> FileBlobSource::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return core::fail(system_error("fstat"));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

core::Result<void> FileBlobSource::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
      ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return core::fail(system_error("seek"));
  }
  return {};
}

core::Result<std::size_t> FileBlobSource::read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return core::fail(system_error("read"));
    }
  }
}

core::Result<std::unique_ptr<FileBlobSink>> FileBlobSink::create(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return core::fail(system_error("create"));
  }
  return std::unique_ptr<FileBlobSink>(new FileBlobSink(fd));
}

core::Result<std::unique_ptr<FileBlobSink>> FileBlobSink::create_regular(
    const std::filesystem::path& path) {
  // A link in the file's place is refused rather than followed, and only a regular file is
  // written: without O_NONBLOCK opening a FIFO would wait for a reader, and a device is no place
  // for a user's file. Truncated only once it is known to be a regular file.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    return core::fail(system_error("create"));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::fail(core::AppError::internal("create: not a regular file"));
  }
  if (::ftruncate(fd, 0) != 0) {
    const core::AppError error = system_error("truncate");
    ::close(fd);
    return core::fail(error);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return std::unique_ptr<FileBlobSink>(new FileBlobSink(fd));
}

FileBlobSink::FileBlobSink(int fd) : fd_(fd) {
  buffer_.reserve(kSinkBuffer);
}

FileBlobSink::~FileBlobSink() {
  ::close(fd_);
}

core::Result<void> FileBlobSink::write_all(core::ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return core::fail(system_error("write"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<void> FileBlobSink::write(core::ByteView bytes) {
  if (buffer_.size() + bytes.size() <= kSinkBuffer) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  HALVO_TRY(flush());
  // Large writes (whole sealed chunks) go straight to the file.
  if (bytes.size() >= kSinkBuffer) {
    return write_all(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

core::Result<void> FileBlobSink::flush() {
  auto written = write_all(buffer_);
  buffer_.clear();
  return written;
}

core::Result<void> MemoryBlobSource::seek(std::uint64_t offset) {
  if (offset > bytes_.size()) {
    return core::fail(core::AppError::internal("seek beyond end"));
  }
  position_ = static_cast<std::size_t>(offset);
  return {};
}

core::Result<std::size_t> MemoryBlobSource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - position_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, out.begin());
  position_ += n;
  return n;
}

std::optional<core::ByteView> MemoryBlobSource::view(std::uint64_t offset, std::size_t size) const {
  if (offset > bytes_.size() || size > bytes_.size() - offset) {
    return std::nullopt;
  }
  return bytes_.subspan(static_cast<std::size_t>(offset), size);
}

std::span<std::uint8_t> MemoryBlobSink::append_room(std::size_t size) {
  // Grown in small steps: one large resize zero-fills with non-temporal stores, which push the
  // room out of the cache just before the writer fills it.
  constexpr std::size_t kStep = 16 * 1024;
  const std::size_t at = out_.size();
  while (out_.size() + kStep < at + size) {
    out_.resize(out_.size() + kStep);
  }
  out_.resize(at + size);
  return std::span<std::uint8_t>(out_).subspan(at, size);
}

bool MemoryBlobSink::hold_chunk() {
  held_at_ = out_.size();
  return true;
}

std::span<std::uint8_t> MemoryBlobSink::append_held(core::ByteView bytes, std::size_t room) {
  // Inserted, not resized and overwritten: the bytes land in the output in one pass.
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  out_.resize(out_.size() + room);
  return std::span<std::uint8_t>(out_).subspan(held_at_);
}

void MemoryBlobSink::release_held(std::size_t drop) {
  out_.resize(std::max(held_at_, out_.size() - std::min(drop, out_.size())));
}

core::Result<void> MemoryBlobSink::write(core::ByteView bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return {};
}

}  // namespace halvo::crypto
