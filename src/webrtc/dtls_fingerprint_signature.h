// The binding of a DTLS certificate to an account identity: the SDP's sha-256 fingerprint text,
// hashed with a domain and the exchange's UUID and signed with the identity's Ed25519 key, so that
// the receiver knows the certificate of the data or media path belongs to whoever signed the
// signalling. Every failure is InvalidSignature.
#pragma once

#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/uuid.h"
#include "crypto/sha256.h"
#include "crypto/signature.h"

namespace halvo::webrtc {

// Domains of the fingerprint digest (ASCII, no terminator).
inline constexpr std::string_view kWebRtcDtlsDomain = "halvo-webrtc-dtls-v1";
inline constexpr std::string_view kCallDtlsDomain = "halvo-call-dtls-v1";

// SHA-256 of domain || the 16 UUID bytes || fingerprint text, with nothing in between.
[[nodiscard]] crypto::Sha256Digest webrtc_dtls_fingerprint_digest(const core::Uuid& session_id,
                                                                  std::string_view fingerprint);
[[nodiscard]] crypto::Sha256Digest call_dtls_fingerprint_digest(const core::Uuid& call_id,
                                                                std::string_view fingerprint);

// Signs the digest of the local SDP's fingerprint; an SDP without a usable sha-256 fingerprint
// cannot be signed (InvalidSignature, from sdp_sha256_fingerprint).
[[nodiscard]] core::Result<crypto::Ed25519Signature> sign_webrtc_dtls_fingerprint(
    const core::Uuid& session_id, std::string_view local_sdp,
    const crypto::Ed25519KeyPair& identity);
[[nodiscard]] core::Result<crypto::Ed25519Signature> sign_call_dtls_fingerprint(
    const core::Uuid& call_id, std::string_view local_sdp, const crypto::Ed25519KeyPair& identity);

// Recomputes the digest from the remote SDP and checks `signature` (64 bytes) under the signer's
// public key given as standard base64 (32 bytes once decoded).
[[nodiscard]] core::Result<void> verify_webrtc_dtls_fingerprint(const core::Uuid& session_id,
                                                                std::string_view remote_sdp,
                                                                core::ByteView signature,
                                                                std::string_view public_key_base64);
[[nodiscard]] core::Result<void> verify_call_dtls_fingerprint(const core::Uuid& call_id,
                                                              std::string_view remote_sdp,
                                                              core::ByteView signature,
                                                              std::string_view public_key_base64);

}  // namespace halvo::webrtc
