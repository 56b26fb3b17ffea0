/*
 * Seals message bodies into signed envelopes and verifies and opens them again. Sealing runs
 * through three layers: one picks a message id, the next draws the random values and the time, and
 * the last encrypts and signs from those inputs alone. Without a recipient the caller's symmetric
 * key is used; with one, the key comes from an X25519 agreement and HKDF, ephemeral for new
 * envelopes and static for those lacking an ephemeral key or of an earlier version. The opening
 * functions repeat the same choice, and the signature must be verified before decryption. A
 * mutex-guarded, process-wide table remembers converted public keys.
 */
#include "records/envelope.h"

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/time.h"
#include "core/try.h"
#include "core/uuid.h"
#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/key_conversion.h"
#include "crypto/random.h"
#include "crypto/storage_crypto.h"
#include "records/envelope_constants.h"
#include "records/envelope_internal.h"

namespace halvo::records {
namespace {

using core::AppError;
using core::AppErrorKind;
using core::fail;
using core::Result;
using crypto::SecretBytes;

// The identity's X25519 scalar: SHA-512(seed)[0..32], clamped.
SecretBytes identity_x25519_secret(const crypto::Ed25519KeyPair& identity) {
  return crypto::ed25519_seed_to_x25519(
      crypto::Ed25519SeedView(identity.seed().data(), crypto::kEd25519SeedSize));
}

// X25519 with a key the peer chose; any failure (a small-order key gives an all-zero secret)
// means this envelope cannot be opened.
Result<SecretBytes> agree_for_opening(const SecretBytes& secret, core::ByteView peer_public) {
  auto shared = crypto::x25519_shared_secret(secret.view(), peer_public);
  if (!shared) {
    return fail(AppErrorKind::MessageDecryptionFailed);
  }
  return shared;
}

// The field cipher's text form is "nonce:ciphertext"; the envelope keeps the halves apart.
Result<std::string> decrypt_halves(core::ByteView key, const MessageEnvelope& envelope) {
  std::string joined;
  joined.reserve(envelope.nonce.size() + 1 + envelope.ciphertext.size());
  joined.append(envelope.nonce).append(":").append(envelope.ciphertext);
  return crypto::decrypt_field(key, joined);
}

// The version-2 message key of an envelope with a recipient and an ephemeral key.
Result<SecretBytes> ephemeral_message_key(const crypto::Ed25519KeyPair& identity,
                                          const MessageEnvelope& envelope) {
  // Both optionals are dereferenced without a check, so callers must have seen
  // has_ephemeral_agreement return true.
  HALVO_TRY_ASSIGN(auto ephemeral, crypto::decode_base64_std(*envelope.ephemeral_public_key));
  if (ephemeral.size() != crypto::kX25519KeySize) {
    return fail(AppErrorKind::MessageDecryptionFailed);
  }
  const SecretBytes secret = identity_x25519_secret(identity);
  HALVO_TRY_ASSIGN(auto shared, agree_for_opening(secret, ephemeral));
  // The recipient key enters as the text carried in the envelope. It must equal, character for
  // character, the text used when sealing, or a different key results.
  return derive_message_key_v2(shared.view(), *envelope.recipient_public_key);
}

// All three conditions are needed. A version 1 envelope that carries an ephemeral key, or a
// version 2 envelope without one, falls back to the static agreement.
bool has_ephemeral_agreement(const MessageEnvelope& envelope) {
  return envelope.recipient_public_key.has_value() && envelope.message_envelope_version >= 2 &&
         envelope.ephemeral_public_key.has_value();
}

Result<SecretBytes> hkdf_key(core::ByteView ikm, std::string_view salt, std::string_view info) {
  return crypto::hkdf_sha256(ikm, core::as_bytes(salt), core::as_bytes(info), kMessageKeySize);
}

// Identity keys already converted to X25519, by their key text. The conversion checks that the
// point lies in the prime-order subgroup (a scalar multiplication) and every message sealed for
// a contact converts the same key; these are public keys, so keeping them is harmless. Only keys
// that converted are kept; a full table overwrites its entries in turn.
class ConvertedKeyTable {
 public:
  // Returns a copy, because another thread may overwrite the entry as soon as the lock is
  // released.
  std::optional<crypto::X25519PublicKey> find(std::string_view key_text) const {
    const std::scoped_lock lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.first == key_text) {
        return entry.second;
      }
    }
    return std::nullopt;
  }

