// The JSON text form of MessageEnvelope, its only serialised form (stored in the outbox, carried
// as `envelope_json` in direct requests).
//
// Writer: one compact object, members in declaration order; `recipient_public_key` always
// written (null when none), `ephemeral_public_key` only when present.
// Reader: an object with members in any order (unknown members skipped, a member twice refused
// with "duplicate field `NAME`", the first missing required member in declaration order refused
// with "missing field `NAME`", null in the two optional members read as none), or an array of
// exactly 13 values in declaration order; only whitespace may follow. Errors carry the position
// of the JSON reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codec/error.h"
#include "codec/json_reader.h"
#include "records/envelope.h"

namespace halvo::records {

inline constexpr std::size_t kMessageEnvelopeMemberCount = 13;

// The member's position (0-12) in declaration order, or none for an unknown name. Names match
// byte for byte, case-sensitively.
[[nodiscard]] std::optional<std::size_t> message_envelope_member(std::string_view name) noexcept;

void write_message_envelope_json(const MessageEnvelope& envelope, std::string& out);
[[nodiscard]] std::string message_envelope_to_json(const MessageEnvelope& envelope);

// Reads one envelope value at the reader's position (used where an envelope is a member value).
[[nodiscard]] codec::CodecResult<MessageEnvelope> read_message_envelope(codec::JsonReader& reader);
// Reads a whole JSON text holding one envelope.
[[nodiscard]] codec::CodecResult<MessageEnvelope> parse_message_envelope_json(
    std::string_view text);

}  // namespace halvo::records
