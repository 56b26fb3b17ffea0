/*
 * Runs small lookups whose answer is one column of one row, and opens cursors for queries with
 * several rows. The named query functions pass their SQL to cached_single or cached_cursor, which
 * take a statement from the storage's cache; the single-value path then binds, steps once, reads
 * and resets. A lookup without a match is an error recognised by is_no_rows, whereas a cursor is
 * handed out before any row has been fetched.
 */
#include "storage/single_row.h"

namespace halvo::storage {
namespace {

// Binds, steps once and reads column 0 with `read`; the statement is reset in every case.
template <class Read>
auto single_value(Statement& statement, std::span<const SqlParam> params, Read&& read)
    -> decltype(read(statement)) {
  auto bound = statement.bind_all(params);
  if (!bound) {
    // The reset also covers a bind that failed part way, so the statement is not left in use for
    // its next caller.
    statement.reset();
    return std::unexpected(std::move(bound).error());
  }
  auto row = statement.step();
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  // An empty result becomes an Internal error carrying kNoRowsText, the exact text is_no_rows
  // looks for; changing one without the other would make a plain miss look like a database
  // failure.
  if (!*row) {
    statement.reset();
    return core::fail(core::AppError::internal(std::string(kNoRowsText)));
  }
  // The column is read before the reset because a reset statement no longer has a current row.
  // Further rows are never stepped to, so a query with several matches yields just its first.
  auto value = read(statement);
  statement.reset();
  return value;
}

template <class Read>
auto cached_single(Storage& storage, std::string_view sql, std::initializer_list<SqlParam> params,
                   Read&& read) -> decltype(read(std::declval<Statement&>())) {
  auto statement = storage.prepare_cached(sql);
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  // The span only borrows the caller's initializer list, which lives until the end of the calling
  // expression; binding and reading both finish within it.
  return single_value(*statement, std::span<const SqlParam>(params.begin(), params.size()), read);
}

auto read_text = [](const Statement& s) { return s.column_text(0); };
// This reader keeps SQL NULL apart from text, for queries where a row can exist without a value.
auto read_optional_text = [](const Statement& s) { return s.column_optional_text(0); };
auto read_int = [](const Statement& s) { return s.column_int(0); };

core::Result<QueryCursor> cached_cursor(Storage& storage, std::string_view sql,
                                        std::initializer_list<SqlParam> params) {
  auto statement = storage.prepare_cached(sql);
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  // The statement moves into the cursor, which then owns it for as long as rows are being read.
  return query_cursor(std::move(*statement),
                      std::span<const SqlParam>(params.begin(), params.size()));
}

constexpr std::string_view kContactKeyByPeer = "SELECT public_key FROM contacts WHERE peer_id = ?1";
constexpr std::string_view kOutboxChat = "SELECT chat_id FROM outbox WHERE message_id = ?1";

}  // namespace

// Kind and detail must both match, so other Internal errors are not mistaken for an empty result.
bool is_no_rows(const core::AppError& error) noexcept {
  return error.kind() == core::AppErrorKind::Internal && error.detail() == kNoRowsText;
}

core::Result<std::string> query_single_text(Statement& statement,
                                            std::span<const SqlParam> params) {
  return single_value(statement, params, read_text);
}

// There are three outcomes: text, none for a NULL column, and the no-rows error when no row
// matched.
core::Result<std::optional<std::string>> query_single_optional_text(
    Statement& statement, std::span<const SqlParam> params) {
  return single_value(statement, params, read_optional_text);
}

core::Result<std::int64_t> query_single_int(Statement& statement,
                                            std::span<const SqlParam> params) {
  return single_value(statement, params, read_int);
}

// Only binding happens here, so a bind failure is returned at once, while an empty result is no
// error and shows up only when the cursor is read.
core::Result<QueryCursor> query_cursor(Statement statement, std::span<const SqlParam> params) {
  auto bound = statement.bind_all(params);
  if (!bound) {
    return std::unexpected(std::move(bound).error());
  }
  return QueryCursor(std::move(statement));
}

// The sort by chunk_index is what makes the paths arrive in chunk order; SQL promises no order
// without it.
core::Result<QueryCursor> query_row_attachment_state(Storage& storage,
                                                     std::string_view attachment_id) {
  return cached_cursor(
      storage,
      "SELECT rel_path FROM attachment_chunks WHERE attachment_id = ?1 ORDER BY chunk_index ASC",
      {attachment_id});
}

// The cutoff is inclusive, so a row updated exactly at it is returned. The rows come in no
// promised order.
core::Result<QueryCursor> query_row_outbox_recovery(Storage& storage, std::string_view cutoff) {
  return cached_cursor(
      storage,
      "SELECT message_id, retry_count FROM outbox WHERE status = 'sent' AND updated_at <= ?1",
      {cutoff});
}

core::Result<std::string> query_row_node_text_a(Storage& storage, std::string_view peer_id) {
  return cached_single(storage, kContactKeyByPeer, {peer_id}, read_text);
}

// Runs the same SQL constant as query_row_node_text_a, so editing that constant changes both
// lookups.
core::Result<std::string> query_row_node_text_b(Storage& storage, std::string_view peer_id) {
  return cached_single(storage, kContactKeyByPeer, {peer_id}, read_text);
}

core::Result<std::int64_t> query_row_accept_attachment(Storage& storage,
                                                       std::string_view message_id,
                                                       std::string_view transfer_id) {
  return cached_single(storage,
                       "SELECT size_bytes FROM message_attachments "
                       "WHERE message_id = ?1 AND transfer_id = ?2 LIMIT 1",
                       {message_id, transfer_id}, read_int);
}

// This is an existence test: a match gives the constant 1, and anything else gives the no-rows
// error, never 0. A NULL in status or receiver_decision also excludes the row, because <> with
// NULL is not true.
core::Result<std::int64_t> query_row_attachment_transfer(Storage& storage,
                                                         std::string_view message_id,
                                                         std::string_view transfer_id) {
  return cached_single(storage,
                       "SELECT 1 FROM message_attachments WHERE message_id = ?1 "
                       "AND transfer_id = ?2 AND direction = 'inbound' AND status <> 'available' "
                       "AND receiver_decision <> 'declined' AND terminal_reason IS NULL",
                       {message_id, transfer_id}, read_int);
}

core::Result<std::string> query_row_outbox_lookup(Storage& storage, std::string_view message_id) {
  return cached_single(storage, kOutboxChat, {message_id}, read_text);
}

// MIN without GROUP BY always produces one row. An unknown message therefore gives NULL, read as
// none, and not the no-rows error.
core::Result<std::optional<std::string>> query_row_outbox_min_created(Storage& storage,
                                                                      std::string_view message_id) {
  return cached_single(storage, "SELECT MIN(created_at) FROM outbox WHERE message_id = ?1",
                       {message_id}, read_optional_text);
}

// An unknown contact and one that is not verified both end in the same no-rows error, so the
// caller cannot tell them apart.
core::Result<std::string> query_row_presence_refresh(Storage& storage,
                                                     std::string_view contact_id) {
  return cached_single(storage,
                       "SELECT peer_id FROM contacts WHERE id = ?1 AND trust_status = 'verified'",
                       {contact_id}, read_text);
}

// Finds a direct chat that has the key among its members. With several such chats, LIMIT 1 without
// ORDER BY leaves open which one is returned.
core::Result<std::string> query_row_sync_merge(Storage& storage, std::string_view public_key) {
  return cached_single(storage,
                       "SELECT chats.id FROM chats JOIN chat_members "
                       "ON chat_members.chat_id = chats.id WHERE chats.chat_type = 'direct' "
                       "AND chat_members.public_key = ?1 LIMIT 1",
                       {public_key}, read_text);
}

// Shares kOutboxChat with query_row_outbox_lookup; a message without an outbox row gives the
// no-rows error in both.
core::Result<std::string> query_row_inbound_handler(Storage& storage, std::string_view message_id) {
  return cached_single(storage, kOutboxChat, {message_id}, read_text);
}

}  // namespace halvo::storage
