// A small TCP probe for the namespace bench: one side listens and echoes a line, the other
// dials and checks the echo; "unreachable" checks that an address outside the bench cannot
// even be routed to (no default route), which sends nothing.
//
//   netns_probe listen <ip> <port>
//   netns_probe dial <ip> <port>
//   netns_probe unreachable <ip> <port>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

sockaddr_in endpoint(const char* ip, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", ip);
    std::exit(2);
  }
  return a;
}

int listen_once(const sockaddr_in& at) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(s, 1) != 0) {
    std::perror("listen");
    return 1;
  }
  const int c = accept(s, nullptr, nullptr);
  char buf[256];
  const ssize_t n = read(c, buf, sizeof buf);
  if (n <= 0 || write(c, buf, static_cast<std::size_t>(n)) != n)
    return 1;
  close(c);
  close(s);
  return 0;
}

int dial(const sockaddr_in& at) {
  // The listener may still be starting: retry briefly.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
      const std::string line = "halvo-netns-probe\n";
      char buf[256];
      if (write(s, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return 1;
      const ssize_t n = read(s, buf, sizeof buf);
      close(s);
      return (n == static_cast<ssize_t>(line.size()) && std::memcmp(buf, line.data(), n) == 0) ? 0
                                                                                               : 1;
    }
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::perror("dial");
  return 1;
}

int unreachable(const sockaddr_in& at) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int rc = connect(s, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  const int err = errno;
  close(s);
  if (rc == 0 || err != ENETUNREACH) {
    std::fprintf(stderr, "expected ENETUNREACH, got %s\n",
                 rc == 0 ? "a connection" : strerror(err));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: netns_probe listen|dial|unreachable <ip> <port>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const sockaddr_in at = endpoint(argv[2], argv[3]);
  if (mode == "listen")
    return listen_once(at);
  if (mode == "dial")
    return dial(at);
  if (mode == "unreachable")
    return unreachable(at);
  return 2;
}
