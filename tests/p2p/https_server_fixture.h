// A local Node https server for tests: a throw-away test CA made by openssl in a temporary
// folder, and a Node script serving on 127.0.0.1 with a certificate that CA signed.
#pragma once

#include <sys/types.h>
#include <cstdint>

#include <filesystem>
#include <string>

namespace halvo::p2p::testing {

// A name the server's certificate also holds; no resolver knows it, so only a pinned address
// reaches the server under it.
inline constexpr const char* kPinnedHostName = "pinned.halvo.test";

class LocalHttpsServer {
 public:
  // Starts data/<script> with the key and certificate as its two arguments; ready() is false
  // when node, openssl or the script could not be started.
  explicit LocalHttpsServer(const std::string& script = "https_test_server.mjs");
  ~LocalHttpsServer();
  LocalHttpsServer(const LocalHttpsServer&) = delete;
  LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

  [[nodiscard]] bool ready() const { return port_ > 0; }
  [[nodiscard]] std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  [[nodiscard]] std::string url(const std::string& path) const;
  // The same port over plain http://, for scripts that serve plain HTTP.
  [[nodiscard]] std::string plain_url(const std::string& path) const;
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int output_ = -1;  // the server's stdout, kept open so that its later lines do not fail
};

}  // namespace halvo::p2p::testing
