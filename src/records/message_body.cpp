/*
 * Converts message bodies between structs and the text an envelope carries, checks quotes and
 * manifests against size limits, and passes built bodies on for sealing. The codec tables drive
 * both directions: the builders write records through them, and the parser tries the control,
 * mutation and version-2 readers in turn before falling back to plain text. Building a plain text
 * runs that same parser first, so a change to what counts as a record also changes which texts get
 * wrapped. Parsing does not apply the size limits; callers run the validate functions for that.
 */
#include "records/message_body.h"

#include <array>

#include "core/try.h"
#include "crypto/storage_crypto.h"
#include "records/envelope_constants.h"

namespace halvo::records {
namespace {

using core::AppErrorKind;
using core::fail;
using core::Result;

// Indexed by the numeric value of AttachmentAction, so the order must match the enum: Pause is 0
// and Cancel is 4. Both conversion functions below depend on it.
constexpr std::array<std::string_view, 5> kActionTexts = {"pause", "decline", "accept", "resume",
                                                          "cancel"};

constexpr std::int64_t kMaxAttachmentSize = 1073741824;  // 1 GiB
constexpr std::int64_t kMaxChunkSize = 262144;
// 4096 chunks of 262144 bytes make exactly 1073741824, so the largest attachment fits only with
// the largest chunk size. With chunks of 1024 bytes the count limit already stops a file at
// 4194304 bytes.
constexpr std::int64_t kMaxChunkCount = 4096;

// Decodes the next scalar value of valid UTF-8 (texts here come from the JSON reader, which
// refuses invalid UTF-8); a stray byte counts as one character.
char32_t next_char(std::string_view text, std::size_t& i) {
  // Needs i below text.size(). It moves i forward by at least one byte whatever the input, which
  // is what ends the loops of the callers.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // from reading past the end.
  if (i + len > text.size()) {
    len = 1;
  }
  // The mask strips the length bits from the lead byte; each following byte then adds six bits.
  // For C3 A9 that is 0x03 shifted left by six, plus 0x29, giving 0xE9.
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += len;
  return c;
}

// Counts code points, not bytes: a two-byte Cyrillic letter counts once, while a letter followed
// by a combining accent counts twice. The character limits in the validators use this measure.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    next_char(text, i);
  }
  return n;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True for an empty text as well, which is how the manifest check also refuses an empty file name.
bool only_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_char(text, i))) {
      return false;
    }
  }
  return true;
}

// The allowed characters are all ASCII, so the byte length equals the character count and bytes
// can be tested singly.
bool valid_transfer_id(std::string_view id) {
  if (id.empty() || id.size() > 64) {
    return false;
  }
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Looks at length and control characters alone: below 0x20, and 0x7F to 0x9F. An empty text
// passes.
bool valid_mime_type(std::string_view mime) {
  if (char_count(mime) > 128) {
    return false;
  }
  for (std::size_t i = 0; i < mime.size();) {
    const char32_t c = next_char(mime, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return false;
    }
  }
  return true;
}

Result<void> decodes_to_32(std::string_view text) {
  // A decoding failure keeps its own error, while text that decodes to another length becomes
  // MessageDeliveryFailed.
  HALVO_TRY_ASSIGN(auto raw, crypto::decode_base64_std(text));
  if (raw.size() != 32) {
    return fail(AppErrorKind::MessageDeliveryFailed);
  }
  return {};
}

// A mismatch gives an empty optional instead of an error, so the parser can try the next form. An
// unknown action counts as a mismatch too, and such a body ends up shown as plain text.
std::optional<ParsedMessageBody> as_control(std::string_view body) {
  auto v4 = codec::from_json<PlaintextV4>(body);
  if (!v4 || v4->halvo_msg_v != 4 || v4->ctl != "attachment") {
    return std::nullopt;
  }
  const auto action = attachment_action_from_text(v4->action);
  if (!action) {
    return std::nullopt;
  }
  ParsedMessageBody parsed;
  parsed.attachment_control =
      AttachmentControl{*action, std::move(v4->target), std::move(v4->transfer_id), v4->seq};
  return parsed;
}

std::optional<ParsedMessageBody> as_mutation(std::string_view body) {
  auto v3 = codec::from_json<PlaintextV3>(body);
  if (!v3 || v3->halvo_msg_v != 3) {
    return std::nullopt;
  }
  ParsedMessageBody parsed;
  if (v3->op == "edit") {
    // An edit without a text member becomes an edit to empty text. A deletion that carries text is
    // accepted and the text is ignored.
    parsed.mutation = MessageMutation::edit(std::move(v3->target), v3->text.value_or(""));
  } else if (v3->op == "delete") {
    parsed.mutation = MessageMutation::remove(std::move(v3->target));
  } else {
    return std::nullopt;
  }
  return parsed;
}

std::optional<ParsedMessageBody> as_v2(std::string_view body) {
  auto v2 = codec::from_json<PlaintextV2>(body);
  if (!v2 || v2->halvo_msg_v != 2) {
    return std::nullopt;
  }
  ParsedMessageBody parsed;
  parsed.text = std::move(v2->text);
  parsed.quote = std::move(v2->quote);
  parsed.attachment = std::move(v2->attachment);
  return parsed;
}

}  // namespace

