// The storage library's query kit: run one statement through the connection's statement cache
// and read its rows. Internal to the storage library.
//
// Every helper prepares `sql` through Storage::prepare_cached, binds `params` from ?1 (the count
// must equal the statement's, otherwise nothing is stepped) and hands the statement back to the
// cache when it returns. A decoder is `Result<T>(const Statement&)` reading the current row.
// Failures come back unchanged: Internal with SQLite's text or the column-read text of the
// failing cell (the first failing one, in the order the decoder reads them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/try.h"
#include "storage/db.h"
#include "storage/statement.h"

namespace halvo::storage::detail {

// The value type of a decoder's result.
template <class Decoder>
using DecodedRow = typename std::invoke_result_t<Decoder, const Statement&>::value_type;

// Whether a failure is the no-rows error of query_row.
[[nodiscard]] inline bool is_no_rows(const core::AppError& error) noexcept {
  return error.kind() == core::AppErrorKind::Internal && error.detail() == kNoRowsText;
}

// Resets a statement when the scope ends, whichever way it ends.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& statement) noexcept : statement_(statement) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() { statement_.reset(); }

 private:
  Statement& statement_;
};

// Collects every row of a stepped statement: either all rows decoded in SQLite's order, or the
// first decoder or step error. The statement is reset afterwards. `expected_rows` is reserved
// up front (a page's limit, for instance), so that large rows are not moved as the result grows.
template <class Decoder>
auto collect_rows(Statement& statement, Decoder&& decode, std::size_t expected_rows = 0)
    -> core::Result<std::vector<DecodedRow<Decoder>>> {
  const ResetOnExit reset(statement);
  std::vector<DecodedRow<Decoder>> rows;
  rows.reserve(expected_rows);
  for (;;) {
    HALVO_TRY_ASSIGN(const bool has_row, statement.step());
    if (!has_row) {
      return rows;
    }
    HALVO_TRY_ASSIGN(auto row, decode(static_cast<const Statement&>(statement)));
    rows.push_back(std::move(row));
  }
}

// The cached statement with its parameters bound, positioned before its first row.
[[nodiscard]] inline core::Result<Statement> prepare_bound(Storage& storage, std::string_view sql,
                                                           std::initializer_list<SqlParam> params) {
  HALVO_TRY_ASSIGN(auto statement, storage.prepare_cached(sql));
  HALVO_TRY(statement.bind_all(params));
  return statement;
}

// Every row, decoded in SQLite's order; the first decoder or step error fails the whole query.
template <class Decoder>
auto query_rows(Storage& storage, std::string_view sql, std::initializer_list<SqlParam> params,
                Decoder&& decode) -> core::Result<std::vector<DecodedRow<Decoder>>> {
  HALVO_TRY_ASSIGN(auto statement, prepare_bound(storage, sql, params));
  return collect_rows(statement, std::forward<Decoder>(decode));
}

// The first row decoded, or none when there is no row; later rows are not read.
template <class Decoder>
auto query_optional_row(Storage& storage, std::string_view sql,
                        std::initializer_list<SqlParam> params, Decoder&& decode)
    -> core::Result<std::optional<DecodedRow<Decoder>>> {
  HALVO_TRY_ASSIGN(auto statement, prepare_bound(storage, sql, params));
  HALVO_TRY_ASSIGN(const bool has_row, statement.step());
  if (!has_row) {
    return std::nullopt;
  }
  HALVO_TRY_ASSIGN(auto row, decode(static_cast<const Statement&>(statement)));
  return std::optional<DecodedRow<Decoder>>(std::move(row));
}

// The first row decoded; no row is Internal "Query returned no rows" (see is_no_rows).
template <class Decoder>
auto query_row(Storage& storage, std::string_view sql, std::initializer_list<SqlParam> params,
               Decoder&& decode) -> core::Result<DecodedRow<Decoder>> {
  HALVO_TRY_ASSIGN(auto row,
                   query_optional_row(storage, sql, params, std::forward<Decoder>(decode)));
  if (!row) {
    return core::fail(core::AppError::internal(std::string(kNoRowsText)));
  }
  return std::move(*row);
}

// Whether the statement yields at least one row.
[[nodiscard]] inline core::Result<bool> query_has_row(Storage& storage, std::string_view sql,
                                                      std::initializer_list<SqlParam> params) {
  HALVO_TRY_ASSIGN(auto statement, prepare_bound(storage, sql, params));
  return statement.step();
}

// A column of the first row as optional text: none for no row and for NULL alike.
[[nodiscard]] inline core::Result<std::optional<std::string>> query_first_text(
    Storage& storage, std::string_view sql, std::initializer_list<SqlParam> params,
    int column = 0) {
  HALVO_TRY_ASSIGN(auto cell,
                   query_optional_row(storage, sql, params, [column](const Statement& row) {
                     return row.column_optional_text(column);
                   }));
  return cell ? std::move(*cell) : std::nullopt;
}

// Column 0 of the first row as an integer (a COUNT or EXISTS); 0 when there is no row.
[[nodiscard]] inline core::Result<std::int64_t> query_count(
    Storage& storage, std::string_view sql, std::initializer_list<SqlParam> params) {
  HALVO_TRY_ASSIGN(auto count, query_optional_row(storage, sql, params, [](const Statement& row) {
                     return row.column_int(0);
                   }));
  return count.value_or(0);
}

// Decoders of column 0.
[[nodiscard]] inline core::Result<std::string> text_at_0(const Statement& row) {
  return row.column_text(0);
}
[[nodiscard]] inline core::Result<std::int64_t> int_at_0(const Statement& row) {
  return row.column_int(0);
}

}  // namespace halvo::storage::detail
