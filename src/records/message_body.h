// Message bodies: the UTF-8 text a message envelope encrypts. Plain text is sent as itself; the
// record forms are JSON objects told apart by `_halvo_msg_v`: 2 a text with a quote and/or an
// attachment manifest, 3 an edit or deletion, 4 a transfer-control note.
//
// Writers emit compact objects in declaration order, leaving absent optional members out.
// Readers take an object (members in any order, unknown skipped, duplicates and missing required
// members refused) or an array of exactly one value per member (null for an absent optional
// one); the record must be the whole body apart from surrounding whitespace.
//
// A sender never lets typed text pass for a record: a plain text that would itself read as a
// record (or as a version-2 body with other contents) is sent as a version-2 body holding just
// that text, which every reader shows as the same text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/members.h"
#include "core/app_error.h"
#include "crypto/signature.h"
#include "records/envelope.h"

namespace halvo::records {

struct QuotedMessageWire {
  std::string message_id;
  std::string excerpt;
  std::string author_public_key;
  static const codec::RecordTable<QuotedMessageWire>& codec_table();
  friend bool operator==(const QuotedMessageWire&, const QuotedMessageWire&) = default;
};

struct AttachmentManifestWire {
  std::string transfer_id;
  std::string file_name;
  std::string mime_type;
  std::string media_kind;
  std::int64_t size_bytes = 0;
  std::string sha256_b64;
  std::string file_key_b64;
  std::int64_t chunk_size = 0;
  std::int64_t chunk_count = 0;
  static const codec::RecordTable<AttachmentManifestWire>& codec_table();
  friend bool operator==(const AttachmentManifestWire&, const AttachmentManifestWire&) = default;
};

struct PlaintextV2 {
  std::uint8_t halvo_msg_v = 2;  // written as "_halvo_msg_v"
  std::string text;
  std::optional<QuotedMessageWire> quote;
  std::optional<AttachmentManifestWire> attachment;
  static const codec::RecordTable<PlaintextV2>& codec_table();
  friend bool operator==(const PlaintextV2&, const PlaintextV2&) = default;
};

struct PlaintextV3 {
  std::uint8_t halvo_msg_v = 3;
  std::string op;
  std::string target;
  std::optional<std::string> text;
  static const codec::RecordTable<PlaintextV3>& codec_table();
  friend bool operator==(const PlaintextV3&, const PlaintextV3&) = default;
};

struct PlaintextV4 {
  std::uint8_t halvo_msg_v = 4;
  std::string ctl;
  std::string action;
  std::string target;
  std::string transfer_id;
  std::int64_t seq = 0;
  static const codec::RecordTable<PlaintextV4>& codec_table();
  friend bool operator==(const PlaintextV4&, const PlaintextV4&) = default;
};

enum class AttachmentAction : std::uint8_t { Pause, Decline, Accept, Resume, Cancel };
// "pause", "decline", "accept", "resume", "cancel".
[[nodiscard]] std::string_view attachment_action_text(AttachmentAction action) noexcept;
[[nodiscard]] std::optional<AttachmentAction> attachment_action_from_text(
    std::string_view text) noexcept;

struct AttachmentControl {
  AttachmentAction action = AttachmentAction::Pause;
  std::string target;
  std::string transfer_id;
  std::int64_t seq = 0;
  friend bool operator==(const AttachmentControl&, const AttachmentControl&) = default;
};

struct MessageMutation {
  enum class Kind : std::uint8_t { Edit, Delete };
  Kind kind = Kind::Edit;
  std::string target;
  std::string new_text;  // empty for a deletion
  [[nodiscard]] static MessageMutation edit(std::string target, std::string new_text) {
    return {Kind::Edit, std::move(target), std::move(new_text)};
  }
  [[nodiscard]] static MessageMutation remove(std::string target) {
    return {Kind::Delete, std::move(target), {}};
  }
  friend bool operator==(const MessageMutation&, const MessageMutation&) = default;
};

struct ParsedMessageBody {
  std::string text;
  std::optional<QuotedMessageWire> quote;
  std::optional<AttachmentManifestWire> attachment;
  std::optional<AttachmentControl> attachment_control;
  std::optional<MessageMutation> mutation;
  friend bool operator==(const ParsedMessageBody&, const ParsedMessageBody&) = default;
};

// The body of a text message: the text itself when it has neither quote nor attachment and
// would not read as anything but that text; otherwise a version-2 record.
[[nodiscard]] std::string build_plaintext_v2(
    std::string_view text, const std::optional<QuotedMessageWire>& quote,
    const std::optional<AttachmentManifestWire>& attachment);

// Reads a body: a transfer-control note, an edit or deletion, a version-2 record, and otherwise
// the whole body as plain text. Never fails.
[[nodiscard]] ParsedMessageBody parse_message_plaintext(std::string_view body);

// Receipt checks; a broken rule is MessageDeliveryFailed, a key or digest text that is not
// base64 Internal "invalid base64".
[[nodiscard]] core::Result<void> validate_quoted_message(const QuotedMessageWire& quote);
[[nodiscard]] core::Result<void> validate_attachment_manifest(
    const AttachmentManifestWire& manifest);

// Build the body and seal it under `message_id` (seal_message_envelope_as); its errors pass
// through.
[[nodiscard]] core::Result<MessageEnvelope> seal_message_envelope_for_contact(
    std::string message_id, core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity,
    std::string_view chat_id, std::string_view sender_public_key,
    std::optional<std::string_view> recipient_public_key, std::string_view text,
    std::string_view envelope_type, const std::optional<QuotedMessageWire>& quote);
[[nodiscard]] core::Result<MessageEnvelope> seal_text_message(
    core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity, std::string_view chat_id,
    std::string_view sender_public_key, std::optional<std::string_view> recipient_public_key,
    std::string_view text, std::string_view envelope_type,
    const std::optional<QuotedMessageWire>& quote,
    const std::optional<AttachmentManifestWire>& attachment);
[[nodiscard]] core::Result<MessageEnvelope> seal_message_mutation(
    core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity, std::string_view chat_id,
    std::string_view sender_public_key, std::optional<std::string_view> recipient_public_key,
    const MessageMutation& mutation, std::string_view envelope_type);
// Always of type "direct_message_envelope".
[[nodiscard]] core::Result<MessageEnvelope> seal_attachment_control_message(
    core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity, std::string_view chat_id,
    std::string_view sender_public_key, std::optional<std::string_view> recipient_public_key,
    const AttachmentControl& control);

// The record bodies as written.
[[nodiscard]] std::string build_plaintext_v3(const MessageMutation& mutation);
[[nodiscard]] std::string build_plaintext_v4(const AttachmentControl& control);

}  // namespace halvo::records
