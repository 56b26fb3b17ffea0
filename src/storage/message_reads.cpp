/*
 * Reads stored messages from SQLite and turns rows into views, decrypting text and quotes on the
 * way. The statements are assembled from macros, and the decoders read columns by fixed position,
 * so the two must change together. Lists come in two forms, and a check of the outbox picks the
 * cheaper one when no delivery is waiting. Pages are read newest first so that LIMIT keeps the
 * newest rows; read_page then reverses them, while visit_chat_messages_page passes them on as they
 * come.
 */
#include "storage/message_reads.h"

#include <algorithm>
#include <string>

#include "crypto/storage_crypto.h"
#include "storage/attachments_internal.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

// These are columns 0 to 19, in the order decode_message reads them. A column added or moved here
// shifts the delivery, display and attachment positions, which are written as plain numbers in
// decode_list_row and get_message_view.
#define MESSAGE_COLUMNS                                                                        \
  "messages.id, messages.message_id, messages.chat_id, messages.sender_public_key, "           \
  "messages.recipient_public_key, messages.direction, messages.encrypted_body, "               \
  "messages.status, messages.protocol_version, messages.envelope_version, "                    \
  "messages.crypto_suite_version, messages.created_at, messages.sent_at, "                     \
  "messages.delivered_at, messages.received_at, messages.quoted_message_id, "                  \
  "messages.quoted_excerpt_encrypted, messages.quoted_author_public_key, messages.edited_at, " \
  "messages.deleted_at"

// A pending outbox row of the row's message (by idx_outbox_message_id; the unary plus keeps
// SQLite from turning the status test into an IN list, which builds a temporary table).
#define PENDING_OF(aggregate)                                                                 \
  "(SELECT " aggregate                                                                        \
  " FROM outbox AS pending WHERE pending.message_id = "                                       \
  "messages.message_id AND (+pending.status = 'pending' OR +pending.status = 'mailbox_wait' " \
  "OR +pending.status = 'deferred'))"
// The delivery diagnostic columns of the row: the highest retry count, the earliest retry time,
// the number of pending rows (NULL for none) and of deferred ones.
#define PENDING_DELIVERY_COLUMNS         \
  PENDING_OF("MAX(pending.retry_count)") \
  ", " PENDING_OF("MIN(pending.next_retry_at)") ", " PENDING_OF("NULLIF(COUNT(*), 0)") \
  ", " PENDING_OF("SUM(CASE WHEN pending.status = 'deferred' THEN 1 ELSE 0 END)")
// The same columns when the outbox holds no pending row at all.
#define NO_DELIVERY_COLUMNS "NULL, NULL, NULL, NULL"

// The list columns over the messages table with each row's attachment (message_id is unique
// among attachment rows, so the join adds no rows).
#define LIST_SELECT(delivery) \
  "SELECT " MESSAGE_COLUMNS ", " delivery                                            \
  ", messages.display_at AS display_at, " HALVO_ATTACHMENT_VIEW_COLUMNS(             \
      "att") " FROM messages LEFT JOIN message_attachments AS att ON att.message_id = " \
             "messages.message_id "

// The message id breaks ties between equal display times, so the order is total and repeated reads
// agree.
#define ASCENDING " ORDER BY messages.display_at ASC, messages.message_id ASC"
// Exactly the reverse of ASCENDING in both keys, so turning a page around gives the order of the
// full list.
#define NEWEST_FIRST " ORDER BY messages.display_at DESC, messages.message_id DESC"

// A list statement in its two forms: with the delivery columns read per row, and with them
// NULL for when no outbox row is pending (the common case, which then reads no outbox row).
struct ListSql {
  // Both forms must give the same number of columns, since one decoder reads either: four delivery
  // columns here, four NULLs in the other.
  std::string_view with_delivery;
  std::string_view without_delivery;
};
// The same tail is pasted into both forms, and the delivery columns hold no placeholders, so one
// parameter list fits either.
#define LIST_SQL(rest)                                                                \
  ListSql {                                                                           \
    LIST_SELECT(PENDING_DELIVERY_COLUMNS) rest, LIST_SELECT(NO_DELIVERY_COLUMNS) rest \
  }
