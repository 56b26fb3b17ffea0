/*
 * Opens blocking TCP connections, keeps them in one list addressed by index, and finds out by
 * non-blocking reads whether the server has closed them. The counting and waiting functions and
 * send() all go through closed(), which discards any data received, so replies cannot be read
 * through this class.
 */
#include "shell/raw_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace halvo::shell::testing {

RawSockets::~RawSockets() {
  for (const Socket& socket : sockets_) {
    ::close(socket.fd);
  }
}

// Each socket joins the list as soon as it is connected. If a later one fails, its descriptor is
// closed here and the earlier ones stay listed for the destructor.
std::size_t RawSockets::open(std::uint16_t port, const std::string& source, std::size_t count) {
  const std::size_t first = sockets_.size();
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      throw std::runtime_error("socket failed");
    }
    // The port stays 0, so the system picks a free one and many connections can share a source
    // address.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed");
    }
    sockets_.push_back({fd, source, false});
  }
  return first;
}

bool RawSockets::send(std::size_t index, std::string_view bytes) {
  if (closed(index)) {
    return false;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the test process.
  return ::send(sockets_[index].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

bool RawSockets::closed(std::size_t index) {
  Socket& socket = sockets_[index];
  if (!socket.closed) {
    char byte = 0;
    // Whatever the server answered is read and dropped; only the end of the stream counts.
    for (;;) {
      ssize_t n = ::recv(socket.fd, &byte, 1, MSG_DONTWAIT);
      if (n > 0) {
        continue;
      }
      // A result of 0 is an orderly end and an error such as ECONNRESET an abrupt one; both count
      // as closed. The three excepted errors say only that nothing could be read now. Once set,
      // the flag stays set.
      socket.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      break;
    }
  }
  return socket.closed;
}

std::size_t RawSockets::closed_count(const std::string& source) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if ((source.empty() || sockets_[i].source == source) && closed(i)) {
      ++count;
    }
  }
  return count;
}

std::size_t RawSockets::open_count(const std::string& source) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if ((source.empty() || sockets_[i].source == source) && !closed(i)) {
      ++count;
    }
  }
  return count;
}

std::size_t RawSockets::wait_closed(std::size_t wanted, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::size_t count = closed_count();
  while (count < wanted && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = closed_count();
  }
  // May be less than `wanted` when time ran out, so callers have to compare it.
  return count;
}

}  // namespace halvo::shell::testing
