// The read side of `messages`: one message by its message id, a chat's whole history, pages by
// a (display time, message id) cursor, the messages that arrived after a point, and the states
// of a chat's messages without text.
//
// Every list comes back oldest first, ordered by display time and then message id. Reads that
// return text decrypt each body and quote excerpt with the storage key; one that does not open
// fails the whole read with MessageDecryptionFailed (no partial list). Nothing is written.
// Database failures are Internal with SQLite's text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/bytes.h"
#include "storage/attachments.h"
#include "storage/db.h"
#include "storage/outbox_state.h"

namespace halvo::storage {

struct QuoteView {
  std::string message_id;
  std::string excerpt;
  std::string author_public_key;

  friend bool operator==(const QuoteView&, const QuoteView&) = default;
};

struct MessageView {
  std::string local_id;
  std::string message_id;
  std::string chat_id;
  std::string sender_public_key;
  std::optional<std::string> recipient_public_key;
  std::string direction;
  std::string text;  // empty for a deleted message
  std::string status;
  std::string protocol_version;
  std::int64_t envelope_version = 0;
  std::string crypto_suite_version;
  std::string created_at;
  std::optional<std::string> sent_at;
  std::optional<std::string> delivered_at;
  std::optional<std::string> received_at;
  std::string display_at;                              // created_at when none is stored
  std::optional<OutboxStateView> delivery_diagnostic;  // list reads only
  std::optional<QuoteView> quote;
  std::optional<std::string> edited_at;
  std::optional<std::string> deleted_at;
  std::optional<MessageAttachmentView> attachment;

  friend bool operator==(const MessageView&, const MessageView&) = default;
};

struct ChatMessageState {
  std::string message_id;
  std::string status;
  std::string created_at;
  std::string direction;
  std::optional<OutboxStateView> delivery_diagnostic;

  friend bool operator==(const ChatMessageState&, const ChatMessageState&) = default;
};

// Where the previous page began: its oldest message's display time and, when known, its message
// id. With the id, the next page holds the messages strictly before (display_at, message_id) in
// the list order, so messages sharing the cursor's display time are never skipped; with the
// display time alone, messages at exactly that time are excluded.
struct MessagePageCursor {
  std::string display_at;
  std::optional<std::string> message_id;
};

// Internal "Query returned no rows" when no message has the id.
[[nodiscard]] core::Result<MessageView> get_message_view(Storage& storage,
                                                         core::ByteView storage_key,
                                                         std::string_view message_id);

[[nodiscard]] core::Result<std::vector<MessageView>> list_chat_messages(Storage& storage,
                                                                        core::ByteView storage_key,
                                                                        std::string_view chat_id);

// The newest `limit` messages before the cursor (limit 0: none; negative: no limit).
[[nodiscard]] core::Result<std::vector<MessageView>> chat_messages_page_before(
    Storage& storage, core::ByteView storage_key, std::string_view chat_id,
    const MessagePageCursor& before, std::int64_t limit);
// The cursor as a display time alone.
[[nodiscard]] core::Result<std::vector<MessageView>> chat_messages_page_before(
    Storage& storage, core::ByteView storage_key, std::string_view chat_id, std::string_view before,
    std::int64_t limit);

// The newest `limit` messages of the chat (limit 0: none; negative: the whole chat).
[[nodiscard]] core::Result<std::vector<MessageView>> chat_messages_page_latest(
    Storage& storage, core::ByteView storage_key, std::string_view chat_id, std::int64_t limit);

// A page read row by row, for a caller that keeps what it made of a row: `visit` is given the
// rows newest first (the reverse of the order the page reads above hand back), each as the
// stored bytes of every cell its view is made of (equal bytes stand for an equal view under the
// same key; api/views/message_rows.h) and its decoder, which must be called, if at all, before
// `visit` returns. Without a cursor, the newest `limit` messages; a decode or visit failure
// fails the read.
using MessageRowDecode = std::function<core::Result<MessageView>()>;
using MessageRowVisit =
    std::function<core::Result<void>(std::string_view stored, const MessageRowDecode& decode)>;
[[nodiscard]] core::Result<void> visit_chat_messages_page(
    Storage& storage, core::ByteView storage_key, std::string_view chat_id,
    const std::optional<MessagePageCursor>& before, std::int64_t limit,
    const MessageRowVisit& visit);

// Messages whose arrival time (received_at, else created_at) is after `after` (as text).
[[nodiscard]] core::Result<std::vector<MessageView>> chat_messages_delta(Storage& storage,
                                                                         core::ByteView storage_key,
                                                                         std::string_view chat_id,
                                                                         std::string_view after);

[[nodiscard]] core::Result<std::vector<ChatMessageState>> chat_message_states(
    Storage& storage, std::string_view chat_id);

}  // namespace halvo::storage
