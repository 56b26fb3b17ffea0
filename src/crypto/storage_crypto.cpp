#include "crypto/storage_crypto.h"

#include <sodium.h>

#include "core/base64.h"
#include "core/text.h"
#include "core/try.h"
#include "crypto/aead.h"
#include "crypto/detail/sodium_init.h"
#include "crypto/random.h"

namespace halvo::crypto {

namespace {

using core::AppErrorKind;

constexpr unsigned long long kArgonPasses = 2;
constexpr std::size_t kArgonMemoryBytes = std::size_t{19456} * 1024;

static_assert(crypto_pwhash_SALTBYTES == kKdfSaltSize);

struct SealedField {
  std::array<std::uint8_t, kFieldNonceSize> nonce{};
  core::Bytes ciphertext;
};

core::Result<SealedField> seal_field(core::ByteView key, core::ByteView plaintext) {
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) {
    return core::fail(AppErrorKind::MessageEncryptionFailed);
  }
  SealedField sealed;
  random_bytes(sealed.nonce);
  auto ciphertext = aead->seal(sealed.nonce, {}, plaintext);
  if (!ciphertext) {
    return core::fail(AppErrorKind::MessageEncryptionFailed);
  }
  sealed.ciphertext = std::move(*ciphertext);
  return sealed;
}

}  // namespace

core::Result<SecretBytes> derive_storage_key(core::ByteView password, core::ByteView salt) {
  // libsodium reads exactly 16 salt bytes; any other length cannot be derived.
  if (salt.size() != kKdfSaltSize) {
    return core::fail(AppErrorKind::WrongPassword);
  }
  detail::ensure_sodium();
  // libsodium's crypto_pwhash writes straight into the output and wipes its own working memory
  // (the Argon2 blocks) before returning.
  SecretBytes key(kStorageKeySize);
  static const std::uint8_t empty = 0;
  const char* pass = reinterpret_cast<const char*>(password.empty() ? &empty : password.data());
  if (crypto_pwhash(key.data(), key.size(), pass, password.size(), salt.data(), kArgonPasses,
                    kArgonMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return core::fail(AppErrorKind::WrongPassword);
  }
  return key;
}

std::array<std::uint8_t, kKdfSaltSize> random_salt16() {
  std::array<std::uint8_t, kKdfSaltSize> salt{};
  random_bytes(salt);
  return salt;
}

core::Result<std::string> encrypt_field(core::ByteView key, std::string_view text) {
  return encrypt_bytes_joined(key, core::as_bytes(text));
}

// Seals in pieces straight into the text: each piece of ciphertext is base64-coded into its
// place as it is made, so a large field costs one allocation (the text) and no copy of the
// ciphertext, and the heap is not grown and given back per call.
core::Result<std::string> encrypt_bytes_joined(core::ByteView key, core::ByteView bytes) {
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) {
    return core::fail(AppErrorKind::MessageEncryptionFailed);
  }
  std::array<std::uint8_t, kFieldNonceSize> nonce{};
  random_bytes(nonce);
  HALVO_TRY(aead->begin_seal(nonce, {}));
  // A multiple of three, so the pieces' texts join without padding; small enough for the cache.
  constexpr std::size_t kPiece = 3 * 16 * 1024;
  const std::size_t nonce_chars = core::base64_encoded_size(nonce.size());
  const std::size_t sealed_size = bytes.size() + kAeadTagSize;
  std::string text(nonce_chars + 1 + core::base64_encoded_size(sealed_size), '\0');
  const std::span<char> out(text);
  core::base64_encode_to(nonce, out.first(nonce_chars));
  out[nonce_chars] = ':';
  std::size_t at = nonce_chars + 1;
  // The ciphertext's last partial piece and the tag are coded together (they may need padding).
  const std::size_t whole = bytes.size() / kPiece * kPiece;
  const std::size_t rest = bytes.size() - whole;
  core::Bytes piece(std::min(kPiece, bytes.size()) + kAeadTagSize);
  for (std::size_t in = 0; in < whole; in += kPiece) {
    const auto part = std::span<std::uint8_t>(piece).first(kPiece);
    HALVO_TRY(aead->seal_part(bytes.subspan(in, kPiece), part));
    core::base64_encode_to(part, out.subspan(at, core::base64_encoded_size(kPiece)));
    at += core::base64_encoded_size(kPiece);
  }
  const auto last = std::span<std::uint8_t>(piece).first(rest + kAeadTagSize);
  HALVO_TRY(aead->seal_part(bytes.subspan(whole), last.first(rest)));
  HALVO_TRY(aead->end_seal(last.subspan(rest).first<kAeadTagSize>()));
  core::base64_encode_to(last, out.subspan(at));
  return text;
}

