// Encryption at rest under the per-profile storage key: the key derivation from the master
// password, the encrypted-field texts of the database columns, and the identity key pair whose
// seed is stored sealed. The attachment-file format is in encrypted_blob.h.
//
// Every function is a pure, blocking function of its inputs (run it on the blocking pool) and
// is safe to call from any thread. Keys are 32 bytes; a key of another length fails like a
// failed seal or open. Failures carry no detail, except decode_base64_std.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"
#include "crypto/secret.h"
#include "crypto/signature.h"

namespace halvo::crypto {

inline constexpr std::size_t kStorageKeySize = 32;
inline constexpr std::size_t kKdfSaltSize = 16;
inline constexpr std::size_t kFieldNonceSize = 12;

// Argon2id, version 0x13, 19456 KiB, 2 passes, 1 lane, 32-byte output, over the password bytes
// as given and a 16-byte salt. Any failure, including a salt of any other length, is
// WrongPassword.
[[nodiscard]] core::Result<SecretBytes> derive_storage_key(core::ByteView password,
                                                           core::ByteView salt);

// 16 random bytes for a new profile's key-derivation salt.
[[nodiscard]] std::array<std::uint8_t, kKdfSaltSize> random_salt16();

// Encrypted field text: base64(12-byte random nonce) ":" base64(ciphertext and 16-byte tag),
// ChaCha20-Poly1305 with empty associated data. Failure: MessageEncryptionFailed.
[[nodiscard]] core::Result<std::string> encrypt_field(core::ByteView key, std::string_view text);
// The same form for a byte-string plaintext.
[[nodiscard]] core::Result<std::string> encrypt_bytes_joined(core::ByteView key,
                                                             core::ByteView bytes);

// Opens an encrypted field text whose plaintext must be UTF-8. A missing ":", bad base64, a
// nonce that is not 12 bytes, a failed tag check or invalid UTF-8 is MessageDecryptionFailed.
[[nodiscard]] core::Result<std::string> decrypt_field(core::ByteView key, std::string_view field);

// The two-part form: nonce and ciphertext as separate base64 texts.
struct EncryptedFieldParts {
  std::string nonce;
  std::string ciphertext;
};
[[nodiscard]] core::Result<EncryptedFieldParts> encrypt_field_parts(core::ByteView key,
                                                                    core::ByteView bytes);
// Opens the two-part form (also used for byte-string values stored joined, after splitting at
// the first ":"). No UTF-8 check. Failure: MessageDecryptionFailed.
[[nodiscard]] core::Result<core::Bytes> decrypt_field_parts(core::ByteView key,
                                                            std::string_view nonce,
                                                            std::string_view ciphertext);
// The same, opening into a caller's vector: the ciphertext is decoded there and opened in place,
// so one buffer does for both and a reused one keeps its capacity. On failure out is wiped and
// empty, and no unauthenticated plaintext is left in it.
[[nodiscard]] core::Result<void> decrypt_field_parts_into(core::ByteView key,
                                                          std::string_view nonce,
                                                          std::string_view ciphertext,
                                                          core::Bytes& out);

// Strict standard base64 with padding. Failure: Internal "invalid base64".
[[nodiscard]] core::Result<core::Bytes> decode_base64_std(std::string_view text);

// A new identity: a random Ed25519 seed, its public key (base64, 44 characters), its
// fingerprint, and the seed's base64 text sealed with encrypt_field under the storage key.
struct GeneratedIdentity {
  std::string public_key;
  std::string fingerprint;
  std::string encrypted_private_key;
  Ed25519KeyPair signing_key;
};
// Failure: MessageEncryptionFailed, and no identity.
[[nodiscard]] core::Result<GeneratedIdentity> generate_identity_keys(core::ByteView storage_key);

}  // namespace halvo::crypto