// A page: the newest rows of the filter, read newest first along idx_messages_chat_display_at
// (no sort) and handed back oldest first by read_page.
#define PAGE(filter, limit) LIST_SQL("WHERE " filter NEWEST_FIRST " LIMIT " limit)

// Has no delivery columns and no join, so the display time is column 20 here, not 24 as in the
// lists.
constexpr std::string_view kSingle =
    "SELECT " MESSAGE_COLUMNS ", messages.display_at FROM messages WHERE message_id = ?1 LIMIT 1";
constexpr ListSql kList = LIST_SQL("WHERE messages.chat_id = ?1" ASCENDING);
// A row counts by its received time, or by its created time when it has none. The comparison is on
// text and strict: for ?2 = "2024-01-01T10:00:00Z" a row at 10:00:00 is left out and one at
// 10:00:01 is returned. An edit or a new status alone does not bring a row back, as neither is
// tested.
constexpr ListSql kDelta = LIST_SQL(
    "WHERE messages.chat_id = ?1 AND COALESCE(messages.received_at, messages.created_at) > "
    "?2" ASCENDING);
// Strictly earlier rows only: other messages with the same display time as the boundary are not
// returned. The cursor form below exists for that case.
constexpr ListSql kPageBeforeTime =
    PAGE("messages.chat_id = ?1 AND messages.display_at < ?2", "?3");
// Continues inside a group of equal times. With messages a, b and c all at time T, the cursor (T,
// b) returns a and then what is older than T. The id is ?4, bound after the limit ?3.
constexpr ListSql kPageBeforeCursor = PAGE(
    "messages.chat_id = ?1 AND (messages.display_at < ?2 OR (messages.display_at = ?2 AND "
    "messages.message_id < ?4))",
    "?3");
constexpr ListSql kPageLatest = PAGE("messages.chat_id = ?1", "?2");
// Selects no sealed column, so reading states needs no storage key. The delivery columns start at
// 4 here.
constexpr std::string_view kStates =
    "SELECT messages.message_id, messages.status, messages.created_at, "
    "messages.direction, " PENDING_DELIVERY_COLUMNS
    " FROM messages WHERE messages.chat_id = ?1" ASCENDING;

// Whether any outbox row is pending: three seeks of idx_outbox_status, no temporary table.
core::Result<bool> any_pending_outbox(Storage& storage) {
  // The answer covers the whole outbox, so one waiting delivery in another chat also selects the
  // fuller form. The three statuses must match those in PENDING_OF: one listed only there would
  // leave its messages without a delivery state whenever nothing else is waiting.
  return detail::query_has_row(
      storage,
      "SELECT 1 WHERE EXISTS (SELECT 1 FROM outbox WHERE status = 'pending') OR EXISTS (SELECT "
      "1 FROM outbox WHERE status = 'mailbox_wait') OR EXISTS (SELECT 1 FROM outbox WHERE "
      "status = 'deferred')",
      {});
}

// Reads four neighbouring columns from `first` on. Two waiting rows with 1 and 3 retries, one of
// them deferred, arrive as 3, the earliest retry time, 2 and 1. With no waiting row all four are
// NULL, since MAX, MIN and SUM over nothing are NULL and NULLIF turns the count 0 into NULL; this
// equals what the form without delivery gives.
core::Result<std::optional<OutboxStateView>> diagnostic_at(const Statement& row, int first) {
  HALVO_TRY_ASSIGN(auto retry, row.column_optional_int(first));
  HALVO_TRY_ASSIGN(auto next, row.column_optional_text(first + 1));
  HALVO_TRY_ASSIGN(auto pending, row.column_optional_int(first + 2));
  HALVO_TRY_ASSIGN(auto deferred, row.column_optional_int(first + 3));
  return outbox_state_view(retry, std::move(next), pending, deferred);
}

