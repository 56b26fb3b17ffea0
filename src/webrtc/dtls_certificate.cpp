/*
 * Builds the certificate a peer shows in DTLS, along with the text that identifies it. Generation
 * runs in a fixed order: key, empty certificate, random serial and name, the remaining fields,
 * signature, fingerprint. Until the last step the raw OpenSSL handles belong to the generating
 * function; then they pass to the returned object, whose destructor frees them. OpenSSL failures
 * become stack errors carrying the library's own text.
 */
#include "webrtc/dtls_certificate.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "webrtc/stack_error.h"

namespace halvo::webrtc {

namespace {

// Reports the oldest queued error and drops the rest, so a later failure on this thread does not
// pick up stale text. With an empty queue only the caller's words remain.
std::string openssl_error_text(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return std::string(what);
  }
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return fmt::format("{}: {}", what, buffer);
}

}  // namespace

std::string certificate_sha256_fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
    return {};
  }
  std::string text;
  text.reserve(length * 3);
  // The separator goes before each byte but the first, so 0x0A, 0xFF gives "0A:FF"; 32 bytes give
  // 64 digits and 31 colons, 95 characters.
  for (unsigned int i = 0; i < length; ++i) {
    if (i != 0) {
      text.push_back(':');
    }
    text += fmt::format("{:02X}", digest[i]);
  }
  return text;
}

core::Result<std::shared_ptr<const DtlsCertificate>> DtlsCertificate::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) {
    return core::fail(stack_error(openssl_error_text("certificate key generation failed")));
  }
  X509* x509 = X509_new();
  // Frees both handles, so each use must return at once. X509_free accepts null, which lets the
  // failed allocation below use it too.
  auto fail_with = [&](std::string_view what) {
    X509_free(x509);
    EVP_PKEY_free(key);
    return core::fail(stack_error(openssl_error_text(what)));
  };
  if (x509 == nullptr) {
    return fail_with("certificate allocation failed");
  }
  unsigned char serial_bytes[8];
  unsigned char name_bytes[8];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1 ||
      RAND_bytes(name_bytes, sizeof name_bytes) != 1) {
    return fail_with("random bytes unavailable");
  }
  serial_bytes[0] &= 0x7f;  // a positive serial (RFC 5280 section 4.1.2.2)
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  // X509_get_serialNumber returns the certificate's own integer, so the conversion writes the
  // serial in place.
  bool ok = serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x509)) != nullptr;
  BN_free(serial);
  std::string common_name;
  for (unsigned char b : name_bytes) {
    common_name += fmt::format("{:02x}", b);
  }
  X509_NAME* name = X509_get_subject_name(x509);
  // The chain stops at the first failure. Version 2 encodes X.509 v3, subject and issuer share one
  // name, and signing comes last because the signature covers the fields set before it.
  ok = ok && X509_set_version(x509, 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(x509), -24L * 3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(x509), 30L * 24 * 3600) != nullptr &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(x509, name) == 1 && X509_set_pubkey(x509, key) == 1 &&
       X509_sign(x509, key, EVP_sha256()) > 0;
  if (!ok) {
    return fail_with("certificate creation failed");
  }
  // Taken after signing, since the hash covers the whole encoded certificate, signature included.
  std::string fingerprint = certificate_sha256_fingerprint(x509);
  if (fingerprint.empty()) {
    return fail_with("certificate fingerprint failed");
  }
  // The constructor is private, so std::make_shared cannot reach it. From here the object owns
  // both handles.
  return std::shared_ptr<const DtlsCertificate>(
      new DtlsCertificate(x509, key, std::move(fingerprint)));
}

DtlsCertificate::~DtlsCertificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

}  // namespace halvo::webrtc
