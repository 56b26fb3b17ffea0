/*
 * Wraps one SQLite statement for binding, stepping and strictly typed reads, and keeps idle ones
 * for reuse. A statement is taken by its SQL text, bound, stepped, read row by row and then
 * released, which hands it and its text back to the cache it came from or finalises it. A
 * statement is held either by a Statement or by the cache's array, so moving one always leaves the
 * source empty. Reads refer to the row of the latest successful step, and errors are taken from
 * the connection behind the statement.
 */
#include "storage/statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/statement_cache.h"

namespace halvo::storage {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// The text call comes before the size call because it may convert the cell, and the size must be
// that of the converted form. A null pointer gives an empty view.
std::string_view column_bytes(sqlite3_stmt* stmt, int index) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  const int size = sqlite3_column_bytes(stmt, index);
  return data == nullptr ? std::string_view() : std::string_view(data, static_cast<size_t>(size));
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Gives up the statement held so far before it is overwritten. The self-assignment test above
    // matters here: without it, the object would release the very statement it is meant to keep.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

// Runs from the destructor and from move assignment. Clearing both pointers at the end makes a
// second call do nothing, so a statement is never returned or finalised twice.
void Statement::release() noexcept {
  if (stmt_ == nullptr) {
    return;
  }
  if (cache_ != nullptr) {
    cache_->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_ = nullptr;
}

// SQLite reports the largest parameter index, not the number of places used: a text that uses ?1
// twice has a count of 1.
int Statement::parameter_count() const noexcept {
  return sqlite3_bind_parameter_count(stmt_);
}
int Statement::column_count() const noexcept {
  return sqlite3_column_count(stmt_);
}

core::AppError Statement::last_error() const {
  return core::AppError::internal(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

core::Result<void> Statement::bind(int index, const SqlParam& param) {
  int rc = SQLITE_OK;
  const auto& value = param.value();
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *number);
  } else {
    const auto text = std::get<std::string_view>(value);
    // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer may go away.
    rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) {
    return core::fail(last_error());
  }
  return {};
}

core::Result<void> Statement::bind_all(std::span<const SqlParam> params) {
  const int expected = parameter_count();
  if (static_cast<std::size_t>(expected) != params.size()) {
    return core::fail(core::AppError::internal(fmt::format(
        "wrong number of parameters: {} given, statement has {}", params.size(), expected)));
  }
  // SQLite numbers parameters from 1, so params[0] goes to ?1. If one bind fails, the earlier ones
  // stay bound.
  for (std::size_t i = 0; i < params.size(); ++i) {
    HALVO_TRY(bind(static_cast<int>(i + 1), params[i]));
  }
  return {};
}

core::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  // sqlite3_errmsg holds the text of the failed step until the next call on the connection.
  auto error = last_error();
  // Leaves the failed statement ready to be bound and stepped again; the error was read first
  // because it belongs to the connection.
  sqlite3_reset(stmt_);
  return core::fail(std::move(error));
}

core::Result<void> Statement::run() {
  for (;;) {
    HALVO_TRY_ASSIGN(auto row, step());
    if (!row) {
      break;
    }
  }
  // Binding expects a statement that has been reset since its last step, so this lets execute() be
  // called repeatedly on one statement.
  reset();
  return {};
}

core::Result<std::int64_t> Statement::execute(std::initializer_list<SqlParam> params) {
  HALVO_TRY(bind_all(params));
  HALVO_TRY(run());
  // Counts the rows of the latest INSERT, UPDATE or DELETE on the connection, without those
  // changed by triggers, so it must be read before another statement runs.
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

// The row (5, 'ab', NULL) takes 9 + 7 + 1 = 17 bytes: a type byte each, 8 bytes for the integer, 4
// of length and 2 of text. The length keeps ('a', 'bc') apart from ('ab', 'c'). Numbers are in the
// machine's byte order.
void Statement::append_row_cells(std::string& out) const {
  const auto append_fixed = [&out](auto value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
  };
  const int columns = column_count();
  for (int i = 0; i < columns; ++i) {
    const int type = sqlite3_column_type(stmt_, i);
    out.push_back(static_cast<char>(type));
    switch (type) {
      case SQLITE_INTEGER:
        append_fixed(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        append_fixed(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const auto* data = type == SQLITE_TEXT
                               ? reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i))
                               : static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        const auto size = static_cast<std::uint32_t>(sqlite3_column_bytes(stmt_, i));
        append_fixed(size);
        // SQLite gives a null pointer for a zero-length blob; its type and length 0 are still
        // written, so it differs from NULL.
        if (data != nullptr) {
          out.append(data, size);
        }
        break;
      }
      default:
        break;
    }
  }
}

// Checks the index only, since SQLite leaves reads past the last column undefined. The caller must
// still have a current row.
core::Result<void> Statement::check_column(int index) const {
  if (index < 0 || index >= column_count()) {
    return core::fail(core::AppError::internal(fmt::format("invalid column index {}", index)));
  }
  return {};
}

core::AppError Statement::type_error(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return core::AppError::internal(fmt::format("invalid column type {} at index {}, name {}",
                                              type_name(sqlite3_column_type(stmt_, index)), index,
                                              name ? name : ""));
}

core::Result<std::optional<std::string_view>> Statement::column_optional_text_view(
    int index) const {
  HALVO_TRY(check_column(index));
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) {
    return std::nullopt;
  }
  // Tested before the text is fetched, because SQLite would otherwise turn a number into text
  // without complaint.
  if (type != SQLITE_TEXT) {
    return core::fail(type_error(index));
  }
  const auto text = column_bytes(stmt_, index);
  if (!core::is_valid_utf8(text)) {
    return core::fail(core::AppError::internal(fmt::format("invalid UTF-8 in column {}", index)));
  }
  return std::optional<std::string_view>(text);
}

