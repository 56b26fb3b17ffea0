// HKDF with SHA-256 (RFC 5869), extract-then-expand, over libsodium's HMAC-SHA256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/app_error.h"
#include "core/bytes.h"
#include "crypto/secret.h"

namespace halvo::crypto {

// Largest output RFC 5869 allows for SHA-256: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;

// Derives out.size() bytes from the input keying material, salt and info; each may be empty
// (an empty salt means HashLen zero bytes, RFC 5869 section 2.2). Fails with Internal when the
// output is empty or longer than kHkdfSha256MaxOutput; `out` is zeroed on failure.
[[nodiscard]] core::Result<void> hkdf_sha256(core::ByteView ikm, core::ByteView salt,
                                             core::ByteView info, std::span<std::uint8_t> out);

// As above, returning a new secret of `length` bytes.
[[nodiscard]] core::Result<SecretBytes> hkdf_sha256(core::ByteView ikm, core::ByteView salt,
                                                    core::ByteView info, std::size_t length);

}  // namespace halvo::crypto
