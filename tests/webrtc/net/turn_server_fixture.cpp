#include "webrtc/net/turn_server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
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

// Whether a STUN Binding request to the loopback address of `family` at `port` is answered
// within 100 ms. A socket of coturn's own there is not enough: it binds its UDP sockets with
// SO_REUSEPORT, so another program's socket on the same port can share them and take the
// datagrams, and a server that has bound its sockets may not be serving them yet.
bool answers_stun(int family, std::uint16_t port) {
  int fd = socket(family, SOCK_DGRAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_storage to{};
  socklen_t to_length = 0;
  if (family == AF_INET6) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&to);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    six->sin6_addr = in6addr_loopback;
    to_length = sizeof *six;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&to);
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_length = sizeof *four;
  }
  // Binding request: type 0x0001, no attributes, the magic cookie, a transaction id.
  const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 'h', 'a',
                                     'l',  'v',  'o',  '-',  'r',  'e',  'a',  'd',  'y', '!'};
  bool answered = false;
  if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), to_length) ==
      static_cast<ssize_t>(sizeof request)) {
    pollfd wait{fd, POLLIN, 0};
    unsigned char answer[512];
    answered = poll(&wait, 1, 100) == 1 && recv(fd, answer, sizeof answer, 0) >= 20 &&
               answer[0] == 0x01 && answer[1] == 0x01 &&
               std::equal(request + 8, request + 20, answer + 8);
  }
  close(fd);
  return answered;
}

// Whether process `pid` holds a socket bound to `local` (the kernel's hex "address:port") in
// the /proc/net `table` with state `state` ("0A" a TCP listener, "07" an unconnected UDP
// socket): the socket's inode must be one of the process's descriptors.
bool holds_socket(pid_t pid, const char* table_path, const std::string& local,
                  const char* wanted_state) {
  std::ifstream table(table_path);
  std::string line;
  std::getline(table, line);  // header
  std::vector<std::string> inodes;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid,
        timeout, inode;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >>
        uid >> timeout >> inode;
    if (local_address == local && state == wanted_state) {
      inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) {
    return false;
  }
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(entry.path(), link_error).string();
    for (const auto& inode : inodes) {
      if (!link_error && target == inode) {
        return true;
      }
    }
  }
  return false;
}

bool listens_on(pid_t pid, std::uint16_t port) {
  return holds_socket(pid, "/proc/net/tcp", fmt::format("0100007F:{:04X}", port), "0A");
}

// coturn opens the listeners of each of its addresses on its own; a server told to listen on
// ::1 as well is ready once its UDP socket there is bound too. The port was free on IPv4 only,
// so another program may hold it on ::1: the start then counts as lost.
bool listens_on_ipv6_loopback(pid_t pid, std::uint16_t port) {
  return holds_socket(pid, "/proc/net/udp6",
                      fmt::format("00000000000000000000000001000000:{:04X}", port), "07");
}

}  // namespace

bool TurnServer::available() {
  return access(kTurnServer, X_OK) == 0;
}

TurnServer::TurnServer(bool tls, std::vector<std::string> extra_args)
    : extra_args_(std::move(extra_args)) {
  if (!available()) {
    return;
  }
  char pattern[] = "/tmp/halvo-turn-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return;
  }
  dir_ = pattern;
  // A free port can be taken by another test between our probe and coturn's bind; coturn then
  // fails to listen, and a probe could even reach another test's server. So an attempt counts
  // only when the listening socket is coturn's own, and a lost race tries fresh ports.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    if (!start(tls)) {
      return;
    }
  }
}

bool TurnServer::start(bool tls) {
  port_ = free_port();
  tls_port_ = 0;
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
      "--realm=" + realm_,
      "--no-dtls",
      "--no-cli",
      "--no-multicast-peers",
      fmt::format("--db={}/turndb", dir_),
      fmt::format("--pidfile={}/turnserver.pid", dir_),
      fmt::format("--log-file={}/turn.log", dir_),
  };
  if (tls) {
    if (!write_certificate()) {
      return false;
    }
    tls_port_ = free_port();
    args.push_back(fmt::format("--tls-listening-port={}", tls_port_));
    args.push_back("--cert=" + dir_ + "/cert.pem");
    args.push_back("--pkey=" + dir_ + "/key.pem");
  } else {
    args.push_back("--no-tls");
  }
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  pid_ = fork();
  if (pid_ < 0) {
    return false;
  }
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execv(kTurnServer, argv.data());
    _exit(127);
  }
  // Wait until coturn itself listens and answers; the bound only limits a start that lost its port.
  const bool on_ipv6 =
      std::find(extra_args_.begin(), extra_args_.end(), "--listening-ip=::1") != extra_args_.end();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (listens_on(pid_, port_) && (tls_port_ == 0 || listens_on(pid_, tls_port_)) &&
        (!on_ipv6 || listens_on_ipv6_loopback(pid_, port_)) && accepts_tcp(port_) &&
        answers_stun(AF_INET, port_) && (!on_ipv6 || answers_stun(AF_INET6, port_))) {
      ready_ = true;
      return true;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    poll(nullptr, 0, 20);
  }
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return true;
}

bool TurnServer::write_certificate() const {
  auto certificate = DtlsCertificate::generate();
  if (!certificate) {
    return false;
  }
  const std::string cert_path = dir_ + "/cert.pem";
  const std::string key_path = dir_ + "/key.pem";
  FILE* cert = std::fopen(cert_path.c_str(), "w");
  FILE* key = std::fopen(key_path.c_str(), "w");
  bool written =
      cert != nullptr && key != nullptr && PEM_write_X509(cert, (*certificate)->x509()) == 1 &&
      PEM_write_PrivateKey(key, (*certificate)->key(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (cert != nullptr) {
    std::fclose(cert);
  }
  if (key != nullptr) {
    std::fclose(key);
  }
  return written;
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
