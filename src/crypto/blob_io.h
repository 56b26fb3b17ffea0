// The byte sources and sinks that the encrypted-blob readers and writers work on: an abstract
// seekable source and a sink, with file and in-memory implementations.
//
// Each object is owned and used by one thread at a time. Errors are values (Internal with the
// system's reason); the blob functions report them as their own failure codes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/app_error.h"
#include "core/bytes.h"

namespace halvo::crypto {

class BlobSource {
 public:
  virtual ~BlobSource() = default;
  // Moves the read position to an absolute offset.
  [[nodiscard]] virtual core::Result<void> seek(std::uint64_t offset) = 0;
  // Reads up to out.size() bytes at the position; 0 means end of file.
  [[nodiscard]] virtual core::Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // The bytes [offset, offset + size) in place, for a source that holds them in memory (a reader
  // then needs no copy); nullopt when it does not (the default) or the range is not all there.
  // The position is not moved.
  [[nodiscard]] virtual std::optional<core::ByteView> view(std::uint64_t offset,
                                                           std::size_t size) const {
    (void)offset;
    (void)size;
    return std::nullopt;
  }
};

class BlobSink {
 public:
  virtual ~BlobSink() = default;
  [[nodiscard]] virtual core::Result<void> write(core::ByteView bytes) = 0;
  [[nodiscard]] virtual core::Result<void> flush() = 0;
  // Appends `size` bytes of unspecified content and gives them to be overwritten in place, for a
  // sink that keeps its output in memory (a writer then seals into it without a copy); empty
  // when it does not (the default), and write() is used. The span is valid until the next call.
  [[nodiscard]] virtual std::span<std::uint8_t> append_room(std::size_t size) {
    (void)size;
    return {};
  }
  // A held chunk, for a sink that keeps its output in memory: a writer copies a chunk's
  // plaintext straight to where its ciphertext goes, over several of its own writes, and seals
  // it there in place, instead of copying it through a buffer of its own.
  // hold_chunk starts one (false when the sink does not offer it, the default); append_held
  // adds bytes and then `room` bytes of unspecified content, and gives the whole held chunk in
  // place (valid until the next call); release_held ends it, dropping its last `drop` bytes.
  // Until then the chunk holds plaintext: the sink must not pass any of it on.
  [[nodiscard]] virtual bool hold_chunk() { return false; }
  [[nodiscard]] virtual std::span<std::uint8_t> append_held(core::ByteView bytes,
                                                            std::size_t room) {
    (void)bytes;
    (void)room;
    return {};
  }
  virtual void release_held(std::size_t drop) { (void)drop; }
};

// A file opened read-only; closed on destruction. Interrupted reads are retried.
class FileBlobSource final : public BlobSource {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<FileBlobSource>> open(
      const std::filesystem::path& path);
  ~FileBlobSource() override;
  FileBlobSource(const FileBlobSource&) = delete;
  FileBlobSource& operator=(const FileBlobSource&) = delete;

  // The file's current size in bytes.
  [[nodiscard]] core::Result<std::uint64_t> size() const;
  [[nodiscard]] core::Result<void> seek(std::uint64_t offset) override;
  [[nodiscard]] core::Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  explicit FileBlobSource(int fd) : fd_(fd) {}
  int fd_;
};

// A file created (or truncated) for writing, with a write buffer; flush() writes the buffer
// out. Destruction without flush() drops unflushed bytes. Interrupted writes are retried.
// create_regular() is for a file at a path the user named: it refuses a symbolic link in the
// file's place and anything but a regular file.
class FileBlobSink final : public BlobSink {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<FileBlobSink>> create(
      const std::filesystem::path& path);
  [[nodiscard]] static core::Result<std::unique_ptr<FileBlobSink>> create_regular(
      const std::filesystem::path& path);
  ~FileBlobSink() override;
  FileBlobSink(const FileBlobSink&) = delete;
  FileBlobSink& operator=(const FileBlobSink&) = delete;

  [[nodiscard]] core::Result<void> write(core::ByteView bytes) override;
  [[nodiscard]] core::Result<void> flush() override;

 private:
  explicit FileBlobSink(int fd);
  core::Result<void> write_all(core::ByteView bytes);
  int fd_;
  core::Bytes buffer_;
};

// Reads from bytes that the caller keeps alive for the source's lifetime.
class MemoryBlobSource final : public BlobSource {
 public:
  explicit MemoryBlobSource(core::ByteView bytes) : bytes_(bytes) {}
  [[nodiscard]] core::Result<void> seek(std::uint64_t offset) override;
  [[nodiscard]] core::Result<std::size_t> read(std::span<std::uint8_t> out) override;
  [[nodiscard]] std::optional<core::ByteView> view(std::uint64_t offset,
                                                   std::size_t size) const override;

 private:
  core::ByteView bytes_;
  std::size_t position_ = 0;
};

// Appends to a byte vector that the caller keeps alive for the sink's lifetime and leaves
// alone until the sink's writer has finished (the writer keeps where its open chunk lies).
class MemoryBlobSink final : public BlobSink {
 public:
  explicit MemoryBlobSink(core::Bytes& out) : out_(out) {}
  [[nodiscard]] core::Result<void> write(core::ByteView bytes) override;
  [[nodiscard]] core::Result<void> flush() override { return {}; }
  [[nodiscard]] std::span<std::uint8_t> append_room(std::size_t size) override;
  [[nodiscard]] bool hold_chunk() override;
  [[nodiscard]] std::span<std::uint8_t> append_held(core::ByteView bytes,
                                                    std::size_t room) override;
  void release_held(std::size_t drop) override;

 private:
  core::Bytes& out_;
  std::size_t held_at_ = 0;
};

}  // namespace halvo::crypto