// Decodes columns 0-19 and the display time (column `display_column`), then the quote, the
// text and the attachment.
// `attachment_column` is the first joined attachment column, or -1 to read the attachment by
// its own query.
core::Result<MessageView> decode_message(Storage& storage, core::ByteView key, const Statement& row,
                                         int display_column, int attachment_column) {
  MessageView view;
  HALVO_TRY_ASSIGN(auto local_id, row.column_text(0));
  HALVO_TRY_ASSIGN(auto message_id, row.column_text(1));
  HALVO_TRY_ASSIGN(auto chat_id, row.column_text(2));
  HALVO_TRY_ASSIGN(auto sender, row.column_text(3));
  HALVO_TRY_ASSIGN(auto recipient, row.column_optional_text(4));
  HALVO_TRY_ASSIGN(auto direction, row.column_text(5));
  // This view and the quoted excerpt's point into SQLite's memory for the current row. They hold
  // only until the statement is stepped or reset, so both must be decrypted before this function
  // returns.
  HALVO_TRY_ASSIGN(const std::string_view body, row.column_text_view(6));  // decrypted below
  HALVO_TRY_ASSIGN(auto status, row.column_text(7));
  HALVO_TRY_ASSIGN(auto protocol, row.column_text(8));
  HALVO_TRY_ASSIGN(auto envelope_version, row.column_int(9));
  HALVO_TRY_ASSIGN(auto suite, row.column_text(10));
  HALVO_TRY_ASSIGN(auto created_at, row.column_text(11));
  HALVO_TRY_ASSIGN(auto sent_at, row.column_optional_text(12));
  HALVO_TRY_ASSIGN(auto delivered_at, row.column_optional_text(13));
  HALVO_TRY_ASSIGN(auto received_at, row.column_optional_text(14));
  HALVO_TRY_ASSIGN(auto quoted_id, row.column_optional_text(15));
  HALVO_TRY_ASSIGN(const auto quoted_excerpt, row.column_optional_text_view(16));
  HALVO_TRY_ASSIGN(auto quoted_author, row.column_optional_text(17));
  HALVO_TRY_ASSIGN(auto edited_at, row.column_optional_text(18));
  HALVO_TRY_ASSIGN(auto deleted_at, row.column_optional_text(19));
  HALVO_TRY_ASSIGN(auto display_at, row.column_optional_text(display_column));
  // A quote with any of its three columns NULL is left out without an error. A deletion sets all
  // three to NULL, so the quote goes with the text.
  if (quoted_id && quoted_excerpt && quoted_author) {
    HALVO_TRY_ASSIGN(auto excerpt, crypto::decrypt_field(key, *quoted_excerpt));
    view.quote = QuoteView{std::move(*quoted_id), std::move(excerpt), std::move(*quoted_author)};
  }
  // The body of a deleted message is not decrypted and its text stays empty. For other messages a
  // failed decryption fails the whole row; it is not shown as an empty text.
  if (!deleted_at) {
    HALVO_TRY_ASSIGN(auto text, crypto::decrypt_field(key, body));
    view.text = std::move(text);
  }
  // The joined columns spare a list one extra query per message. The other branch needs
  // message_id, so it has to run before the moves below.
  if (attachment_column >= 0) {
    HALVO_TRY_ASSIGN(auto attachment, detail::decode_attachment_view(row, attachment_column, key));
    view.attachment = std::move(attachment);
  } else {
    HALVO_TRY_ASSIGN(auto attachment, list_message_attachments(storage, key, message_id));
    view.attachment = std::move(attachment);
  }
  // Rows without a display time fall back to the created time. That copies created_at, so this
  // line must stay above the one that moves it away.
  view.display_at = display_at ? std::move(*display_at) : created_at;
  view.local_id = std::move(local_id);
  view.message_id = std::move(message_id);
  view.chat_id = std::move(chat_id);
  view.sender_public_key = std::move(sender);
  view.recipient_public_key = std::move(recipient);
  view.direction = std::move(direction);
  view.status = std::move(status);
  view.protocol_version = std::move(protocol);
  view.envelope_version = envelope_version;
  view.crypto_suite_version = std::move(suite);
  view.created_at = std::move(created_at);
  view.sent_at = std::move(sent_at);
  view.delivered_at = std::move(delivered_at);
  view.received_at = std::move(received_at);
  view.edited_at = std::move(edited_at);
  view.deleted_at = std::move(deleted_at);
  return view;
}

