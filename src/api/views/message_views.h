// The JSON forms of the chat list, the message timeline and their nested records: compact
// objects, members in their fixed order, snake_case names; an absent optional member is null
// except the members of a message (and of a message state) that are left out when absent.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "codec/json_writer.h"
#include "storage/chats.h"
#include "storage/message_reads.h"
#include "storage/outbox_state.h"

namespace halvo::api {

void write_chat_view(codec::JsonWriter& writer, const storage::ChatSummary& chat);
void write_outbox_state_view(codec::JsonWriter& writer, const storage::OutboxStateView& state);
void write_quote_view(codec::JsonWriter& writer, const storage::QuoteView& quote);
void write_attachment_view(codec::JsonWriter& writer,
                           const storage::MessageAttachmentView& attachment);
void write_message_view(codec::JsonWriter& writer, const storage::MessageView& message);
// `delivery_diagnostic` is left out when the message has no open outbox state.
void write_message_state_view(codec::JsonWriter& writer, const storage::ChatMessageState& state);

void write_chat_views(codec::JsonWriter& writer, std::span<const storage::ChatSummary> chats);
void write_message_views(codec::JsonWriter& writer, std::span<const storage::MessageView> messages);

}  // namespace halvo::api
