// Plain TCP connections to a loopback server that a test holds open, sends bytes on, and
// watches for the server closing them, as a hostile local program would use them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::shell::testing {

class RawSockets {
 public:
  RawSockets() = default;
  ~RawSockets();
  RawSockets(const RawSockets&) = delete;
  RawSockets& operator=(const RawSockets&) = delete;

  // Opens `count` connections to 127.0.0.1:port bound to the loopback address `source`; returns
  // the index of the first. Throws when one cannot be opened.
  std::size_t open(std::uint16_t port, const std::string& source, std::size_t count);
  // Sends bytes on connection `index`; false once the server has closed it.
  bool send(std::size_t index, std::string_view bytes);
  // Whether the server closed connection `index` (end of stream or reset), without waiting.
  [[nodiscard]] bool closed(std::size_t index);
  // How many are closed (of those from `source`, when given).
  [[nodiscard]] std::size_t closed_count(const std::string& source = {});
  [[nodiscard]] std::size_t open_count(const std::string& source = {});
  // Waits until at least `wanted` are closed or `bound` passed; the closed count.
  std::size_t wait_closed(std::size_t wanted, std::chrono::milliseconds bound);
  [[nodiscard]] std::size_t size() const noexcept { return sockets_.size(); }

 private:
  struct Socket {
    int fd = -1;
    std::string source;
    bool closed = false;
  };
  std::vector<Socket> sockets_;
};

}  // namespace halvo::shell::testing
