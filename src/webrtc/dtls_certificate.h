// The self-signed ECDSA P-256 certificate that a peer connection presents in its DTLS handshake,
// and the SHA-256 fingerprint text that names it in the SDP (RFC 8122 section 5).
#pragma once

#include <memory>
#include <string>

#include "core/app_error.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace halvo::webrtc {

class DtlsCertificate {
 public:
  // A fresh key pair and a certificate valid from a day ago for 30 days, with a random serial and
  // common name; errors are stack errors with OpenSSL's text.
  [[nodiscard]] static core::Result<std::shared_ptr<const DtlsCertificate>> generate();

  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  // "AB:CD:..." : 32 upper-case hex pairs joined by colons.
  [[nodiscard]] const std::string& fingerprint() const noexcept { return fingerprint_; }

  // Borrowed OpenSSL handles, valid as long as this object.
  [[nodiscard]] X509* x509() const noexcept { return x509_; }
  [[nodiscard]] EVP_PKEY* key() const noexcept { return key_; }

 private:
  DtlsCertificate(X509* x509, EVP_PKEY* key, std::string fingerprint)
      : x509_(x509), key_(key), fingerprint_(std::move(fingerprint)) {}

  X509* x509_;
  EVP_PKEY* key_;
  std::string fingerprint_;
};

// The SHA-256 fingerprint text of a certificate, as above; empty when OpenSSL fails.
[[nodiscard]] std::string certificate_sha256_fingerprint(X509* certificate);

}  // namespace halvo::webrtc
