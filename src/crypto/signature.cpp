#include "crypto/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "core/base64.h"
#include "core/c_handle.h"
#include "crypto/detail/sodium_init.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace halvo::crypto {

static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeySize);
static_assert(crypto_sign_SEEDBYTES == kEd25519SeedSize);
static_assert(crypto_sign_BYTES == kEd25519SignatureSize);

namespace {

// libsodium's 64-byte expanded signing key (seed followed by public key), wiped on scope exit.
struct ExpandedKey {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> bytes{};
  ~ExpandedKey() { secure_wipe(bytes); }
};

}  // namespace

Ed25519KeyPair Ed25519KeyPair::from_seed(Ed25519SeedView seed) {
  detail::ensure_sodium();
  Ed25519KeyPair pair;
  pair.seed_ = SecretBytes(core::ByteView(seed));
  ExpandedKey expanded;
  crypto_sign_seed_keypair(pair.public_key_.data(), expanded.bytes.data(), seed.data());
  return pair;
}

Ed25519KeyPair Ed25519KeyPair::generate() {
  SecretBytes seed(kEd25519SeedSize);
  random_bytes(seed.span());
  return from_seed(Ed25519SeedView(seed.data(), kEd25519SeedSize));
}

Ed25519Signature Ed25519KeyPair::sign(core::ByteView message) const {
  detail::ensure_sodium();
  // libsodium's signing key is the seed followed by its public key; the pair already holds
  // both, so the public key is not derived again (a scalar multiplication per signature).
  ExpandedKey expanded;
  std::copy_n(seed_.data(), kEd25519SeedSize, expanded.bytes.begin());
  std::copy(public_key_.begin(), public_key_.end(), expanded.bytes.begin() + kEd25519SeedSize);
  Ed25519Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       expanded.bytes.data());
  return signature;
}

bool verify_ed25519_signature(core::ByteView public_key, core::ByteView message,
                              core::ByteView signature) noexcept {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  // OpenSSL imports a raw Ed25519 key without decoding the point; decoding (y mod p, refusal
  // of a y with no x), the S < L check and the cofactorless equation happen in the verify.
  core::CHandle<EVP_PKEY, EVP_PKEY_free> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) {
    return false;
  }
  core::CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  static const std::uint8_t empty = 0;
  const std::uint8_t* data = message.empty() ? &empty : message.data();
  const bool valid =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
  // A refusal leaves entries on this thread's OpenSSL error queue; they carry nothing we report.
  ERR_clear_error();
  return valid;
}

std::string sign_text_ed25519(const Ed25519KeyPair& signing_key, core::ByteView message) {
  return core::base64_encode(signing_key.sign(message));
}

void append_hex_bytes(core::ByteView bytes, std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  text.reserve(text.size() + 2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
}

std::string public_key_fingerprint(core::ByteView public_key) {
  const Sha256Digest digest = sha256(public_key);
  std::string text;
  append_hex_bytes(core::ByteView(digest).first(16), text);
  return text;
}

}  // namespace halvo::crypto