core::Result<std::string_view> Statement::column_text_view(int index) const {
  HALVO_TRY_ASSIGN(auto text, column_optional_text_view(index));
  if (!text) {
    return core::fail(type_error(index));
  }
  return *text;
}

core::Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  HALVO_TRY_ASSIGN(auto text, column_optional_text_view(index));
  if (!text) {
    return std::nullopt;
  }
  return std::optional<std::string>(std::in_place, *text);
}

core::Result<std::string> Statement::column_text(int index) const {
  HALVO_TRY_ASSIGN(auto text, column_optional_text(index));
  if (!text) {
    return core::fail(type_error(index));
  }
  return std::move(*text);
}

core::Result<std::optional<std::int64_t>> Statement::column_optional_int(int index) const {
  HALVO_TRY(check_column(index));
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) {
    return std::nullopt;
  }
  // Without this test SQLite would convert the cell: the text '12abc' would read as 12.
  if (type != SQLITE_INTEGER) {
    return core::fail(type_error(index));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

core::Result<std::int64_t> Statement::column_int(int index) const {
  HALVO_TRY_ASSIGN(auto number, column_optional_int(index));
  if (!number) {
    return core::fail(type_error(index));
  }
  return *number;
}

core::Result<std::optional<std::string>> Statement::cell_to_text(int index) const {
  HALVO_TRY(check_column(index));
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return fmt::format("{}", sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(stmt_, index);
      // Fixed notation with the shortest digits that read back as the same double.
      char buffer[400];
      // 400 characters are enough for any finite double: the largest has 309 digits before the
      // point, and the smallest need fewer than 330 characters. A REAL of 2.0 comes out as "2",
      // like the INTEGER 2.
      const auto result =
          std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
      if (result.ec != std::errc()) {
        return core::fail(core::AppError::internal("real value cannot be written as text"));
      }
      return std::string(buffer, result.ptr);
    }
    case SQLITE_TEXT:
      return core::to_utf8_lossy(column_bytes(stmt_, index));
    default:
      return core::fail(type_error(index));
  }
}

void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
}
void Statement::clear_bindings() noexcept {
  sqlite3_clear_bindings(stmt_);
}

// ---- StatementCache ----

core::Result<Statement> StatementCache::take(std::string_view sql) {
  const std::size_t hash = std::hash<std::string_view>{}(sql);
  for (auto& entry : entries_) {
    if (entry.hash == hash && entry.sql == sql) {
      // The key text moves out with the statement and comes back through give_back(). The
      // Statement also keeps a pointer to this cache, so the cache must outlive it.
      Statement statement(entry.stmt, this, std::move(entry.sql));
      // Fills the gap with the last entry instead of shifting the array; order is free because
      // eviction goes by tick. The test avoids moving an entry onto itself.
      if (&entry != &entries_.back())
        entry = std::move(entries_.back());
      entries_.pop_back();
      return statement;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no terminating NUL. Only the first statement in the
  // text is compiled.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return core::fail(core::AppError::internal(sqlite3_errmsg(db_)));
  }
  // Text holding only spaces or comments prepares without an error but yields no statement.
  if (stmt == nullptr) {
    return core::fail(core::AppError::internal("statement is empty"));
  }
  ++prepared_;
  return Statement(stmt, this, std::string(sql));
}

void StatementCache::give_back(std::string sql, sqlite3_stmt* stmt) noexcept {
  // Reset alone keeps the bindings, so both calls are needed to stop the next user inheriting old
  // values.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const std::size_t hash = std::hash<std::string_view>{}(sql);
  for (const auto& entry : entries_) {
    if (entry.hash == hash && entry.sql == sql) {
      // The same text was in use twice at once; keep one copy.
      sqlite3_finalize(stmt);
      return;
    }
  }
  // Growing the array can throw, and this function is noexcept: the statement is then finalised
  // rather than the program ended.
  try {
    entries_.push_back(Entry{hash, ++ticks_, std::move(sql), stmt});
  } catch (...) {
    sqlite3_finalize(stmt);
    return;
  }
  // One entry is added per call, so removing one restores the limit: the 65th entry pushes out the
  // one with the smallest tick. The entry just added has the largest tick and stays.
  if (entries_.size() > kCapacity) {
    auto oldest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const auto& a, const auto& b) { return a.given_back < b.given_back; });
    sqlite3_finalize(oldest->stmt);
    if (oldest != entries_.end() - 1)
      *oldest = std::move(entries_.back());
    entries_.pop_back();
  }
}

// Reaches only idle statements; those handed out are not in the array and are unaffected.
void StatementCache::clear() noexcept {
  for (auto& entry : entries_) {
    sqlite3_finalize(entry.stmt);
  }
  entries_.clear();
}

}  // namespace halvo::storage