const codec::RecordTable<QuotedMessageWire>& QuotedMessageWire::codec_table() {
  using R = QuotedMessageWire;
  // Built once, on the first call, and shared afterwards; the language makes that initialisation
  // thread-safe. The field order is the order in which members are written, so rearranging the
  // entries changes the output.
  static const codec::RecordTable<R> table{
      "QuotedMessageWire",
      {codec::field<&R::message_id>("message_id"), codec::field<&R::excerpt>("excerpt"),
       codec::field<&R::author_public_key>("author_public_key")}};
  return table;
}

const codec::RecordTable<AttachmentManifestWire>& AttachmentManifestWire::codec_table() {
  using R = AttachmentManifestWire;
  static const codec::RecordTable<R> table{
      "AttachmentManifestWire",
      {codec::field<&R::transfer_id>("transfer_id"), codec::field<&R::file_name>("file_name"),
       codec::field<&R::mime_type>("mime_type"), codec::field<&R::media_kind>("media_kind"),
       codec::field<&R::size_bytes>("size_bytes"), codec::field<&R::sha256_b64>("sha256_b64"),
       codec::field<&R::file_key_b64>("file_key_b64"), codec::field<&R::chunk_size>("chunk_size"),
       codec::field<&R::chunk_count>("chunk_count")}};
  return table;
}

const codec::RecordTable<PlaintextV2>& PlaintextV2::codec_table() {
  using R = PlaintextV2;
  // The version key has a leading underscore that the C++ member lacks. The members marked kOmit
  // disappear from the output when absent, so a wrapped plain text holds just the version and the
  // text.
  static const codec::RecordTable<R> table{
      "PlaintextV2",
      {codec::field<&R::halvo_msg_v>("_halvo_msg_v"), codec::field<&R::text>("text"),
       codec::field<&R::quote>("quote", codec::kOmit),
       codec::field<&R::attachment>("attachment", codec::kOmit)}};
  return table;
}

const codec::RecordTable<PlaintextV3>& PlaintextV3::codec_table() {
  using R = PlaintextV3;
  static const codec::RecordTable<R> table{
      "PlaintextV3",
      {codec::field<&R::halvo_msg_v>("_halvo_msg_v"), codec::field<&R::op>("op"),
       codec::field<&R::target>("target"), codec::field<&R::text>("text", codec::kOmit)}};
  return table;
}

