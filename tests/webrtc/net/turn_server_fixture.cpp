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
#include <openssl/pem.h>

#include "webrtc/dtls_certificate.h"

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

TurnServer::TurnServer(bool tls) {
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
      "--no-dtls",
      "--no-cli",
      "--no-multicast-peers",
      fmt::format("--db={}/turndb", dir_),
      fmt::format("--pidfile={}/turnserver.pid", dir_),
      fmt::format("--log-file={}/turn.log", dir_),
  };
  if (tls) {
    auto certificate = DtlsCertificate::generate();
    if (!certificate) {
      return;
    }
    const std::string cert_path = dir_ + "/cert.pem";
    const std::string key_path = dir_ + "/key.pem";
    FILE* cert = std::fopen(cert_path.c_str(), "w");
    FILE* key = std::fopen(key_path.c_str(), "w");
    bool written =
        cert != nullptr && key != nullptr && PEM_write_X509(cert, (*certificate)->x509()) == 1 &&
        PEM_write_PrivateKey(key, (*certificate)->key(), nullptr, nullptr, 0, nullptr, nullptr) ==
            1;
    if (cert != nullptr) {
      std::fclose(cert);
    }
    if (key != nullptr) {
      std::fclose(key);
    }
    if (!written) {
      return;
    }
    tls_port_ = free_port();
    args.push_back(fmt::format("--tls-listening-port={}", tls_port_));
    args.push_back("--cert=" + cert_path);
    args.push_back("--pkey=" + key_path);
  } else {
    args.push_back("--no-tls");
  }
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
    if (accepts_tcp(port_) && (tls_port_ == 0 || accepts_tcp(tls_port_))) {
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
