/*
 * Turns storage records of chats and messages into JSON on the caller's writer. Each view function
 * writes one complete value, so a nested record is written by putting down its key and then
 * calling that record's own writer. The list functions wrap the single-record ones in an array.
 * The small helpers at the top write a key and its value together, chosen by the field's type,
 * which decides whether an absent value can come out as null. No state is kept between calls; the
 * position in the output lives in the writer alone.
 */
#include "api/views/message_views.h"

#include "codec/json_members.h"

namespace halvo::api {

namespace {

void member(codec::JsonWriter& writer, std::string_view key, const std::string& text) {
  codec::text_member(writer, key, text);
}

// The overload for optional text keeps the key in the object and writes null when the value is
// absent. Which overload runs depends on the record's field type, so making a storage field
// optional changes the JSON it gives without an edit here.
void member(codec::JsonWriter& writer, std::string_view key,
            const std::optional<std::string>& text) {
  codec::text_or_null_member(writer, key, text);
}

void member(codec::JsonWriter& writer, std::string_view key, std::int64_t value) {
  writer.key(key);
  writer.write_int(value);
}

// Has a name of its own because a bool handed to `member` would convert to the std::int64_t
// overload and be written as a number: 1 instead of true.
void member_bool(codec::JsonWriter& writer, std::string_view key, bool value) {
  writer.key(key);
  writer.write_bool(value);
}

}  // namespace

// Members are never left out here: absent optional texts come out as null, so a reader finds the
// same keys in each chat.
void write_chat_view(codec::JsonWriter& writer, const storage::ChatSummary& chat) {
  writer.begin_object();
  member(writer, "id", chat.id);
  member(writer, "chat_type", chat.chat_type);
  member(writer, "title", chat.title);
  member(writer, "group_id", chat.group_id);
  writer.key("member_contact_ids");
  // The array is written even for a chat without member ids, which then gives [] and not null.
  writer.begin_array();
  for (const auto& id : chat.member_contact_ids) {
    writer.write_string(id);
  }
  writer.end_array();
  member(writer, "created_at", chat.created_at);
  member(writer, "updated_at", chat.updated_at);
  member(writer, "unread_count", chat.unread_count);
  member(writer, "failed_count", chat.failed_count);
  member(writer, "last_message_text", chat.last_message_text);
  member(writer, "last_message_at", chat.last_message_at);
  member(writer, "last_message_direction", chat.last_message_direction);
  member(writer, "last_message_status", chat.last_message_status);
  member_bool(writer, "is_self_chat", chat.is_self_chat);
  member(writer, "pinned_at", chat.pinned_at);
  member(writer, "peer_display_name", chat.peer_display_name);
  member(writer, "peer_trust_status", chat.peer_trust_status);
  member_bool(writer, "peer_has_avatar", chat.peer_has_avatar);
  writer.end_object();
}

// Writes a whole object without a key. The message view and the message state view both put the
// key `delivery_diagnostic` before the call.
void write_outbox_state_view(codec::JsonWriter& writer, const storage::OutboxStateView& state) {
  writer.begin_object();
  member(writer, "state", state.state);
  member(writer, "retry_count", state.retry_count);
  member(writer, "next_retry_at", state.next_retry_at);
  member(writer, "pending_recipient_count", state.pending_recipient_count);
  writer.end_object();
}

void write_quote_view(codec::JsonWriter& writer, const storage::QuoteView& quote) {
  writer.begin_object();
  member(writer, "message_id", quote.message_id);
  member(writer, "excerpt", quote.excerpt);
  member(writer, "author_public_key", quote.author_public_key);
  writer.end_object();
}

// Unlike the message around it, an attachment has a fixed set of keys, whatever its status is.
void write_attachment_view(codec::JsonWriter& writer,
                           const storage::MessageAttachmentView& attachment) {
  writer.begin_object();
  member(writer, "id", attachment.id);
  member(writer, "transfer_id", attachment.transfer_id);
  member(writer, "file_name", attachment.file_name);
  member(writer, "mime_type", attachment.mime_type);
  member(writer, "media_kind", attachment.media_kind);
  member(writer, "size_bytes", attachment.size_bytes);
  member(writer, "sha256_b64", attachment.sha256_b64);
  member(writer, "status", attachment.status);
  member(writer, "bytes_transferred", attachment.bytes_transferred);
  member(writer, "total_bytes", attachment.total_bytes);
  member(writer, "sent_bytes", attachment.sent_bytes);
  member(writer, "receiver_decision", attachment.receiver_decision);
  member(writer, "terminal_reason", attachment.terminal_reason);
  member_bool(writer, "sender_paused", attachment.sender_paused);
  member_bool(writer, "receiver_paused", attachment.receiver_paused);
  writer.key("peer_transfer_control");
  // Three answers are possible: true, false, and null when no value is held. Null must stay apart
  // from false, so the optional is tested before its value is read.
  if (attachment.peer_transfer_control) {
    writer.write_bool(*attachment.peer_transfer_control);
  } else {
    writer.write_null();
  }
  writer.end_object();
}

// Reads nothing but `message`: no clock, no setting, no other record. Texts kept under a row's
// stored bytes, as MessageRowTexts keeps them, rely on this; a member taken from elsewhere could
// change while the row's bytes stay the same, and the kept text would then be out of date.
void write_message_view(codec::JsonWriter& writer, const storage::MessageView& message) {
  writer.begin_object();
  member(writer, "local_id", message.local_id);
  member(writer, "message_id", message.message_id);
  member(writer, "chat_id", message.chat_id);
  member(writer, "sender_public_key", message.sender_public_key);
  member(writer, "recipient_public_key", message.recipient_public_key);
  member(writer, "direction", message.direction);
  member(writer, "text", message.text);
  member(writer, "status", message.status);
  member(writer, "protocol_version", message.protocol_version);
  member(writer, "envelope_version", message.envelope_version);
  member(writer, "crypto_suite_version", message.crypto_suite_version);
  member(writer, "created_at", message.created_at);
  member(writer, "sent_at", message.sent_at);
  member(writer, "delivered_at", message.delivered_at);
  member(writer, "received_at", message.received_at);
  member(writer, "display_at", message.display_at);
  // From here on an absent member loses its key as well. The key is written inside the condition,
  // since a key without a value after it would break the object.
  if (message.delivery_diagnostic) {
    writer.key("delivery_diagnostic");
    write_outbox_state_view(writer, *message.delivery_diagnostic);
  }
  if (message.quote) {
    writer.key("quote");
    write_quote_view(writer, *message.quote);
  }
  // The value is unwrapped first so that the plain overload runs; the condition has already ruled
  // out null.
  if (message.edited_at) {
    member(writer, "edited_at", *message.edited_at);
  }
  if (message.deleted_at) {
    member(writer, "deleted_at", *message.deleted_at);
  }
  if (message.attachment) {
    writer.key("attachment");
    write_attachment_view(writer, *message.attachment);
  }
  writer.end_object();
}

// A short form of the message for its changing parts. The diagnostic uses the same key and the
// same writer as in the full view, so both can be read alike.
void write_message_state_view(codec::JsonWriter& writer, const storage::ChatMessageState& state) {
  writer.begin_object();
  member(writer, "message_id", state.message_id);
  member(writer, "status", state.status);
  member(writer, "created_at", state.created_at);
  member(writer, "direction", state.direction);
  if (state.delivery_diagnostic) {
    writer.key("delivery_diagnostic");
    write_outbox_state_view(writer, *state.delivery_diagnostic);
  }
  writer.end_object();
}

// No chats give an empty array, not null.
void write_chat_views(codec::JsonWriter& writer, std::span<const storage::ChatSummary> chats) {
  writer.begin_array();
  for (const auto& chat : chats) {
    write_chat_view(writer, chat);
  }
  writer.end_array();
}

// Writes the messages in the order of the span; sorting and paging belong to the caller.
void write_message_views(codec::JsonWriter& writer,
                         std::span<const storage::MessageView> messages) {
  writer.begin_array();
  for (const auto& message : messages) {
    write_message_view(writer, message);
  }
  writer.end_array();
}

}  // namespace halvo::api