const codec::RecordTable<PlaintextV4>& PlaintextV4::codec_table() {
  using R = PlaintextV4;
  static const codec::RecordTable<R> table{
      "PlaintextV4",
      {codec::field<&R::halvo_msg_v>("_halvo_msg_v"), codec::field<&R::ctl>("ctl"),
       codec::field<&R::action>("action"), codec::field<&R::target>("target"),
       codec::field<&R::transfer_id>("transfer_id"), codec::field<&R::seq>("seq")}};
  return table;
}

std::string_view attachment_action_text(AttachmentAction action) noexcept {
  // The action must be one of the five enumerators, as the index is not checked. The returned view
  // refers to a string literal and stays valid for the whole run.
  return kActionTexts[static_cast<std::size_t>(action)];
}

// The match is exact and case-sensitive: "pause" is found, "Pause" is not.
std::optional<AttachmentAction> attachment_action_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kActionTexts.size(); ++i) {
    if (kActionTexts[i] == text) {
      return static_cast<AttachmentAction>(i);
    }
  }
  return std::nullopt;
}

std::string build_plaintext_v2(std::string_view text, const std::optional<QuotedMessageWire>& quote,
                               const std::optional<AttachmentManifestWire>& attachment) {
  if (!quote && !attachment) {
    // A text that would read back as anything other than itself (an edit, a deletion, a
    // transfer control, a record with other contents) is wrapped, so that typed text is never
    // taken for a command.
    const ParsedMessageBody as_sent = parse_message_plaintext(text);
    ParsedMessageBody plain;
    plain.text = text;
    // Compares every member, not just the text. Typing
    // {"_halvo_msg_v":3,"op":"delete","target":"x"} parses with a mutation set, so it differs from
    // the plain form and is wrapped; "hello" compares equal and is sent unchanged.
    if (as_sent == plain) {
      return std::string(text);
    }
  }
  PlaintextV2 record;
  record.text = text;
  record.quote = quote;
  record.attachment = attachment;
  return codec::to_json(record);
}

std::string build_plaintext_v3(const MessageMutation& mutation) {
  PlaintextV3 record;
  record.target = mutation.target;
  if (mutation.kind == MessageMutation::Kind::Edit) {
    record.op = "edit";
    // Set even when the new text is empty, so an edit writes its text member. A deletion leaves it
    // unset and the member is omitted.
    record.text = mutation.new_text;
  } else {
    record.op = "delete";
  }
  return codec::to_json(record);
}

std::string build_plaintext_v4(const AttachmentControl& control) {
  // The version number comes from the struct's default of 4; as_control refuses any other, as well
  // as any ctl but "attachment".
  PlaintextV4 record;
  record.ctl = "attachment";
  record.action = attachment_action_text(control.action);
  record.target = control.target;
  record.transfer_id = control.transfer_id;
  record.seq = control.seq;
  return codec::to_json(record);
}

ParsedMessageBody parse_message_plaintext(std::string_view body) {
  // Each reader insists on its own version number, so at most one can accept a body. A record that
  // fails its own reader, such as a version-2 object without text, falls through to the end and is
  // shown as typed.
  if (auto control = as_control(body)) {
    return std::move(*control);
  }
  if (auto mutation = as_mutation(body)) {
    return std::move(*mutation);
  }
  if (auto v2 = as_v2(body)) {
    return std::move(*v2);
  }
  ParsedMessageBody plain;
  // The body is kept byte for byte, with no trimming; build_plaintext_v2 relies on this when it
  // compares a parsed text with the original.
  plain.text = body;
  return plain;
}

Result<void> validate_quoted_message(const QuotedMessageWire& quote) {
  // The message id needs 1 to 128 characters, while the excerpt and author key may be empty. As
  // characters are counted, an excerpt of 280 Cyrillic letters passes although it takes 560 bytes.
  const std::size_t id_chars = char_count(quote.message_id);
  if (id_chars < 1 || id_chars > 128 || char_count(quote.author_public_key) > 128 ||
      char_count(quote.excerpt) > 280) {
    return fail(AppErrorKind::MessageDeliveryFailed);
  }
  return {};
}

