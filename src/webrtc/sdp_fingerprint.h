// The SHA-256 certificate fingerprint of an SDP text, as the signalling signs it and as the DTLS
// layer checks the remote certificate against it (RFC 8122 section 5).
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"

namespace halvo::webrtc {

// The value of the first "a=fingerprint:" line of `sdp` (lines split at LF, a CR before it dropped,
// each line trimmed), converted to ASCII upper case with its colons as written. Only the first
// such line counts. Fails with InvalidSignature when there is none, when its hash name is not
// "sha-256" (any case), or when the value is not exactly 64 hexadecimal digits plus colons.
[[nodiscard]] core::Result<std::string> sdp_sha256_fingerprint(std::string_view sdp);

// Canonical form of a fingerprint value for comparison: the 64 hexadecimal digits in upper case
// without colons, or the empty text when `value` is not a sha-256 fingerprint value.
[[nodiscard]] std::string normalize_sha256_fingerprint(std::string_view value);

}  // namespace halvo::webrtc
