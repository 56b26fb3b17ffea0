// Row decoders shared by several store queries: the generic table export, the delivery-receipt
// rows of the backup and the call-log row. Every decoder fails the whole query on a NULL or
// mistyped required cell; only the export decoders accept any cell type but BLOB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "storage/db.h"
#include "storage/statement.h"

namespace halvo::storage {

// One row of a table export: the first `column_count` columns through cell_to_text.
using ExportRow = std::vector<std::optional<std::string>>;

// Runs a parameterless SELECT (a fresh statement, finalised after use) and returns every row.
// A statement with parameters, or a column count beyond the statement's columns, is Internal.
[[nodiscard]] core::Result<std::vector<ExportRow>> backup_select_rows(Storage& storage,
                                                                      std::string_view select_sql,
                                                                      int column_count);

// The five columns of every delivery receipt, NULL written as the empty text.
[[nodiscard]] core::Result<std::vector<std::vector<std::string>>> select_delivery_receipts(
    Storage& storage);

// One `call_log` row, columns in table order.
struct CallLogEntry {
  std::string call_id;
  std::string chat_id;
  std::string peer_public_key;
  std::string direction;
  std::string started_at;
  std::optional<std::string> answered_at;
  std::string ended_at;
  std::string end_reason;
  std::int64_t duration_seconds = 0;

  friend bool operator==(const CallLogEntry&, const CallLogEntry&) = default;
};
// Reads columns 0-8 of a row selected in table order; answered_at is the only optional one.
[[nodiscard]] core::Result<CallLogEntry> decode_call_log_entry(const Statement& row);

}  // namespace halvo::storage
