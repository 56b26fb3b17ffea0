/*
 * Runs selects for the export and turns rows into text cells or call-log entries. select_rows does
 * the checked reading for both export functions, and the receipt reader then flattens the optional
 * cells to plain strings. The call-log decoder handles a single row of a query that its caller
 * runs. A cell that fails to read ends the work with its error.
 */
#include "storage/row_decoders.h"

#include <fmt/format.h>

#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

core::Result<std::vector<ExportRow>> select_rows(Storage& storage, std::string_view sql,
                                                 int column_count) {
  HALVO_TRY_ASSIGN(auto statement, storage.prepare(sql));
  if (statement.parameter_count() != 0) {
    return core::fail(core::AppError::internal("export statement must not take parameters"));
  }
  // Fewer columns than the statement has are allowed, and only the first ones are exported. The
  // message names the last index that would be read: 6 columns asked of a statement with 5 report
  // index 5.
  if (column_count < 0 || column_count > statement.column_count()) {
    return core::fail(
        core::AppError::internal(fmt::format("invalid column index {}", column_count - 1)));
  }
  return detail::collect_rows(statement,
                              [column_count](const Statement& row) -> core::Result<ExportRow> {
                                ExportRow cells;
                                cells.reserve(static_cast<std::size_t>(column_count));
                                for (int i = 0; i < column_count; ++i) {
                                  HALVO_TRY_ASSIGN(auto cell, row.cell_to_text(i));
                                  cells.push_back(std::move(cell));
                                }
                                return cells;
                              });
}

}  // namespace

core::Result<std::vector<ExportRow>> backup_select_rows(Storage& storage,
                                                        std::string_view select_sql,
                                                        int column_count) {
  return select_rows(storage, select_sql, column_count);
}

core::Result<std::vector<std::vector<std::string>>> select_delivery_receipts(Storage& storage) {
  HALVO_TRY_ASSIGN(
      auto rows,
      select_rows(
          storage,
          "SELECT id, message_id, from_public_key, receipt_type, created_at FROM delivery_receipts",
          5));
  std::vector<std::vector<std::string>> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    std::vector<std::string> texts;
    texts.reserve(row.size());
    for (auto& cell : row) {
      // From here on NULL and an empty text look the same; backup_select_rows keeps them apart.
      texts.push_back(cell ? std::move(*cell) : std::string());
    }
    out.push_back(std::move(texts));
  }
  return out;
}

core::Result<CallLogEntry> decode_call_log_entry(const Statement& row) {
  CallLogEntry entry;
  // The position in this array is the column number, so its order must follow the first five
  // columns of call_log.
  std::string* texts[] = {&entry.call_id, &entry.chat_id, &entry.peer_public_key, &entry.direction,
                          &entry.started_at};
  for (int i = 0; i < 5; ++i) {
    HALVO_TRY_ASSIGN(auto text, row.column_text(i));
    *texts[i] = std::move(text);
  }
  auto answered = row.column_optional_text(5);
  auto ended = row.column_text(6);
  auto reason = row.column_text(7);
  auto duration = row.column_int(8);
  // All four cells are read before this check, and the error of the lowest failing column is
  // returned.
  if (!answered || !ended || !reason || !duration) {
    return core::fail(!answered ? answered.error()
                      : !ended  ? ended.error()
                      : !reason ? reason.error()
                                : duration.error());
  }
  entry.answered_at = std::move(*answered);
  entry.ended_at = std::move(*ended);
  entry.end_reason = std::move(*reason);
  entry.duration_seconds = *duration;
  return entry;
}

}  // namespace halvo::storage
