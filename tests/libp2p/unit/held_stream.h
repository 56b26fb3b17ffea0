// A ByteStream for tests of readers that take what a stream already holds: its first `held`
// bytes count as received (read_now hands them out), the rest arrives at most `max_read` bytes
// per read_some, then the end. With `appends`, append_now hands the held bytes out too, and a
// read_some receives `max_read` bytes whatever it takes of them, as a Yamux stream's frame does.
// It records what is written, whether the writing side was closed and how many reads were made.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "libp2p/byte_stream.h"

namespace halvo::libp2p::test {

class HeldStream final : public ByteStream {
 public:
  HeldStream(asio::any_io_executor executor, core::Bytes bytes, std::size_t held,
             std::size_t max_read = 1, bool appends = false)
      : executor_(std::move(executor)),
        bytes_(std::move(bytes)),
        held_(held),
        max_read_(max_read),
        appends_(appends) {}
  asio::any_io_executor get_executor() override { return executor_; }
  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    ++reads;
    const std::size_t n = std::min({buffer.size(), max_read_, bytes_.size() - at_});
    const std::size_t received = std::min(max_read_, bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    held_ = std::max(held_, appends_ ? at_ + received : at_ + n);
    at_ += n;
    co_return n;
  }
  std::optional<std::size_t> append_now(core::Bytes& out, std::size_t max) override {
    if (!appends_)
      return std::nullopt;
    const std::size_t n = std::min(max, held_ - at_);
    const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(at_);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
    at_ += n;
    return n;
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
  bool try_close_write() override {
    closed = true;
    return true;
  }
  [[nodiscard]] Held peek_now() const override {
    return {core::ByteView(bytes_).subspan(at_, held_ - at_), held_ == bytes_.size()};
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
  bool appends_;
  std::size_t at_ = 0;
};

}  // namespace halvo::libp2p::test
