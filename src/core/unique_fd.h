// A file descriptor closed on every way out of the scope that holds it.
#pragma once

#include <unistd.h>

#include <utility>

namespace halvo::core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }

  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int get() const noexcept { return fd_; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the one held and holds `fd`.
  void reset(int fd) noexcept {
    close();
    fd_ = fd;
  }
  void close() noexcept {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  // Closes now and tells whether the close succeeded: after writing, a failed close can mean
  // the data did not reach the file.
  [[nodiscard]] bool close_checked() noexcept { return ::close(release()) == 0; }

 private:
  int fd_ = -1;
};

}  // namespace halvo::core
