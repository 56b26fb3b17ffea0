#include "webrtc/net/turn_server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace halvo::webrtc::testing {

namespace {

constexpr const char* kTurnServer = "/usr/bin/turnserver";

// A port that nothing listens on right now, for TCP and UDP alike.
std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool accepts_tcp(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool TurnServer::available() {
  return access(kTurnServer, X_OK) == 0;
}

TurnServer::TurnServer() {
  if (!available()) {
    return;
  }
  char pattern[] = "/tmp/halvo-turn-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return;
  }
  dir_ = pattern;
  port_ = free_port();
  const std::uint16_t relay_low = static_cast<std::uint16_t>(40000 + (port_ % 200) * 100);
  std::vector<std::string> args = {
      kTurnServer,
      "-n",
      "--listening-ip=127.0.0.1",
      "--relay-ip=127.0.0.1",
      fmt::format("--listening-port={}", port_),
      fmt::format("--min-port={}", relay_low),
      fmt::format("--max-port={}", relay_low + 99),
      "--allow-loopback-peers",
      "--lt-cred-mech",
      fmt::format("--user={}:{}", username_, credential_),
      "--realm=halvo.test",
      "--no-tls",
      "--no-dtls",
      "--no-cli",
      "--no-multicast-peers",
      fmt::format("--db={}/turndb", dir_),
      fmt::format("--pidfile={}/turnserver.pid", dir_),
      fmt::format("--log-file={}/turn.log", dir_),
  };
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execv(kTurnServer, argv.data());
    _exit(127);
  }
  // Wait until it listens; the bound only limits a broken start.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts_tcp(port_)) {
      ready_ = true;
      break;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    poll(nullptr, 0, 20);
  }
}

TurnServer::~TurnServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace halvo::webrtc::testing
