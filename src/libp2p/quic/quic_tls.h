// The TLS 1.3 side of a QUIC connection: a GnuTLS session driven by ngtcp2's crypto helper,
// presenting this node's libp2p certificate, demanding the peer's (the server requires a client
// certificate), offering only the ALPN "libp2p" and checking the peer's certificate with
// verify_tls_certificate during the handshake, so a wrong or missing identity fails the
// handshake itself.
//
// Threading: used only from its connection's strand.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "libp2p/tls_certificate.h"

namespace halvo::libp2p::detail {

// GnuTLS credentials built once from a certificate; shared by every session that presents it.
class QuicCredentials {
 public:
  [[nodiscard]] static Expected<std::shared_ptr<QuicCredentials>> create(
      const TlsCertificate& certificate);
  ~QuicCredentials();
  QuicCredentials(const QuicCredentials&) = delete;
  QuicCredentials& operator=(const QuicCredentials&) = delete;
  [[nodiscard]] gnutls_certificate_credentials_t get() const noexcept { return credentials_; }

 private:
  QuicCredentials() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

enum class QuicRole { Client, Server };

class QuicTlsSession;

// What the GnuTLS session points at: ngtcp2's reference to the connection (its helper finds the
// connection through it) and, beside it, the TLS session that checks the peer.
struct QuicConnRef {
  ngtcp2_crypto_conn_ref base{};
  QuicTlsSession* tls = nullptr;
};

class QuicTlsSession {
 public:
  // `conn_ref` (whose base the connection has filled in) must outlive the session.
  // `now` reads the wall clock that certificate validity is checked against.
  [[nodiscard]] static Expected<std::unique_ptr<QuicTlsSession>> create(
      QuicRole role, std::shared_ptr<QuicCredentials> credentials,
      std::optional<PeerId> expected_peer, QuicConnRef* conn_ref,
      std::chrono::system_clock::time_point (*now)());
  ~QuicTlsSession();
  QuicTlsSession(const QuicTlsSession&) = delete;
  QuicTlsSession& operator=(const QuicTlsSession&) = delete;

  [[nodiscard]] gnutls_session_t native() const noexcept { return session_; }
  // The peer's identity once its certificate passed the checks.
  [[nodiscard]] const std::optional<TlsPeerIdentity>& peer() const noexcept { return peer_; }
  // Why the peer's certificate was refused, when it was.
  [[nodiscard]] const std::optional<Error>& refusal() const noexcept { return refusal_; }
  // Whether "libp2p" was agreed by ALPN.
  [[nodiscard]] bool alpn_agreed() const;

 private:
  QuicTlsSession() = default;
  static int verify_peer(gnutls_session_t session);

  gnutls_session_t session_ = nullptr;
  std::shared_ptr<QuicCredentials> credentials_;
  std::optional<PeerId> expected_peer_;
  std::chrono::system_clock::time_point (*now_)() = nullptr;
  std::optional<TlsPeerIdentity> peer_;
  std::optional<Error> refusal_;
};

}  // namespace halvo::libp2p::detail
