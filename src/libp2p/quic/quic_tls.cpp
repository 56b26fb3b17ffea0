/*
 * Builds the TLS half of a QUIC handshake: credentials loaded once from a DER certificate and key,
 * and one GnuTLS session per connection that shares them. Session setup ends by storing the
 * connection's reference as the session pointer. GnuTLS calls verify_peer in mid-handshake, which
 * goes back through that pointer to the owning object and leaves there either the peer's identity
 * or the reason for refusing it. A setup step that fails returns an error, and the destructor of
 * the half-built object frees what it holds.
 */
#include "libp2p/quic/quic_tls.h"

#include <cstring>
#include <vector>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace halvo::libp2p::detail {
namespace {

// TLS 1.3 only; the middlebox compatibility mode is off because QUIC forbids it.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

std::unexpected<Error> tls_failed(const char* step, int code) {
  return fail(ErrorKind::Io, std::string("quic tls: ") + step + ": " + gnutls_strerror(code));
}

// The session's pointer is the base of a QuicConnRef, its first member.
QuicTlsSession* owner_of(gnutls_session_t session) {
  // One stored pointer serves two readers: ngtcp2's helper takes it as an ngtcp2_crypto_conn_ref,
  // and this cast takes it as the whole QuicConnRef. That works only while base stays the first
  // member.
  auto* ref = static_cast<QuicConnRef*>(gnutls_session_get_ptr(session));
  return ref == nullptr ? nullptr : ref->tls;
}

}  // namespace

Expected<std::shared_ptr<QuicCredentials>> QuicCredentials::create(
    const TlsCertificate& certificate) {
  // The object exists before the allocation, so each early return below frees the credentials
  // through its destructor.
  std::shared_ptr<QuicCredentials> out(new QuicCredentials());
  int rc = gnutls_certificate_allocate_credentials(&out->credentials_);
  if (rc != GNUTLS_E_SUCCESS) {
    return tls_failed("credentials", rc);
  }
  gnutls_datum_t cert{const_cast<unsigned char*>(certificate.certificate_der.data()),
                      static_cast<unsigned>(certificate.certificate_der.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(certificate.private_key_der.data()),
                     static_cast<unsigned>(certificate.private_key_der.size())};
  rc = gnutls_certificate_set_x509_key_mem2(out->credentials_, &cert, &key, GNUTLS_X509_FMT_DER,
                                            nullptr, 0);
  if (rc < 0) {
    return tls_failed("certificate", rc);
  }
  return out;
}

QuicCredentials::~QuicCredentials() {
  if (credentials_ != nullptr) {
    gnutls_certificate_free_credentials(credentials_);
  }
}

Expected<std::unique_ptr<QuicTlsSession>> QuicTlsSession::create(
    QuicRole role, std::shared_ptr<QuicCredentials> credentials,
    std::optional<PeerId> expected_peer, QuicConnRef* conn_ref,
    std::chrono::system_clock::time_point (*now)()) {
  std::unique_ptr<QuicTlsSession> out(new QuicTlsSession());
  out->credentials_ = std::move(credentials);
  out->expected_peer_ = std::move(expected_peer);
  out->now_ = now;
  // A plain, non-owning back pointer: verify_peer needs it to find this object from a C callback.
  conn_ref->tls = out.get();
  // QUIC does not use the TLS EndOfEarlyData message, so GnuTLS is told to leave it out.
  const unsigned flags =
      (role == QuicRole::Client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA;
  int rc = gnutls_init(&out->session_, flags);
  if (rc != GNUTLS_E_SUCCESS) {
    return tls_failed("init", rc);
  }
  const int configured = role == QuicRole::Client
                             ? ngtcp2_crypto_gnutls_configure_client_session(out->session_)
                             : ngtcp2_crypto_gnutls_configure_server_session(out->session_);
  if (configured != 0) {
    return fail(ErrorKind::Io, "quic tls: the QUIC helper refused the session");
  }
  rc = gnutls_priority_set_direct(out->session_, kPriorities, nullptr);
  if (rc != GNUTLS_E_SUCCESS) {
    return tls_failed("priorities", rc);
  }
  rc = gnutls_credentials_set(out->session_, GNUTLS_CRD_CERTIFICATE, out->credentials_->get());
  if (rc != GNUTLS_E_SUCCESS) {
    return tls_failed("credentials", rc);
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kLibp2pTlsAlpn.data())),
                      static_cast<unsigned>(kLibp2pTlsAlpn.size())};
  // With the mandatory flag a server refuses a client that offers no matching protocol;
  // alpn_agreed() reads the outcome on either side.
  rc = gnutls_alpn_set_protocols(out->session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rc != GNUTLS_E_SUCCESS) {
    return tls_failed("alpn", rc);
  }
  if (role == QuicRole::Server) {
    // Both ends prove their identity: a client without a certificate fails the handshake.
    gnutls_certificate_server_set_request(out->session_, GNUTLS_CERT_REQUIRE);
  }
  // No server name is sent: libp2p peers are named by their key, not by a host name.
  gnutls_session_set_verify_function(out->session_, &QuicTlsSession::verify_peer);
  gnutls_session_set_ptr(out->session_, &conn_ref->base);
  return out;
}

QuicTlsSession::~QuicTlsSession() {
  if (session_ != nullptr) {
    gnutls_deinit(session_);
  }
}

bool QuicTlsSession::alpn_agreed() const {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session_, &selected) != GNUTLS_E_SUCCESS) {
    return false;
  }
  return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) ==
         kLibp2pTlsAlpn;
}

// Zero lets the handshake go on; any other value makes GnuTLS abort it.
int QuicTlsSession::verify_peer(gnutls_session_t session) {
  QuicTlsSession* self = owner_of(session);
  if (self == nullptr) {
    return -1;
  }
  unsigned count = 0;
  const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
  std::vector<core::ByteView> chain;
  // A missing list gives an empty chain, not an early return, so the verdict on it comes from
  // verify_tls_certificate like any other.
  for (unsigned i = 0; certificates != nullptr && i < count; ++i) {
    chain.emplace_back(certificates[i].data, certificates[i].size);
  }
  auto identity = verify_tls_certificate(chain, self->now_(), self->expected_peer_);
  if (!identity) {
    // GnuTLS learns only the -1, so the actual reason is kept here for refusal().
    self->refusal_ = identity.error();
    return -1;
  }
  self->peer_ = std::move(*identity);
  return 0;
}

}  // namespace halvo::libp2p::detail