  // Two threads that both miss the same key may each add it. The copies are equal, so the
  // duplicate costs a slot but cannot change a result.
  void add(std::string_view key_text, const crypto::X25519PublicKey& converted) {
    const std::scoped_lock lock(mutex_);
    if (entries_.size() < kCapacity) {
      entries_.emplace_back(std::string(key_text), converted);
      return;
    }
    // Once 64 entries exist the vector stops growing and works as a ring: the 65th key replaces
    // entry 0, the 66th entry 1, and after entry 63 the index returns to 0.
    entries_[next_] = {std::string(key_text), converted};
    next_ = (next_ + 1) % kCapacity;
  }

 private:
  static constexpr std::size_t kCapacity = 64;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, crypto::X25519PublicKey>> entries_;
  std::size_t next_ = 0;
};

// A function-local static is created on first use, and C++ makes that creation thread-safe, so the
// first calls may come from several threads.
ConvertedKeyTable& converted_keys() {
  static ConvertedKeyTable table;
  return table;
}

}  // namespace

// Sealing and verifying both build the text here, so any change to the order, the separators or
// the number format makes existing signatures fail.
std::string envelope_signing_text(const MessageEnvelope& envelope) {
  std::string text;
  text.reserve(envelope.protocol_version.size() + envelope.crypto_suite_version.size() +
               envelope.message_id.size() + envelope.chat_id.size() + envelope.ciphertext.size() +
               80);
  text.append(envelope.protocol_version)
      .append("|")
      .append(std::to_string(envelope.message_envelope_version))
      .append("|")
      .append(envelope.crypto_suite_version)
      .append("|")
      .append(envelope.message_id)
      .append("|")
      .append(envelope.chat_id)
      .append("|")
      .append(envelope.ciphertext);
  // Present or absent, not the version number, decides this part. An envelope without an ephemeral
  // key ends at the ciphertext, with no trailing separator.
  if (envelope.ephemeral_public_key) {
    text.append("|").append(*envelope.ephemeral_public_key);
  }
  return text;
}

// The table is searched by the key text before any decoding. A failed conversion is reported as an
// encryption error, which suits sealing; the opening path replaces it with a decryption error.
Result<crypto::X25519PublicKey> x25519_public_from_key_text(std::string_view public_key_text) {
  if (auto known = converted_keys().find(public_key_text)) {
    return *known;
  }
  HALVO_TRY_ASSIGN(auto raw, crypto::decode_base64_std(public_key_text));
  auto converted = crypto::ed25519_public_to_x25519(raw);
  if (!converted) {
    return fail(AppErrorKind::MessageEncryptionFailed);
  }
  converted_keys().add(public_key_text, *converted);
  return *converted;
}

// Putting the recipient's key text into the salt binds the message key to that recipient as well
// as to the shared secret.
Result<SecretBytes> derive_message_key_v2(core::ByteView shared_secret,
                                          std::string_view recipient_public_key) {
  std::string salt;
  salt.reserve(kEnvelopeV2SaltPrefix.size() + recipient_public_key.size());
  salt.append(kEnvelopeV2SaltPrefix).append(recipient_public_key);
  return hkdf_key(shared_secret, salt, kEnvelopeV2InfoLabel);
}

// Sorting the two key texts lets both ends derive the same key whatever order they pass them in:
// "B", "A" and "A", "B" both give the prefix followed by "A:B".
Result<SecretBytes> derive_message_key_v1(core::ByteView shared_secret, std::string_view key_text_a,
                                          std::string_view key_text_b) {
  // char_traits<char>::compare orders like memcmp, and a prefix sorts first.
  const bool a_first = key_text_a.compare(key_text_b) <= 0;
  const std::string_view lower = a_first ? key_text_a : key_text_b;
  const std::string_view higher = a_first ? key_text_b : key_text_a;
  std::string salt;
  salt.reserve(kEnvelopeV1SaltPrefix.size() + lower.size() + 1 + higher.size());
  salt.append(kEnvelopeV1SaltPrefix).append(lower).append(":").append(higher);
  return hkdf_key(shared_secret, salt, kEnvelopeV1InfoLabel);
}

// Own secret with the peer's public key gives the same shared secret as the peer's secret with the
// own public key, so the sender can derive again what the recipient derives when opening.
Result<SecretBytes> derive_static_message_key(const crypto::Ed25519KeyPair& identity,
                                              std::string_view own_public_key,
                                              std::string_view peer_public_key) {
  HALVO_TRY_ASSIGN(auto peer, x25519_public_from_key_text(peer_public_key));
  const SecretBytes secret = identity_x25519_secret(identity);
  auto shared = crypto::x25519_shared_secret(secret.view(), peer);
  if (!shared) {
    // Unreachable for a key the conversion accepted (it refuses small-order points).
    return fail(AppErrorKind::MessageEncryptionFailed);
  }
  return derive_message_key_v1(shared->view(), own_public_key, peer_public_key);
}

