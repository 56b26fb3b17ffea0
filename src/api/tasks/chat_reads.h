// The asynchronous commands that read or remove chats, contacts and messages. Each runs on the
// blocking pool with its own store connection; none of them marks anything read, raises an event
// or wakes the outbox.
#pragma once

#include <cstdint>
#include <memory>

#include "api/context.h"
#include "api/views/message_rows.h"
#include "shell/shell.h"

namespace halvo::api {

// A page holds 1 to 200 messages whatever the caller asks.
inline constexpr std::int64_t kMaxPageMessages = 200;

void list_chats(CommandContext& context, const shell::InvokeRequest& request,
                shell::Responder& responder);
void list_contacts(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder);
// get_chat_messages gives the chat's newest `limit` messages, oldest first: kDefaultChatMessages
// when the caller names no limit, never more than kMaxChatMessages, at least one. A chat's whole
// history in one answer would have no bound.
inline constexpr std::int64_t kDefaultChatMessages = 1000;
inline constexpr std::int64_t kMaxChatMessages = 5000;

void get_chat_messages(CommandContext& context, const shell::InvokeRequest& request,
                       shell::Responder& responder);
// `beforeCreatedAt` is the display time of the oldest message already shown. With
// `beforeMessageId`, that message's id, the page holds the messages strictly before
// (display time, message id), so messages sharing the cursor's display time are never skipped;
// without it, messages at exactly that time are left out.
void get_chat_messages_page(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder);
// The row texts the page reads keep under the current session and profile file
// (api/views/message_rows.h); a fresh, unkept set when there is no key to keep them under (the
// profile locked, its file not open in this process).
[[nodiscard]] std::shared_ptr<MessageRowTexts> page_row_texts(const CommandContext& context);
void get_chat_messages_delta(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
void get_chat_message_states(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
void delete_chat(CommandContext& context, const shell::InvokeRequest& request,
                 shell::Responder& responder);
void clear_chat_history(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder);

}  // namespace halvo::api