// A row of a list statement: the message, its delivery columns and its attachment columns.
core::Result<MessageView> decode_list_row(Storage& storage, core::ByteView key,
                                          const Statement& row) {
  // Positions in a list row: 0 to 19 the message, 20 to 23 the delivery columns, 24 the display
  // time, and the attachment from 25 on.
  HALVO_TRY_ASSIGN(auto view, decode_message(storage, key, row, 24, 25));
  HALVO_TRY_ASSIGN(auto diagnostic, diagnostic_at(row, 20));
  view.delivery_diagnostic = std::move(diagnostic);
  return view;
}

// A list statement prepared and bound, in the form that reads the delivery columns only while
// some outbox row is pending.
core::Result<Statement> prepare_list(Storage& storage, const ListSql& sql,
                                     std::initializer_list<SqlParam> params) {
  HALVO_TRY_ASSIGN(const bool pending, any_pending_outbox(storage));
  return detail::prepare_bound(storage, pending ? sql.with_delivery : sql.without_delivery, params);
}

// A list read; each row carries its attachment columns. `expected_rows` sizes the result up
// front (a page's limit), so that the views are not moved as it grows.
core::Result<std::vector<MessageView>> read_list(Storage& storage, core::ByteView key,
                                                 const ListSql& sql,
                                                 std::initializer_list<SqlParam> params,
                                                 std::size_t expected_rows = 0) {
  HALVO_TRY_ASSIGN(auto statement, prepare_list(storage, sql, params));
  return detail::collect_rows(
      statement, [&](const Statement& row) { return decode_list_row(storage, key, row); },
      expected_rows);
}

// A page read newest first, handed back oldest first.
core::Result<std::vector<MessageView>> read_page(Storage& storage, core::ByteView key,
                                                 const ListSql& sql,
                                                 std::initializer_list<SqlParam> params,
                                                 std::int64_t limit) {
  // A reserve for at most a few hundred views; a larger limit grows the vector as it fills.
  constexpr std::int64_t kMaxReserve = 256;
  // The clamp affects only the reserved space: a limit of 50 reserves 50, 1000 reserves 256 and -1
  // reserves nothing. The statement still gets the limit as passed, and SQLite takes a negative
  // LIMIT as no limit.
  HALVO_TRY_ASSIGN(
      auto rows,
      read_list(storage, key, sql, params,
                static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, kMaxReserve))));
  std::reverse(rows.begin(), rows.end());
  return rows;
}

}  // namespace

core::Result<MessageView> get_message_view(Storage& storage, core::ByteView storage_key,
                                           std::string_view message_id) {
  HALVO_TRY_ASSIGN(auto statement, detail::prepare_bound(storage, kSingle, {message_id}));
  // Resets the statement on each way out, a failed decode included. A SELECT left standing on a
  // row would keep its read open.
  const detail::ResetOnExit reset(statement);
  HALVO_TRY_ASSIGN(auto has_row, statement.step());
  // An unknown id is an internal error here, not an empty result, so callers must expect failure
  // for a message that is gone.
  if (!has_row) {
    return core::fail(core::AppError::internal(std::string(kNoRowsText)));
  }
  // The -1 makes the attachment come from its own query. No delivery columns are read, so
  // delivery_diagnostic stays unset in this view even while the message is waiting in the outbox.
  return decode_message(storage, storage_key, statement, 20, -1);
}

core::Result<std::vector<MessageView>> list_chat_messages(Storage& storage,
                                                          core::ByteView storage_key,
                                                          std::string_view chat_id) {
  return read_list(storage, storage_key, kList, {chat_id});
}

core::Result<std::vector<MessageView>> chat_messages_page_before(Storage& storage,
                                                                 core::ByteView storage_key,
                                                                 std::string_view chat_id,
                                                                 const MessagePageCursor& before,
                                                                 std::int64_t limit) {
  if (before.message_id) {
    // The order follows the placeholders: the limit third and the id last.
    return read_page(storage, storage_key, kPageBeforeCursor,
                     {chat_id, before.display_at, limit, *before.message_id}, limit);
  }
  return read_page(storage, storage_key, kPageBeforeTime, {chat_id, before.display_at, limit},
                   limit);
}

