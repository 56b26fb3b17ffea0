#include "crypto/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "core/try.h"

namespace halvo::crypto {

namespace {

constexpr std::size_t kHashLen = crypto_auth_hmacsha256_BYTES;

// HMAC-SHA256 state wiped when it goes: it holds the key's padded blocks.
class Hmac {
 public:
  explicit Hmac(core::ByteView key) {
    (void)crypto_auth_hmacsha256_init(&state_, key.data(), key.size());
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  ~Hmac() { sodium_memzero(&state_, sizeof state_); }

  void update(core::ByteView bytes) {
    (void)crypto_auth_hmacsha256_update(&state_, bytes.data(), bytes.size());
  }
  void finish(std::span<std::uint8_t, kHashLen> out) {
    (void)crypto_auth_hmacsha256_final(&state_, out.data());
  }

 private:
  crypto_auth_hmacsha256_state state_{};
};

}  // namespace

// Extract and expand (RFC 5869) over libsodium's HMAC-SHA256: one call costs a few
// microseconds; OpenSSL's EVP_KDF looked its digest and MAC up in the provider tables on every
// call, several times as long, and each message's seal and opening derive a key.
core::Result<void> hkdf_sha256(core::ByteView ikm, core::ByteView salt, core::ByteView info,
                               std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > kHkdfSha256MaxOutput) {
    secure_wipe(out);
    return core::fail(core::AppError::internal("hkdf output length out of range"));
  }
  // Extract: PRK = HMAC(salt, IKM); an empty salt is HashLen zero bytes.
  const std::array<std::uint8_t, kHashLen> zero_salt{};
  std::array<std::uint8_t, kHashLen> prk{};
  {
    Hmac extract(salt.empty() ? core::ByteView(zero_salt) : salt);
    extract.update(ikm);
    extract.finish(prk);
  }
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), the output their concatenation.
  std::array<std::uint8_t, kHashLen> block{};
  std::size_t written = 0;
  for (std::uint8_t counter = 1; written < out.size(); ++counter) {
    Hmac expand(prk);
    if (counter > 1)
      expand.update(block);
    expand.update(info);
    expand.update(core::ByteView(&counter, 1));
    expand.finish(block);
    const std::size_t take = std::min(kHashLen, out.size() - written);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(written));
    written += take;
  }
  secure_wipe(prk);
  secure_wipe(block);
  return {};
}

core::Result<SecretBytes> hkdf_sha256(core::ByteView ikm, core::ByteView salt, core::ByteView info,
                                      std::size_t length) {
  SecretBytes out(length);
  HALVO_TRY(hkdf_sha256(ikm, salt, info, out.span()));
  return out;
}

}  // namespace halvo::crypto
