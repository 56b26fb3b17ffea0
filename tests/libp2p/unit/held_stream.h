// A ByteStream for tests of readers that take what a stream already holds: its first `held`
// bytes count as received (read_now hands them out), the rest arrives at most `max_read` bytes
// per read_some, then the end. It records what is written, whether the writing side was closed
// and how many reads were made.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "libp2p/byte_stream.h"

namespace halvo::libp2p::test {

class HeldStream final : public ByteStream {
 public:
  HeldStream(asio::any_io_executor executor, core::Bytes bytes, std::size_t held,
             std::size_t max_read = 1)
      : executor_(std::move(executor)),
        bytes_(std::move(bytes)),
        held_(held),
        max_read_(max_read) {}
  asio::any_io_executor get_executor() override { return executor_; }
  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    ++reads;
    const std::size_t n = std::min({buffer.size(), max_read_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    held_ = std::max(held_, at_);
    co_return n;
  }
  std::size_t read_now(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), held_ - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }
  Task<Expected<void>> write(core::ByteView data) override {
    take(data);
    co_return Expected<void>{};
  }
  bool try_write(core::ByteView data) override {
    take(data);
    return true;
  }
  Task<Expected<void>> close_write() override {
    closed = true;
    co_return Expected<void>{};
  }
  void reset() override {}
  // The bytes no read has taken yet.
  [[nodiscard]] core::ByteView unread() const { return core::ByteView(bytes_).subspan(at_); }

  std::size_t reads = 0;
  core::Bytes written;
  bool closed = false;

 private:
  void take(core::ByteView data) {
    EXPECT_FALSE(closed) << "written after the writing side was closed";
    written.insert(written.end(), data.begin(), data.end());
  }

  asio::any_io_executor executor_;
  core::Bytes bytes_;
  std::size_t held_;
  std::size_t max_read_;
  std::size_t at_ = 0;
};

}  // namespace halvo::libp2p::test
