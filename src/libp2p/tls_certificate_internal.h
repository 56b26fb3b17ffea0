// The certificate builder behind make_tls_certificate with every field the checks look at
// exposed, so tests can make certificates that break exactly one rule.
#pragma once

#include <chrono>
#include <optional>

#include "libp2p/tls_certificate.h"

namespace halvo::libp2p::detail {

struct TlsCertificateFields {
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
  // The extension's content; absent leaves the extension out.
  std::optional<core::Bytes> extension_der;
  bool extension_critical = false;
  // An extra critical extension of an unknown OID (1.3.6.1.4.1.53594.9.9) when set.
  bool unknown_critical_extension = false;
};

// Encodes SignedKey { publicKey, signature } in DER.
[[nodiscard]] core::Bytes encode_signed_key(core::ByteView public_key, core::ByteView signature);

// Builds a certificate on a fresh P-256 key. `sign_extension`, when given, is called with the
// certificate key's DER SubjectPublicKeyInfo and returns the extension content (overriding
// fields.extension_der).
using ExtensionSigner = core::Bytes (*)(core::ByteView spki, const void* context);
[[nodiscard]] Expected<TlsCertificate> build_tls_certificate(const TlsCertificateFields& fields,
                                                             ExtensionSigner sign_extension,
                                                             const void* context);

}  // namespace halvo::libp2p::detail