core::Result<EncryptedFieldParts> encrypt_field_parts(core::ByteView key, core::ByteView bytes) {
  HALVO_TRY_ASSIGN(auto sealed, seal_field(key, bytes));
  return EncryptedFieldParts{core::base64_encode(sealed.nonce),
                             core::base64_encode(sealed.ciphertext)};
}

core::Result<void> decrypt_field_parts_into(core::ByteView key, std::string_view nonce,
                                            std::string_view ciphertext, core::Bytes& out) {
  const auto refuse = [&out] {
    secure_wipe(out);
    out.clear();
    return core::fail(AppErrorKind::MessageDecryptionFailed);
  };
  auto nonce_bytes = core::base64_decode(nonce);
  if (!nonce_bytes || nonce_bytes->size() != kFieldNonceSize) {
    return refuse();
  }
  // The ciphertext is decoded into out and opened there in place, so that one buffer serves
  // both steps.
  if (!core::base64_decode_into(ciphertext, out) || out.size() < kAeadTagSize) {
    return refuse();
  }
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) {
    return refuse();
  }
  const std::size_t plain = out.size() - kAeadTagSize;
  if (!aead->open_into(*nonce_bytes, {}, out, std::span<std::uint8_t>(out).first(plain))) {
    return refuse();
  }
  out.resize(plain);
  return {};
}

core::Result<core::Bytes> decrypt_field_parts(core::ByteView key, std::string_view nonce,
                                              std::string_view ciphertext) {
  core::Bytes out;
  HALVO_TRY(decrypt_field_parts_into(key, nonce, ciphertext, out));
  return out;
}

core::Result<std::string> decrypt_field(core::ByteView key, std::string_view field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) {
    return core::fail(AppErrorKind::MessageDecryptionFailed);
  }
  HALVO_TRY_ASSIGN(auto plaintext,
                   decrypt_field_parts(key, field.substr(0, colon), field.substr(colon + 1)));
  std::string text(core::as_text(plaintext));
  secure_wipe(plaintext);
  if (!core::is_valid_utf8(text)) {
    secure_wipe(text);
    return core::fail(AppErrorKind::MessageDecryptionFailed);
  }
  return text;
}

core::Result<core::Bytes> decode_base64_std(std::string_view text) {
  auto bytes = core::base64_decode(text);
  if (!bytes) {
    return core::fail(core::AppError::internal("invalid base64"));
  }
  return std::move(*bytes);
}

core::Result<GeneratedIdentity> generate_identity_keys(core::ByteView storage_key) {
  Ed25519KeyPair pair = Ed25519KeyPair::generate();
  // The stored secret is the sealed base64 text of the seed; the text is wiped once sealed.
  std::string seed_text = core::base64_encode(pair.seed().view());
  auto encrypted = encrypt_field(storage_key, seed_text);
  secure_wipe(seed_text);
  if (!encrypted) {
    return core::fail(AppErrorKind::MessageEncryptionFailed);
  }
  GeneratedIdentity identity{core::base64_encode(pair.public_key()),
                             public_key_fingerprint(pair.public_key()), std::move(*encrypted),
                             std::move(pair)};
  return identity;
}

}  // namespace halvo::crypto
