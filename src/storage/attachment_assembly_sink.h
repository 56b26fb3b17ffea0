// The file sink that an attachment's assembled content is written through, shared by the assembly
// from the chunk files (attachment_assembly.cpp) and the assembly that runs along with the stream
// (attachment_running_assembly.cpp). Internal to the storage library; public headers never
// include it. The calls made for every chunk are inline here; opening, closing and writing a
// piece out are in attachment_assembly_sink.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/try.h"
#include "crypto/blob_io.h"

namespace halvo::storage::detail {

// The sink of an assembled file: the output gathers in pieces of 4 MiB, each written with one call
// and handed to the disk at once (sync_file_range starts the write-back without waiting), so
// that the fsync after the assembly finds little left to write instead of the whole file.
// One thread at a time uses it.
class AssemblySink final : public crypto::BlobSink {
 public:
  static constexpr std::size_t kPiece = 4u << 20;

  // Creates (or truncates) `path` with mode 0600; Internal with the system's text when it cannot.
  static core::Result<std::unique_ptr<AssemblySink>> create(const std::filesystem::path& path);
  ~AssemblySink() override;  // closes the file; what was not flushed is lost
  AssemblySink(const AssemblySink&) = delete;
  AssemblySink& operator=(const AssemblySink&) = delete;

  core::Result<void> write(core::ByteView bytes) override {
    HALVO_TRY(flush_full());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::span<std::uint8_t> append_room(std::size_t size) override {
    // A failed write of the pieces before is seen at the next write or flush: the room is
    // given in any case, and the error stays until then.
    if (auto flushed = flush_full(); !flushed && !failure_) {
      failure_ = flushed.error();
    }
    const std::size_t at = buffer_.size();
    buffer_.resize(at + size);
    return std::span<std::uint8_t>(buffer_.data() + at, size);
  }
  core::Result<void> flush() override { return write_out(); }

 private:
  explicit AssemblySink(int fd) : fd_(fd) { buffer_.reserve(kPiece + (1u << 20)); }

  core::Result<void> flush_full() { return buffer_.size() >= kPiece ? write_out() : check(); }

  core::Result<void> check() const {
    if (failure_) {
      return core::fail(*failure_);
    }
    return {};
  }

  // Writes the buffer out and starts its write-back; the failure kept before, if any, instead.
  core::Result<void> write_out();

  int fd_;
  off_t written_ = 0;
  core::Bytes buffer_;
  std::optional<core::AppError> failure_;
};

}  // namespace halvo::storage::detail
