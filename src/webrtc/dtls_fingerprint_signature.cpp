/*
 * Signs and checks the fingerprint found in an SDP, for two kinds of exchange that differ only in
 * their domain string. The public functions pick the domain and forward to shared helpers. Signing
 * and verifying both extract the fingerprint from the SDP and build the same digest, so they agree
 * only when domain, UUID and fingerprint text all match. No state is kept between calls.
 */
#include "webrtc/dtls_fingerprint_signature.h"

#include "core/base64.h"
#include "core/try.h"
#include "webrtc/sdp_fingerprint.h"

namespace halvo::webrtc {

namespace {

// The domain goes in first, and the two domains already differ at their seventh character
// ("halvo-w" against "halvo-c"), so a session and a call with equal UUID and fingerprint still
// hash different input.
crypto::Sha256Digest digest(std::string_view domain, const core::Uuid& id,
                            std::string_view fingerprint) {
  crypto::Sha256 hash;
  hash.update(core::as_bytes(domain));
  hash.update(id.bytes);
  hash.update(core::as_bytes(fingerprint));
  return hash.finish();
}

core::Result<crypto::Ed25519Signature> sign(std::string_view domain, const core::Uuid& id,
                                            std::string_view sdp,
                                            const crypto::Ed25519KeyPair& identity) {
  // Without a usable fingerprint this returns the extraction error before the identity key is
  // used.
  HALVO_TRY_ASSIGN(auto fingerprint, sdp_sha256_fingerprint(sdp));
  return identity.sign(digest(domain, id, fingerprint));
}

core::Result<void> verify(std::string_view domain, const core::Uuid& id, std::string_view sdp,
                          core::ByteView signature, std::string_view public_key_base64) {
  HALVO_TRY_ASSIGN(auto fingerprint, sdp_sha256_fingerprint(sdp));
  const crypto::Sha256Digest d = digest(domain, id, fingerprint);
  auto key = core::base64_decode(public_key_base64);
  // The decode test must come first, because the key is dereferenced in the second operand. A key
  // that does not decode and a signature that does not match give the same error, so callers
  // cannot tell them apart.
  if (!key || !crypto::verify_ed25519_signature(*key, d, signature)) {
    return core::fail(core::AppErrorKind::InvalidSignature);
  }
  return {};
}

}  // namespace

// Hashes the text exactly as given: "AB:CD" and "ab:cd" yield different digests, so callers must
// pass the same form that signing and verifying take from the SDP.
crypto::Sha256Digest webrtc_dtls_fingerprint_digest(const core::Uuid& session_id,
                                                    std::string_view fingerprint) {
  return digest(kWebRtcDtlsDomain, session_id, fingerprint);
}

crypto::Sha256Digest call_dtls_fingerprint_digest(const core::Uuid& call_id,
                                                  std::string_view fingerprint) {
  return digest(kCallDtlsDomain, call_id, fingerprint);
}

core::Result<crypto::Ed25519Signature> sign_webrtc_dtls_fingerprint(
    const core::Uuid& session_id, std::string_view local_sdp,
    const crypto::Ed25519KeyPair& identity) {
  return sign(kWebRtcDtlsDomain, session_id, local_sdp, identity);
}

core::Result<crypto::Ed25519Signature> sign_call_dtls_fingerprint(
    const core::Uuid& call_id, std::string_view local_sdp, const crypto::Ed25519KeyPair& identity) {
  return sign(kCallDtlsDomain, call_id, local_sdp, identity);
}

// Needs the session UUID the signer used; a signature made for a call fails here even under the
// same key.
core::Result<void> verify_webrtc_dtls_fingerprint(const core::Uuid& session_id,
                                                  std::string_view remote_sdp,
                                                  core::ByteView signature,
                                                  std::string_view public_key_base64) {
  return verify(kWebRtcDtlsDomain, session_id, remote_sdp, signature, public_key_base64);
}

core::Result<void> verify_call_dtls_fingerprint(const core::Uuid& call_id,
                                                std::string_view remote_sdp,
                                                core::ByteView signature,
                                                std::string_view public_key_base64) {
  return verify(kCallDtlsDomain, call_id, remote_sdp, signature, public_key_base64);
}

}  // namespace halvo::webrtc
