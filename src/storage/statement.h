// A prepared SQLite statement with typed parameter binding and typed column reads.
//
// Statements come from a Storage (storage/db.h) and must not outlive it. A statement taken
// from the statement cache goes back to the cache when it is destroyed (reset, bindings
// cleared); an uncached one is finalised. One thread at a time, like its Storage.
//
// Every failure is an AppError of kind Internal whose detail is the SQLite layer's text or one
// of the column-read texts below; outside input only ever reaches SQL as a bound parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace halvo::storage {

class StatementCache;

// One positional parameter: NULL, a 64-bit integer or a text (bound as text, copied by SQLite
// when bound). A text parameter refers to the caller's characters: make it within the call that
// binds it (a braced list of arguments), never keep one beyond that call.
class SqlParam {
 public:
  SqlParam(std::nullptr_t) : value_(std::monostate{}) {}           // NOLINT: reads like a literal
  SqlParam(std::nullopt_t) : value_(std::monostate{}) {}           // NOLINT
  SqlParam(std::int64_t v) : value_(v) {}                          // NOLINT
  SqlParam(int v) : value_(static_cast<std::int64_t>(v)) {}        // NOLINT
  SqlParam(std::string_view v) : value_(v) {}                      // NOLINT
  SqlParam(const char* v) : value_(std::string_view(v)) {}         // NOLINT
  SqlParam(const std::string& v) : value_(std::string_view(v)) {}  // NOLINT
  SqlParam(const std::optional<std::string>& v)                    // NOLINT
      : value_(v ? SqlParamValue(std::string_view(*v)) : SqlParamValue(std::monostate{})) {}
  SqlParam(std::optional<std::int64_t> v)  // NOLINT
      : value_(v ? SqlParamValue(*v) : SqlParamValue(std::monostate{})) {}

  using SqlParamValue = std::variant<std::monostate, std::int64_t, std::string_view>;
  [[nodiscard]] const SqlParamValue& value() const noexcept { return value_; }

 private:
  SqlParamValue value_;
};

// The texts of the column-read failures. "Query returned no rows" is relied on by callers.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  [[nodiscard]] bool valid() const noexcept { return stmt_ != nullptr; }
  [[nodiscard]] int parameter_count() const noexcept;
  [[nodiscard]] int column_count() const noexcept;

  // Binds one parameter at a 1-based index.
  [[nodiscard]] core::Result<void> bind(int index, const SqlParam& param);
  // Binds every parameter in order from ?1; the count must equal the statement's parameter
  // count, otherwise nothing is bound and the call fails.
  [[nodiscard]] core::Result<void> bind_all(std::span<const SqlParam> params);
  [[nodiscard]] core::Result<void> bind_all(std::initializer_list<SqlParam> params) {
    return bind_all(std::span<const SqlParam>(params.begin(), params.size()));
  }

  // Steps once: true when a row is available, false when the statement is done.
  [[nodiscard]] core::Result<bool> step();
  // Steps to the end, ignoring rows; for statements run for their effect.
  [[nodiscard]] core::Result<void> run();
  // Binds and runs in one call; returns the number of rows changed.
  [[nodiscard]] core::Result<std::int64_t> execute(std::initializer_list<SqlParam> params);

  // Typed column reads of the current row (0-based). A NULL where a value is required, a cell of
  // another type, an index past the last column and invalid UTF-8 are errors.
  [[nodiscard]] core::Result<std::string> column_text(int index) const;
  [[nodiscard]] core::Result<std::optional<std::string>> column_optional_text(int index) const;
  [[nodiscard]] core::Result<std::int64_t> column_int(int index) const;
  [[nodiscard]] core::Result<std::optional<std::int64_t>> column_optional_int(int index) const;
  // column_text and column_optional_text without the copy: the characters stay valid until the
  // statement is stepped, reset or released, or the column is read in another form.
  [[nodiscard]] core::Result<std::string_view> column_text_view(int index) const;
  [[nodiscard]] core::Result<std::optional<std::string_view>> column_optional_text_view(
      int index) const;
  // Any cell as text: NULL gives none, INTEGER and REAL their decimal text (REAL in the shortest
  // form that reads back exactly, no exponent), TEXT with invalid UTF-8 replaced by U+FFFD;
  // a BLOB fails with the invalid-column-type error.
  [[nodiscard]] core::Result<std::optional<std::string>> cell_to_text(int index) const;

  // The current row's cells appended to `out`, each as its type, its length and its stored bytes
  // (an INTEGER or REAL as its 8 bytes): two rows give the same text exactly when every cell has
  // the same type and bytes. Reads no cell in another form.
  void append_row_cells(std::string& out) const;

  // Resets the statement so it can be stepped again (bindings are kept).
  void reset() noexcept;
  void clear_bindings() noexcept;

  [[nodiscard]] sqlite3_stmt* raw() const noexcept { return stmt_; }

 private:
  friend class StatementCache;
  friend class Storage;
  Statement(sqlite3_stmt* stmt, StatementCache* cache, std::string sql)
      : stmt_(stmt), cache_(cache), sql_(std::move(sql)) {}

  [[nodiscard]] core::AppError last_error() const;
  [[nodiscard]] core::Result<void> check_column(int index) const;
  [[nodiscard]] core::AppError type_error(int index) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;  // null for an uncached statement
  std::string sql_;                  // cache key; empty for an uncached statement
};

}  // namespace halvo::storage
