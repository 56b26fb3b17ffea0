// The shared step of the short single-value and cursor queries.
//
// The caller prepares the statement on its Storage and decides what a missing row means. The
// parameter count must match the statement's exactly or nothing is stepped. Every failure is
// returned unchanged as Internal with the database layer's text; a missing row is Internal
// "Query returned no rows" (kNoRowsText), which callers may turn into an absent value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "storage/db.h"
#include "storage/statement.h"

namespace halvo::storage {

// Whether a failure is the no-rows error of a single-value query.
[[nodiscard]] bool is_no_rows(const core::AppError& error) noexcept;

// Bind, step once, read column 0 of the first row; further rows are ignored and the statement
// is reset afterwards.
[[nodiscard]] core::Result<std::string> query_single_text(Statement& statement,
                                                          std::span<const SqlParam> params);
[[nodiscard]] core::Result<std::optional<std::string>> query_single_optional_text(
    Statement& statement, std::span<const SqlParam> params);
[[nodiscard]] core::Result<std::int64_t> query_single_int(Statement& statement,
                                                          std::span<const SqlParam> params);

// Binds and hands the statement back, positioned before its first row, as a cursor that owns
// it; destroying the cursor resets the statement (a cached one goes back to its cache).
class QueryCursor {
 public:
  explicit QueryCursor(Statement statement) : statement_(std::move(statement)) {}
  // Moves to the next row: true when there is one.
  [[nodiscard]] core::Result<bool> next() { return statement_.step(); }
  [[nodiscard]] const Statement& row() const noexcept { return statement_; }

 private:
  Statement statement_;
};
[[nodiscard]] core::Result<QueryCursor> query_cursor(Statement statement,
                                                     std::span<const SqlParam> params);

// The named uses of the query step: each prepares its statement through the cache of the given
// Storage, binds its parameters and reads its result.

// rel_path of an attachment's chunks in chunk order (?1 attachment id).
[[nodiscard]] core::Result<QueryCursor> query_row_attachment_state(Storage& storage,
                                                                   std::string_view attachment_id);
// message_id, retry_count of 'sent' outbox rows with updated_at at or before ?1.
[[nodiscard]] core::Result<QueryCursor> query_row_outbox_recovery(Storage& storage,
                                                                  std::string_view cutoff);
// public_key of the contact with a peer id.
[[nodiscard]] core::Result<std::string> query_row_node_text_a(Storage& storage,
                                                              std::string_view peer_id);
[[nodiscard]] core::Result<std::string> query_row_node_text_b(Storage& storage,
                                                              std::string_view peer_id);
// size_bytes of the attachment row with a message id and transfer id.
[[nodiscard]] core::Result<std::int64_t> query_row_accept_attachment(Storage& storage,
                                                                     std::string_view message_id,
                                                                     std::string_view transfer_id);
// 1 when that inbound attachment is still open (not available, not declined, no terminal reason).
[[nodiscard]] core::Result<std::int64_t> query_row_attachment_transfer(
    Storage& storage, std::string_view message_id, std::string_view transfer_id);
// chat_id of the outbox row of a message.
[[nodiscard]] core::Result<std::string> query_row_outbox_lookup(Storage& storage,
                                                                std::string_view message_id);
// The smallest created_at of a message's outbox rows; none when it has none.
[[nodiscard]] core::Result<std::optional<std::string>> query_row_outbox_min_created(
    Storage& storage, std::string_view message_id);
// peer_id of the verified contact with a contact id.
[[nodiscard]] core::Result<std::string> query_row_presence_refresh(Storage& storage,
                                                                   std::string_view contact_id);
// id of the direct chat that has a member with a public key.
[[nodiscard]] core::Result<std::string> query_row_sync_merge(Storage& storage,
                                                             std::string_view public_key);
// chat_id of the outbox row of a message.
[[nodiscard]] core::Result<std::string> query_row_inbound_handler(Storage& storage,
                                                                  std::string_view message_id);

}  // namespace halvo::storage
