// The libp2p TLS handshake's certificates: a self-signed X.509 certificate on a fresh P-256 key
// that carries the host key in the libp2p public-key extension, and the check a peer's
// certificate must pass before its connection is trusted.
//
// The extension (OID 1.3.6.1.4.1.53594.1.1) holds the DER SEQUENCE { publicKey OCTET STRING,
// signature OCTET STRING }: the protobuf-encoded host public key, and the host key's signature
// over "libp2p-tls-handshake:" followed by the certificate's DER SubjectPublicKeyInfo. So the
// certificate key itself is unrelated to the host key and may be any key TLS 1.3 can use.
//
// Both functions are pure (no I/O, no shared state) and may run on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "crypto/secret.h"
#include "libp2p/address.h"
#include "libp2p/identity.h"

namespace halvo::libp2p {

inline constexpr std::string_view kLibp2pTlsAlpn = "libp2p";
inline constexpr std::string_view kLibp2pTlsExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kLibp2pTlsSignaturePrefix = "libp2p-tls-handshake:";

// A certificate and its private key, both DER (the key as PKCS #8). The key is wiped when
// dropped.
struct TlsCertificate {
  core::Bytes certificate_der;
  crypto::SecretBytes private_key_der;
};

// What a verified certificate proves: the peer's host key and its peer id.
struct TlsPeerIdentity {
  PublicKey public_key;
  PeerId peer_id;
};

// Makes a certificate for `identity`, valid from an hour before `now` (so a peer whose clock is
// a little behind accepts it) for 100 years, with a fresh key and a random serial.
[[nodiscard]] Expected<TlsCertificate> make_tls_certificate(
    const Keypair& identity, std::chrono::system_clock::time_point now);

// Checks a peer's certificate chain at `now`: exactly one certificate, validity period covering
// `now`, a valid self-signature, no critical extension other than the libp2p one, the libp2p
// extension present once and well formed, an Ed25519 host key and its valid signature over the
// certificate key; and, when `expected` is given, that the key's peer id is that peer.
// Errors: HandshakeFailed for any failed check, WrongPeerId for another peer.
[[nodiscard]] Expected<TlsPeerIdentity> verify_tls_certificate(
    std::span<const core::ByteView> chain, std::chrono::system_clock::time_point now,
    const std::optional<PeerId>& expected = std::nullopt);

}  // namespace halvo::libp2p