Result<void> validate_attachment_manifest(const AttachmentManifestWire& m) {
  // The order of the tests matters: chunk_size is known to be at least 1 before it divides, and
  // the size bounds keep the sum from overflowing. The count must be the size divided by the chunk
  // size, rounded up: 600000 bytes in chunks of 262144 need 3. An empty file still counts as 1
  // chunk.
  const bool ok =
      valid_transfer_id(m.transfer_id) && char_count(m.file_name) <= 255 &&
      !only_white_space(m.file_name) && valid_mime_type(m.mime_type) &&
      char_count(m.media_kind) <= 32 && m.size_bytes >= 0 && m.size_bytes <= kMaxAttachmentSize &&
      m.chunk_size >= 1 && m.chunk_size <= kMaxChunkSize && m.chunk_count <= kMaxChunkCount &&
      m.chunk_count == std::max<std::int64_t>(1, (m.size_bytes + m.chunk_size - 1) / m.chunk_size);
  if (!ok) {
    return fail(AppErrorKind::MessageDeliveryFailed);
  }
  // Decoding comes after the cheaper tests, so a manifest that also breaks a limit reports
  // MessageDeliveryFailed. The key is checked before the digest.
  HALVO_TRY(decodes_to_32(m.file_key_b64));
  HALVO_TRY(decodes_to_32(m.sha256_b64));
  return {};
}

Result<MessageEnvelope> seal_message_envelope_for_contact(
    std::string message_id, core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity,
    std::string_view chat_id, std::string_view sender_public_key,
    std::optional<std::string_view> recipient_public_key, std::string_view text,
    std::string_view envelope_type, const std::optional<QuotedMessageWire>& quote) {
  // The caller chooses the message id here, unlike in the other sealing functions below, which
  // take none. No attachment can be passed, so the body is either the plain text or a version-2
  // record.
  return seal_message_envelope_as(std::move(message_id), symmetric_key, identity, chat_id,
                                  sender_public_key, recipient_public_key,
                                  build_plaintext_v2(text, quote, std::nullopt), envelope_type);
}

Result<MessageEnvelope> seal_text_message(core::ByteView symmetric_key,
                                          const crypto::Ed25519KeyPair& identity,
                                          std::string_view chat_id,
                                          std::string_view sender_public_key,
                                          std::optional<std::string_view> recipient_public_key,
                                          std::string_view text, std::string_view envelope_type,
                                          const std::optional<QuotedMessageWire>& quote,
                                          const std::optional<AttachmentManifestWire>& attachment) {
  return seal_message_envelope(symmetric_key, identity, chat_id, sender_public_key,
                               recipient_public_key, build_plaintext_v2(text, quote, attachment),
                               envelope_type);
}

Result<MessageEnvelope> seal_message_mutation(
    core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity, std::string_view chat_id,
    std::string_view sender_public_key, std::optional<std::string_view> recipient_public_key,
    const MessageMutation& mutation, std::string_view envelope_type) {
  // The body is a version-3 record for edits and deletions alike; the envelope type is the
  // caller's choice.
  return seal_message_envelope(symmetric_key, identity, chat_id, sender_public_key,
                               recipient_public_key, build_plaintext_v3(mutation), envelope_type);
}

Result<MessageEnvelope> seal_attachment_control_message(
    core::ByteView symmetric_key, const crypto::Ed25519KeyPair& identity, std::string_view chat_id,
    std::string_view sender_public_key, std::optional<std::string_view> recipient_public_key,
    const AttachmentControl& control) {
  // The envelope type is fixed here instead of being a parameter, so control notes travel under
  // the same type as direct messages.
  return seal_message_envelope(symmetric_key, identity, chat_id, sender_public_key,
                               recipient_public_key, build_plaintext_v4(control),
                               kDirectMessageEnvelopeType);
}

}  // namespace halvo::records
