// A coturn server on 127.0.0.1 for the tests: long-term credentials, UDP and TCP, relaying to
// loopback peers. Skips cleanly when turnserver is not installed.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

namespace halvo::webrtc::testing {

class TurnServer {
 public:
  // With `tls`, the server also listens for TURN over TLS on tls_port() with a fresh self-signed
  // certificate. `extra_args` go to turnserver after the fixture's own (limits such as
  // "--user-quota=1").
  explicit TurnServer(bool tls = false, std::vector<std::string> extra_args = {});
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  // Whether the server runs and accepts connections.
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::uint16_t tls_port() const { return tls_port_; }
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& credential() const { return credential_; }
  [[nodiscard]] const std::string& realm() const { return realm_; }

  static bool available();

 private:
  // One start on fresh ports; false when the attempt cannot be made at all (no fork, no
  // certificate), true otherwise with ready_ telling whether coturn came up.
  bool start(bool tls);
  [[nodiscard]] bool write_certificate() const;

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  bool ready_ = false;
  std::string dir_;
  std::string username_ = "halvo";
  std::string credential_ = "turn-test-secret";
  std::string realm_ = "halvo.test";
  std::vector<std::string> extra_args_;
};

}  // namespace halvo::webrtc::testing
