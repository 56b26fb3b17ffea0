// Small query helpers shared by the delivery-side store files (outbox, routes, devices,
// lookups): run a statement through the connection's cache and collect its rows, test for a
// row, read one optional text. Internal to the storage library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "storage/db.h"
#include "storage/statement.h"

// Binds `var` to the value of a Result-returning expression, or returns its error.
#define HALVO_STORE_ASSIGN(var, expr)                         \
  auto var##_result_ = (expr);                                \
  if (!var##_result_) {                                       \
    return std::unexpected(std::move(var##_result_).error()); \
  }                                                           \
  auto var = std::move(*var##_result_)

namespace halvo::storage::detail {

// Every row of the statement decoded by `decode(const Statement&) -> Result<T>`.
template <class Decoder>
auto query_rows(Storage& storage, std::string_view sql, std::initializer_list<SqlParam> params,
                Decoder&& decode) {
  using Rows = decltype(collect_rows(std::declval<Statement&>(), decode));
  auto statement = storage.prepare_cached(sql);
  if (!statement) {
    return Rows(std::unexpected(std::move(statement).error()));
  }
  if (auto bound = statement->bind_all(params); !bound) {
    return Rows(std::unexpected(std::move(bound).error()));
  }
  return collect_rows(*statement, std::forward<Decoder>(decode));
}

// Whether the statement yields at least one row.
[[nodiscard]] inline core::Result<bool> query_has_row(Storage& storage, std::string_view sql,
                                                      std::initializer_list<SqlParam> params) {
  auto statement = storage.prepare_cached(sql);
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  HALVO_TRY(statement->bind_all(params));
  auto row = statement->step();
  statement->reset();
  return row;
}

// Column 0 of the first row as optional text; none when there is no row.
[[nodiscard]] inline core::Result<std::optional<std::string>> query_first_text(
    Storage& storage, std::string_view sql, std::initializer_list<SqlParam> params) {
  auto statement = storage.prepare_cached(sql);
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  HALVO_TRY(statement->bind_all(params));
  auto row = statement->step();
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    return std::optional<std::string>();
  }
  auto value = statement->column_optional_text(0);
  statement->reset();
  return value;
}

// Column 0 of the first row as an integer (a COUNT or EXISTS).
[[nodiscard]] inline core::Result<std::int64_t> query_count(
    Storage& storage, std::string_view sql, std::initializer_list<SqlParam> params) {
  auto statement = storage.prepare_cached(sql);
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  HALVO_TRY(statement->bind_all(params));
  auto row = statement->step();
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    return std::int64_t{0};
  }
  auto value = statement->column_int(0);
  statement->reset();
  return value;
}

// Decoder of column 0 as text.
[[nodiscard]] inline core::Result<std::string> text_at_0(const Statement& row) {
  return row.column_text(0);
}

}  // namespace halvo::storage::detail
