// Deterministic sealing for tests and cross-implementation vectors: the random and clock inputs
// of seal_message_envelope made explicit. Not for production callers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "records/envelope.h"

namespace halvo::records::detail {

struct SealInputs {
  core::ByteView ephemeral_secret;  // 32 bytes; ignored without a recipient
  core::ByteView nonce;             // 12 bytes
  std::string message_id;
  std::chrono::system_clock::time_point created_at;
};

[[nodiscard]] core::Result<MessageEnvelope> seal_message_envelope_with(
    const SealInputs& inputs, core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity,
    std::string_view chat_id, std::string_view sender_public_key,
    std::optional<std::string_view> recipient_public_key, std::string_view body,
    std::string_view envelope_type);

}  // namespace halvo::records::detail