namespace detail {

// Randomness, id and time arrive in the inputs, so equal arguments give an equal envelope. The
// symmetric key is ignored when a recipient is given.
Result<MessageEnvelope> seal_message_envelope_with(
    const SealInputs& inputs, core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity,
    std::string_view chat_id, std::string_view sender_public_key,
    std::optional<std::string_view> recipient_public_key, std::string_view body,
    std::string_view envelope_type) {
  MessageEnvelope envelope;
  // Declared outside the branch because `key` may become a view into it; the bytes have to live
  // until the body is encrypted.
  SecretBytes derived;
  core::ByteView key = symmetric_key;
  if (recipient_public_key) {
    auto ephemeral = crypto::x25519_from_secret(inputs.ephemeral_secret);
    if (!ephemeral) {
      return fail(AppErrorKind::MessageEncryptionFailed);
    }
    HALVO_TRY_ASSIGN(auto recipient, x25519_public_from_key_text(*recipient_public_key));
    auto shared = crypto::x25519_shared_secret(ephemeral->secret_key.view(), recipient);
    if (!shared) {
      return fail(AppErrorKind::MessageEncryptionFailed);
    }
    // The opener reaches the same shared secret from the other side, with the identity's secret
    // and the envelope's ephemeral public key.
    HALVO_TRY_ASSIGN(derived, derive_message_key_v2(shared->view(), *recipient_public_key));
    key = derived.view();
    envelope.ephemeral_public_key = core::base64_encode(ephemeral->public_key);
  }
  // Checked after the branch so that it covers a symmetric key handed in by the caller as well as
  // a derived one.
  if (key.size() != crypto::kAeadKeySize || inputs.nonce.size() != crypto::kAeadNonceSize) {
    return fail(AppErrorKind::MessageEncryptionFailed);
  }
  auto sealed = crypto::chacha20poly1305_seal(key, inputs.nonce, {}, core::as_bytes(body));
  if (!sealed) {
    return fail(AppErrorKind::MessageEncryptionFailed);
  }
  envelope.protocol_version = kEnvelopeProtocolVersion;
  envelope.message_envelope_version = kEnvelopeVersionV2;
  envelope.crypto_suite_version = kCryptoSuiteV2;
  envelope.envelope_type = envelope_type;
  envelope.message_id = inputs.message_id;
  envelope.chat_id = chat_id;
  envelope.sender_public_key = sender_public_key;
  if (recipient_public_key) {
    envelope.recipient_public_key = std::string(*recipient_public_key);
  }
  envelope.ciphertext = core::base64_encode(*sealed);
  envelope.nonce = core::base64_encode(inputs.nonce);
  envelope.created_at = core::format_rfc3339(inputs.created_at);
  // Signing comes last because the text reads the versions, ids, ciphertext and ephemeral key from
  // the envelope; a field it covers that is set later would break verification.
  const std::string signing_text = envelope_signing_text(envelope);
  envelope.signature = core::base64_encode(identity.sign(core::as_bytes(signing_text)));
  return envelope;
}

}  // namespace detail

Result<MessageEnvelope> seal_message_envelope(
    core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity, std::string_view chat_id,
    std::string_view sender_public_key, std::optional<std::string_view> recipient_public_key,
    std::string_view body, std::string_view envelope_type) {
  return seal_message_envelope_as(core::new_uuid_v4(), symmetric_key, identity, chat_id,
                                  sender_public_key, recipient_public_key, body, envelope_type);
}

// For callers that must know or choose the message id themselves; apart from the id it seals
// exactly as seal_message_envelope does, which forwards here.
Result<MessageEnvelope> seal_message_envelope_as(
    std::string message_id, core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity,
    std::string_view chat_id, std::string_view sender_public_key,
    std::optional<std::string_view> recipient_public_key, std::string_view body,
    std::string_view envelope_type) {
  SecretBytes ephemeral_secret(crypto::kX25519KeySize);
  std::array<std::uint8_t, crypto::kAeadNonceSize> nonce{};
  // Without a recipient the ephemeral secret is never read, so no randomness is drawn for it.
  if (recipient_public_key) {
    crypto::random_bytes(ephemeral_secret.span());
  }
  // A fresh nonce for each message is essential: the symmetric key may serve many messages, and
  // ChaCha20-Poly1305 loses its protection when a nonce repeats under one key.
  crypto::random_bytes(nonce);
  // The inputs hold a view of the ephemeral secret, so that buffer has to stay alive until the
  // sealing call returns.
  const detail::SealInputs inputs{ephemeral_secret.view(), nonce, std::move(message_id),
                                  std::chrono::system_clock::now()};
  return detail::seal_message_envelope_with(inputs, symmetric_key, identity, chat_id,
                                            sender_public_key, recipient_public_key, body,
                                            envelope_type);
}

