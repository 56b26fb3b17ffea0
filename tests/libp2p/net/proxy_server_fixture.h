// Real proxies on loopback for the proxy dial tests: Debian's microsocks (SOCKS5) and tinyproxy
// (HTTP CONNECT), each started on a free loopback port and stopped (by its own process id) at
// the end of the test; and a scripted proxy that answers each connection with given bytes, for
// proxies that lie, trickle or stall.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/bytes.h"

namespace halvo::libp2p::testing {

// A free TCP port on 127.0.0.1 at the time of the call.
std::uint16_t free_tcp_port();

class ExternalProxy {
 public:
  enum class Kind { Microsocks, Tinyproxy };
  // With a user name, the proxy requires it and the password.
  ExternalProxy(Kind kind, std::optional<std::string> user = std::nullopt,
                std::optional<std::string> password = std::nullopt);
  ~ExternalProxy();
  ExternalProxy(const ExternalProxy&) = delete;
  ExternalProxy& operator=(const ExternalProxy&) = delete;

  static bool available(Kind kind);
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::filesystem::path dir_;
};

// Accepts connections on 127.0.0.1 and, for each, reads `expect_bytes` bytes (recording them),
// writes `reply`, then closes (or, with `stall`, keeps the connection open and silent). Runs on
// the io_context of the test.
class ScriptedProxy {
 public:
  struct Step {
    std::size_t expect_bytes = 0;
    core::Bytes reply;
  };
  ScriptedProxy(boost::asio::io_context& io, std::vector<Step> steps, bool stall_after = false);
  ~ScriptedProxy();
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Every byte the client sent, in order, across the connection's steps.
  [[nodiscard]] const core::Bytes& received() const { return *received_; }

 private:
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<core::Bytes> received_ = std::make_shared<core::Bytes>();
};

// A TCP echo server on 127.0.0.1, the target the tunnels reach.
class EchoTarget {
 public:
  explicit EchoTarget(boost::asio::io_context& io);
  ~EchoTarget();
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace halvo::libp2p::testing
