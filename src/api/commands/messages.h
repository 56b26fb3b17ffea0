// The bodies of the commands that create or change one text message: send, edit, delete and
// retry. Each stores the change first and then wakes the outbox worker for the chat; none of
// them talks to a peer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/context.h"
#include "core/app_error.h"
#include "records/message_body.h"
#include "shell/shell.h"
#include "storage/db.h"
#include "storage/identity.h"
#include "storage/message_reads.h"

namespace halvo::api {

// The longest quote excerpt, in Unicode scalar values.
inline constexpr std::size_t kQuoteExcerptMaxChars = 280;
// The largest sealed envelope a message may have. The peer reads a direct message of at most
// 1 MiB; the rest of that request (sender addresses, device descriptor) needs far less than the
// 64 KiB left here. A larger message could never be delivered, so it is refused before it is
// stored rather than left pending for good.
inline constexpr std::size_t kMaxMessageEnvelopeBytes = 1048576 - 65536;
inline constexpr std::string_view kDirectMessageEnvelopeType = "direct_message_envelope";

// The first `max_chars` Unicode scalar values of a UTF-8 text (the whole text when shorter).
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) noexcept;

// The quote of a message of the same chat; ChatNotFound when it cannot be loaded or lies in
// another chat.
[[nodiscard]] core::Result<storage::QuoteView> build_message_quote(storage::Storage& db,
                                                                   core::ByteView storage_key,
                                                                   std::string_view chat_id,
                                                                   std::string_view quoted_id);

// Queued (an outbox row was written), or skipped with its reason ("self_chat_no_peer",
// "non_direct_chat", "direct_chat_no_recipient").
struct MutationQueued {};
struct MutationSkipped {
  std::string_view reason;
};
using MutationDispatch = std::variant<MutationQueued, MutationSkipped>;

[[nodiscard]] core::Result<MutationDispatch> dispatch_message_mutation(
    storage::Storage& db, const storage::UnlockedSession& session, std::string_view chat_id,
    const records::MessageMutation& mutation);

void send_message(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);
void edit_message(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);
void delete_message(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder);
void retry_message(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder);

}  // namespace halvo::api
