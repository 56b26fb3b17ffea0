// The message envelope: the signed, encrypted container of one message body, and the operations
// that seal, verify and open it.
//
// Version 2 seals for a recipient by an ephemeral X25519 agreement with the recipient's identity
// key, or, without a recipient, under a 32-byte key the caller supplies. Version 1 (static
// agreement between the two identity keys) is only opened, never sealed. The signature is
// Ed25519 by the sender's identity key over the signing text (see envelope_signing_text).
//
// All operations are pure functions of their arguments, the system clock and the secure random
// source; they are thread-safe and blocking (callers run them on the blocking pool). Shared
// secrets, ephemeral secrets and message keys are wiped before the operation returns. The only
// thing kept between calls is a small table of identity public keys already converted to X25519
// (public data).
// Errors (AppError): Internal "invalid base64" for a key, signature or stored key text that is
// not strict standard base64; MessageEncryptionFailed when a recipient key is unusable or
// sealing fails; InvalidSignature when the signature does not verify; MessageDecryptionFailed
// when opening fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/members.h"
#include "core/app_error.h"
#include "core/bytes.h"
#include "crypto/secret.h"
#include "crypto/signature.h"
#include "crypto/x25519.h"

namespace halvo::records {

struct MessageEnvelope {
  std::string protocol_version;
  std::int64_t message_envelope_version = 0;
  std::string crypto_suite_version;
  std::string envelope_type;
  std::string message_id;
  std::string chat_id;
  std::string sender_public_key;
  std::optional<std::string> recipient_public_key;  // none: sealed under a caller key
  std::string ciphertext;                           // base64 of ciphertext and tag
  std::string nonce;                                // base64 of the 12-byte nonce
  std::string signature;                            // base64 of the 64-byte signature
  std::string created_at;
  std::optional<std::string> ephemeral_public_key;  // version 2 for a recipient only

  // The member table of the text form (envelope_json.h).
  static const codec::RecordTable<MessageEnvelope>& codec_table();

  friend bool operator==(const MessageEnvelope&, const MessageEnvelope&) = default;
};

// protocol|version|suite|message_id|chat_id|ciphertext, then |ephemeral when present. Members
// enter as the texts stand in the record; nothing is escaped.
[[nodiscard]] std::string envelope_signing_text(const MessageEnvelope& envelope);

// Seals `body` for `recipient_public_key` (ephemeral agreement) or, when it is none, under
// `symmetric_key` (32 bytes), and signs the envelope with `identity`. `sender_public_key` is the
// text of identity's own public key; it is copied, not compared.
[[nodiscard]] core::Result<MessageEnvelope> seal_message_envelope(
    core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity, std::string_view chat_id,
    std::string_view sender_public_key, std::optional<std::string_view> recipient_public_key,
    std::string_view body, std::string_view envelope_type);
// The same under a message id the caller chose (a fresh UUID), so that the message's rows can be
// written under it while the envelope is sealed.
[[nodiscard]] core::Result<MessageEnvelope> seal_message_envelope_as(
    std::string message_id, core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity,
    std::string_view chat_id, std::string_view sender_public_key,
    std::optional<std::string_view> recipient_public_key, std::string_view body,
    std::string_view envelope_type);

// Checks the signature over the signing text with the decoded sender key.
[[nodiscard]] core::Result<void> verify_message_envelope(const MessageEnvelope& envelope);

// Verifies, then decrypts an envelope addressed to `identity` (the caller has checked that the
// recipient text is none or the local identity's). `symmetric_key` is used only when the
// envelope has no recipient. Version 2 with an ephemeral key uses the ephemeral agreement; any
// other envelope with a recipient uses the static agreement.
[[nodiscard]] core::Result<std::string> open_message_envelope(
    core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity,
    const MessageEnvelope& envelope);

// open_message_envelope without its signature check, for a caller that has just run
// verify_message_envelope on this same envelope (the inbound apply checks it before anything
// that trusts the sender); checking twice cost a sixth of an inbound message.
[[nodiscard]] core::Result<std::string> open_verified_message_envelope(
    core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity,
    const MessageEnvelope& envelope);

// The message key of a version-2 envelope for a recipient, as base64 text (44 characters), as
// its recipient computes it; none for any other envelope. Checks no signature. The returned text
// is a secret: the caller wipes it when done.
[[nodiscard]] core::Result<std::optional<std::string>> derive_envelope_message_key(
    const crypto::Ed25519KeyPair& identity, const MessageEnvelope& envelope);

// Lets the sender open its own envelope again: with the message key text the recipient derived,
// or, without one, by the static agreement (which opens version 1 envelopes only).
[[nodiscard]] core::Result<std::string> open_own_sent_envelope(
    const crypto::Ed25519KeyPair& identity, std::string_view own_public_key,
    const MessageEnvelope& envelope, std::optional<std::string_view> stored_message_key);

// HKDF-SHA256 key derivations (labels in envelope_constants.h).
[[nodiscard]] core::Result<crypto::SecretBytes> derive_message_key_v2(
    core::ByteView shared_secret, std::string_view recipient_public_key);
// The two texts in either order give the same key.
[[nodiscard]] core::Result<crypto::SecretBytes> derive_message_key_v1(core::ByteView shared_secret,
                                                                      std::string_view key_text_a,
                                                                      std::string_view key_text_b);
[[nodiscard]] core::Result<crypto::SecretBytes> derive_static_message_key(
    const crypto::Ed25519KeyPair& identity, std::string_view own_public_key,
    std::string_view peer_public_key);

// An identity public-key text (base64 of an Ed25519 key) as an X25519 public key.
[[nodiscard]] core::Result<crypto::X25519PublicKey> x25519_public_from_key_text(
    std::string_view public_key_text);

}  // namespace halvo::records