core::Result<std::vector<MessageView>> chat_messages_page_before(Storage& storage,
                                                                 core::ByteView storage_key,
                                                                 std::string_view chat_id,
                                                                 std::string_view before,
                                                                 std::int64_t limit) {
  // Without a message id this takes the time-only statement, so messages that share the boundary's
  // display time are skipped.
  return chat_messages_page_before(storage, storage_key, chat_id,
                                   MessagePageCursor{std::string(before), std::nullopt}, limit);
}

core::Result<std::vector<MessageView>> chat_messages_page_latest(Storage& storage,
                                                                 core::ByteView storage_key,
                                                                 std::string_view chat_id,
                                                                 std::int64_t limit) {
  return read_page(storage, storage_key, kPageLatest, {chat_id, limit}, limit);
}

core::Result<void> visit_chat_messages_page(Storage& storage, core::ByteView storage_key,
                                            std::string_view chat_id,
                                            const std::optional<MessagePageCursor>& before,
                                            std::int64_t limit, const MessageRowVisit& visit) {
  // The lambda picks one of three statements and is called on the spot, so that a failed
  // preparation from any branch leaves through the single check here.
  HALVO_TRY_ASSIGN(auto statement, [&]() -> core::Result<Statement> {
    if (!before) {
      return prepare_list(storage, kPageLatest, {chat_id, limit});
    }
    if (before->message_id) {
      return prepare_list(storage, kPageBeforeCursor,
                          {chat_id, before->display_at, limit, *before->message_id});
    }
    return prepare_list(storage, kPageBeforeTime, {chat_id, before->display_at, limit});
  }());
  const detail::ResetOnExit reset(statement);
  // Decodes whichever row the statement stands on at the time of the call, so it is valid only
  // during the visit it is passed to. A visitor that does not call it spares that row's
  // decryption.
  const MessageRowDecode decode = [&]() {
    return decode_list_row(storage, storage_key, statement);
  };
  // One buffer serves all rows, so a visitor must copy what it wants to keep after it returns.
  std::string stored;
  for (;;) {
    HALVO_TRY_ASSIGN(const bool has_row, statement.step());
    if (!has_row) {
      return {};
    }
    // The cells are appended, so without the clear each row would also carry the ones before it.
    stored.clear();
    statement.append_row_cells(stored);
    // An error from the visitor ends the walk and becomes the result; the rows not yet reached are
    // never read.
    HALVO_TRY(visit(stored, decode));
  }
}

core::Result<std::vector<MessageView>> chat_messages_delta(Storage& storage,
                                                           core::ByteView storage_key,
                                                           std::string_view chat_id,
                                                           std::string_view after) {
  // The rows come oldest first by display time, although the filter uses the received or created
  // time, so the last row need not hold the latest of those times.
  return read_list(storage, storage_key, kDelta, {chat_id, after});
}

core::Result<std::vector<ChatMessageState>> chat_message_states(Storage& storage,
                                                                std::string_view chat_id) {
  HALVO_TRY_ASSIGN(auto statement, detail::prepare_bound(storage, kStates, {chat_id}));
  return detail::collect_rows(statement,
                              [](const Statement& row) -> core::Result<ChatMessageState> {
                                ChatMessageState state;
                                HALVO_TRY_ASSIGN(auto message_id, row.column_text(0));
                                HALVO_TRY_ASSIGN(auto status, row.column_text(1));
                                HALVO_TRY_ASSIGN(auto created_at, row.column_text(2));
                                HALVO_TRY_ASSIGN(auto direction, row.column_text(3));
                                // The diagnostic follows the four plain columns. A message with
                                // nothing waiting in the outbox still has its state listed.
                                HALVO_TRY_ASSIGN(auto diagnostic, diagnostic_at(row, 4));
                                state.message_id = std::move(message_id);
                                state.status = std::move(status);
                                state.created_at = std::move(created_at);
                                state.direction = std::move(direction);
                                state.delivery_diagnostic = std::move(diagnostic);
                                return state;
                              });
}

}  // namespace halvo::storage
