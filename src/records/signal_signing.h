// Signatures of the signalling records: the canonical bytes of WebRTC and call signal bodies,
// signing and checking.
//
// The canonical bytes are built from the body's values, never from an encoding: the domain text
// ("halvo-webrtc-signal/1" or "halvo-call-signal/1") and a zero byte; the kind as a
// length-prefixed text; the 16 bytes of the session or call id; then the kind's members in
// declaration order. Texts and byte vectors carry an unsigned 32-bit big-endian length, the
// unsigned 16-bit values two big-endian bytes, optional members a presence byte (0 absent, 1
// present). Every field has its length, so no value can move a field boundary.
//
// All functions are pure and thread-safe.
#pragma once

#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "crypto/signature.h"
#include "records/call_signal.h"
#include "records/webrtc_signal.h"

namespace halvo::records {

inline constexpr std::string_view kWebRtcSignalDomain = "halvo-webrtc-signal/1";
inline constexpr std::string_view kCallSignalDomain = "halvo-call-signal/1";

[[nodiscard]] core::Bytes webrtc_signal_signing_bytes(const WebRtcSignalBody& body);
[[nodiscard]] core::Bytes call_signal_signing_bytes(const CallSignalBody& body);

// Signs the canonical bytes with the identity key; `public_key_text` is copied into
// sender_public_key as given.
[[nodiscard]] WebRtcSignal sign_webrtc_signal(std::string_view public_key_text,
                                              const crypto::Ed25519KeyPair& identity,
                                              WebRtcSignalBody body);
[[nodiscard]] CallSignal sign_call_signal(std::string_view public_key_text,
                                          const crypto::Ed25519KeyPair& identity,
                                          CallSignalBody body);

// Decodes sender_public_key and sender_signature (strict standard base64) and checks the
// signature over the canonical bytes of the body. Any failure is InvalidSignature.
[[nodiscard]] core::Result<void> verify_webrtc_signal(const WebRtcSignal& signal);
[[nodiscard]] core::Result<void> verify_call_signal(const CallSignal& signal);

}  // namespace halvo::records