// Success shows that the holder of the key named in the envelope signed it, not who that holder
// is; matching the key to a contact is up to the caller. Key or signature text that does not
// decode returns the decoder's own error, and a mismatch returns InvalidSignature.
Result<void> verify_message_envelope(const MessageEnvelope& envelope) {
  const std::string signing_text = envelope_signing_text(envelope);
  HALVO_TRY_ASSIGN(auto sender, crypto::decode_base64_std(envelope.sender_public_key));
  HALVO_TRY_ASSIGN(auto signature, crypto::decode_base64_std(envelope.signature));
  if (!crypto::verify_ed25519_signature(sender, core::as_bytes(signing_text), signature)) {
    return fail(AppErrorKind::InvalidSignature);
  }
  return {};
}

Result<std::string> open_message_envelope(core::ByteView symmetric_key,
                                          const crypto::Ed25519KeyPair& identity,
                                          const MessageEnvelope& envelope) {
  HALVO_TRY(verify_message_envelope(envelope));
  return open_verified_message_envelope(symmetric_key, identity, envelope);
}

// Requires that verify_message_envelope has already succeeded for this same envelope; nothing is
// checked again here.
Result<std::string> open_verified_message_envelope(core::ByteView symmetric_key,
                                                   const crypto::Ed25519KeyPair& identity,
                                                   const MessageEnvelope& envelope) {
  if (!envelope.recipient_public_key) {
    return decrypt_halves(symmetric_key, envelope);
  }
  if (has_ephemeral_agreement(envelope)) {
    HALVO_TRY_ASSIGN(auto key, ephemeral_message_key(identity, envelope));
    return decrypt_halves(key.view(), envelope);
  }
  // Static agreement: the sender's key was verified, so it decodes to 32 bytes.
  auto sender = x25519_public_from_key_text(envelope.sender_public_key);
  // The conversion can still refuse a key, and its encryption error would mislead a caller who is
  // opening a message.
  if (!sender) {
    return fail(AppErrorKind::MessageDecryptionFailed);
  }
  const SecretBytes secret = identity_x25519_secret(identity);
  HALVO_TRY_ASSIGN(auto shared, agree_for_opening(secret, *sender));
  HALVO_TRY_ASSIGN(auto key, derive_message_key_v1(shared.view(), envelope.sender_public_key,
                                                   *envelope.recipient_public_key));
  return decrypt_halves(key.view(), envelope);
}

// An empty optional inside a successful result means the envelope uses no ephemeral agreement;
// real failures come back as errors. The key is returned as base64 text, the form
// open_own_sent_envelope decodes.
Result<std::optional<std::string>> derive_envelope_message_key(
    const crypto::Ed25519KeyPair& identity, const MessageEnvelope& envelope) {
  if (!has_ephemeral_agreement(envelope)) {
    return std::optional<std::string>();
  }
  HALVO_TRY_ASSIGN(auto key, ephemeral_message_key(identity, envelope));
  return std::optional<std::string>(core::base64_encode(key.view()));
}

// The ephemeral secret is not kept after sealing, so the sender cannot derive that key again and
// needs the stored one. Without it the static key is tried, which fits only envelopes sealed by
// static agreement; for others decryption fails.
Result<std::string> open_own_sent_envelope(const crypto::Ed25519KeyPair& identity,
                                           std::string_view own_public_key,
                                           const MessageEnvelope& envelope,
                                           std::optional<std::string_view> stored_message_key) {
  if (envelope.sender_public_key != own_public_key) {
    return fail(AppErrorKind::InvalidSignature);
  }
  HALVO_TRY(verify_message_envelope(envelope));
  // No symmetric key is passed to this function, so an envelope without a recipient cannot be
  // opened here.
  if (!envelope.recipient_public_key) {
    return fail(AppErrorKind::MessageDecryptionFailed);
  }
  SecretBytes key;
  if (stored_message_key) {
    HALVO_TRY_ASSIGN(auto decoded, crypto::decode_base64_std(*stored_message_key));
    key = SecretBytes(decoded);
    // Wiped before the size check, so the plain copy is gone on the failing path too.
    crypto::secure_wipe(decoded);
    if (key.size() != kMessageKeySize) {
      return fail(AppErrorKind::MessageDecryptionFailed);
    }
  } else {
    HALVO_TRY_ASSIGN(
        key, derive_static_message_key(identity, own_public_key, *envelope.recipient_public_key));
  }
  return decrypt_halves(key.view(), envelope);
}

}  // namespace halvo::records
