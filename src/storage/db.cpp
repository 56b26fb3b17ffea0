#include "storage/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/backup.h"
#include "storage/db_internal.h"
#include "storage/migrations.h"
#include "storage/schema.h"
#include "storage/statement_cache.h"
#include "storage/wal_checkpoint.h"

namespace halvo::storage {
namespace {

constexpr std::string_view kRegistryPoisoned = "migration registry lock poisoned";

// Folders whose database was migrated by this process. `poisoned` is set when an exception
// escaped while the mutex was held; from then on every open fails.
struct MigrationRegistry {
  std::mutex mutex;
  std::set<std::string> dirs;  // guarded by mutex
  bool poisoned = false;       // guarded by mutex
};

MigrationRegistry& registry() {
  static MigrationRegistry instance;
  return instance;
}

std::atomic<std::uint64_t> g_migration_runs{0};

}  // namespace

// ---- Storage ----

// The transaction control statements of one connection (Storage::execute_control), by text.
// The code runs a handful of texts; past kCapacity a text is prepared, run and finalised.
struct ControlStatements {
  static constexpr std::size_t kCapacity = 16;
  ControlStatements() = default;
  ControlStatements(const ControlStatements&) = delete;
  ControlStatements& operator=(const ControlStatements&) = delete;
  ~ControlStatements() { clear(); }
  void clear() noexcept {
    for (auto& entry : entries) {
      sqlite3_finalize(entry.second);
    }
    entries.clear();
  }
  std::vector<std::pair<std::string, sqlite3_stmt*>> entries;
};

Storage::Storage(sqlite3* db)
    : db_(db),
      cache_(std::make_unique<StatementCache>(db)),
      control_(std::make_unique<ControlStatements>()) {}

Storage::Storage(Storage&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      control_(std::move(other.control_)),
      wal_(std::move(other.wal_)) {}

Storage& Storage::operator=(Storage&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    control_ = std::move(other.control_);
    wal_ = std::move(other.wal_);
  }
  return *this;
}

Storage::~Storage() {
  close();
}

void Storage::close() noexcept {
  if (cache_) {
    cache_->clear();
    cache_.reset();
  }
  control_.reset();
  if (db_ != nullptr) {
    // close_v2 defers the close should a statement still be alive (a contract breach).
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  wal_.reset();  // after the close: the hook may not run any more
}

core::AppError Storage::last_error() const {
  return core::AppError::internal(sqlite3_errmsg(db_));
}

std::size_t Storage::cached_statement_count() const noexcept {
  return cache_ ? cache_->size() : 0;
}

std::uint64_t Storage::commit_count() const noexcept {
  return wal_ ? wal_->commits : 0;
}

void Storage::note_write_outside_hook() noexcept {
  if (wal_) {
    storage::note_write_outside_hook(*wal_);
  }
}

std::size_t Storage::cache_prepare_count() const noexcept {
  return cache_ ? cache_->prepared_count() : 0;
}

core::Result<Statement> Storage::prepare_cached(std::string_view sql) {
  return cache_->take(sql);
}

core::Result<Statement> Storage::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return core::fail(last_error());
  }
  if (stmt == nullptr) {
    return core::fail(core::AppError::internal("statement is empty"));
  }
  return Statement(stmt, nullptr, {});
}

core::Result<void> Storage::execute_batch(std::string_view sql) {
  const std::string text(sql);  // sqlite3_exec needs a terminated string
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string detail = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return core::fail(core::AppError::internal(std::move(detail)));
  }
  return {};
}

core::Result<void> Storage::execute_control(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  for (const auto& entry : control_->entries) {
    if (entry.first == sql) {
      stmt = entry.second;
      break;
    }
  }
  bool kept = stmt != nullptr;
  if (stmt == nullptr) {
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return core::fail(last_error());
    }
    if (stmt == nullptr) {
      return core::fail(core::AppError::internal("statement is empty"));
    }
    if (control_->entries.size() < ControlStatements::kCapacity) {
      control_->entries.emplace_back(std::string(sql), stmt);
      kept = true;
    }
  }
  const int rc = sqlite3_step(stmt);
  core::Result<void> out;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    out = core::fail(last_error());
  }
  if (kept) {
    sqlite3_reset(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  return out;
}

core::Result<std::int64_t> Storage::execute(std::string_view sql,
                                            std::initializer_list<SqlParam> params) {
  HALVO_TRY_ASSIGN(auto statement, prepare_cached(sql));
  return statement.execute(params);
}

bool Storage::in_transaction() const noexcept {
  return sqlite3_get_autocommit(db_) == 0;
}

core::Result<Transaction> Storage::begin(TransactionKind kind) {
  if (kind == TransactionKind::Deferred) {
    HALVO_TRY(execute_control("BEGIN DEFERRED"));
    return Transaction(this);
  }
  // A write lock held by another connection is waited for here in steps of 25 us doubling up
  // to 1 ms, instead of by SQLite's busy handler, which sleeps 1, 2, 5, then 10 ms and more: a
  // transaction that met a commit taking a fraction of a millisecond (a send beside the
  // delivered mark of the message before it) lost one to several milliseconds. The bound is the
  // same busy timeout; outside this call the connection keeps SQLite's handler.
  sqlite3_busy_timeout(db_, 0);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  auto step = std::chrono::microseconds(25);
  core::Result<void> begun;
  for (;;) {
    begun = execute_control("BEGIN IMMEDIATE");
    if (begun || (sqlite3_errcode(db_) & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(step);
    step = std::min<std::chrono::microseconds>(step * 2, std::chrono::milliseconds(1));
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  HALVO_TRY(std::move(begun));
  return Transaction(this);
}

core::Result<std::int64_t> Storage::count_table_rows(std::string_view table) {
  if (!is_schema_table(table)) {
    return core::fail(core::AppError::internal(fmt::format("no such table: {}", table)));
  }
  HALVO_TRY_ASSIGN(auto statement, prepare(fmt::format("SELECT COUNT(*) FROM {}", table)));
  HALVO_TRY(statement.step());
  return statement.column_int(0);
}

// ---- Transaction ----

core::Result<void> Transaction::commit() {
  if (storage_ == nullptr) {
    return core::fail(core::AppError::internal("transaction already finished"));
  }
  Storage* storage = std::exchange(storage_, nullptr);
  auto result = storage->execute_control("COMMIT");
  if (!result && storage->in_transaction()) {
    // A failed COMMIT (for example SQLITE_BUSY) leaves the transaction open; give it up so the
    // connection is usable and nothing half-done is kept.
    (void)storage->execute_batch("ROLLBACK");
  }
  return result;
}

void Transaction::rollback() noexcept {
  Storage* storage = std::exchange(storage_, nullptr);
  if (storage != nullptr && storage->in_transaction()) {
    sqlite3_exec(storage->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// ---- opening ----

namespace {

core::Result<sqlite3*> open_connection(const std::filesystem::path& file) {
  std::string name = file.native();
  if (name.find('\0') != std::string::npos || !core::is_valid_utf8(name)) {
    return core::fail(core::AppError::internal("path cannot be handed to SQLite"));
  }
  // With SQLITE_OPEN_URI a name starting with "file:" is read as a URI; a relative folder of
  // that name must stay a plain file name.
  if (name.starts_with("file:")) {
    name.insert(0, "./");
  }
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return core::fail(core::AppError::internal(std::move(detail)));
  }
  return db;
}

// Switching a new database to WAL needs an exclusive lock. When two connections switch at the
// same moment, each holds the shared lock the other waits for, and SQLite answers one of them
// SQLITE_BUSY at once rather than calling its busy handler. That one retries until the busy
// timeout has passed; by then the other has finished and the switch is a no-op.
core::Result<void> switch_to_wal(Storage& storage) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto switched = storage.execute_batch("PRAGMA journal_mode = WAL");
    const bool busy = (sqlite3_errcode(storage.raw()) & 0xff) == SQLITE_BUSY;
    if (switched || !busy || std::chrono::steady_clock::now() >= deadline) {
      return switched;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

core::Result<Storage> configure(Storage storage) {
  // The busy timeout comes first, so that a connection meeting another one's write lock waits
  // instead of failing at once.
  if (sqlite3_busy_timeout(storage.raw(), kBusyTimeoutMs) != SQLITE_OK) {
    return core::fail(storage.last_error());
  }
  HALVO_TRY(switch_to_wal(storage));
  HALVO_TRY(storage.execute_batch("PRAGMA synchronous = NORMAL"));
  // Rows that INSERT OR REPLACE deletes fire the delete triggers that keep the maintained counts
  // (store_additions.h) only with recursive triggers on; none of those triggers recurses.
  HALVO_TRY(storage.execute_batch("PRAGMA recursive_triggers = ON"));
  // A 16 MiB page cache (SQLite's default is 2 MiB). Measured on the chat list of 1000 chats and
  // 100 000 messages (bench/storage): 2 MiB re-reads about 1300 pages from the file per list,
  // 8 MiB none; the rest is headroom. The cache fills only as pages are read.
  HALVO_TRY(storage.execute_batch("PRAGMA cache_size = -16384"));
  // Statement journals (the undo record of a savepoint or of a statement inside a transaction)
  // and temporary tables stay in memory. At the file default, a journal past 64 KiB spills to a
  // temporary file: storing one inbound message (its row, the journal entry under a savepoint
  // and the triggers' rows) wrote some fifteen pages to such a file on every call.
  HALVO_TRY(storage.execute_batch("PRAGMA temp_store = MEMORY"));
  return storage;
}

// What a database file holds: nothing, no bytes (with no WAL holding its pages), or pages.
enum class FileState { Missing, Empty, Written };

FileState database_file_state(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    return FileState::Missing;  // or unreadable: SQLite's open tells which
  }
  if (size != 0) {
    return FileState::Written;
  }
  std::filesystem::path wal = file;
  wal += "-wal";
  const auto wal_size = std::filesystem::file_size(wal, ec);
  return !ec && wal_size != 0 ? FileState::Written : FileState::Empty;
}

}  // namespace

core::Result<Storage> open_database_file(const std::filesystem::path& file) {
  HALVO_TRY_ASSIGN(auto db, open_connection(file));
  HALVO_TRY_ASSIGN(auto storage, configure(Storage(db)));
  // Checkpoints leave the commits (storage/wal_checkpoint.h).
  HALVO_TRY_ASSIGN(storage.wal_, attach_wal_hook(storage.raw(), file));
  return storage;
}

namespace {

// Held while a new database file is created and given its first page, so that a second opener
// in this process never takes the file it finds empty meanwhile for lost contents.
std::mutex g_creation_mutex;

// SQLite takes an empty file for a new database, so a profile database that lost its contents
// would come up as a profile never created, and the next creation would write over what is
// left. The file is written (the WAL switch stores its first page) in the same open_db call
// that creates it, so an existing empty file means lost contents, unless a write-ahead log
// still holds its pages: then SQLite reads them from there.
core::Result<Storage> open_profile_database(const std::filesystem::path& file) {
  if (database_file_state(file) == FileState::Written) {
    return open_database_file(file);
  }
  std::lock_guard lock(g_creation_mutex);
  if (database_file_state(file) == FileState::Empty) {
    return core::fail(core::AppError::internal(
        "profile database is empty (0 bytes): its contents are missing, so it is not opened as "
        "a new profile"));
  }
  return open_database_file(file);
}

}  // namespace

core::Result<Storage> open_db(const std::filesystem::path& profile_dir,
                              const OpenOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(profile_dir, ec);
  if (ec) {
    return core::fail(core::AppError::internal(ec.message()));
  }
  HALVO_TRY_ASSIGN(auto storage, open_profile_database(profile_dir / kDatabaseFileName));

  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.poisoned) {
    return core::fail(core::AppError::internal(std::string(kRegistryPoisoned)));
  }
  try {
    if (reg.dirs.contains(profile_dir.native())) {
      return storage;
    }
    // The mutex stays held across the migration: migrations are serialised process-wide and a
    // second opener of the same folder waits, then finds it registered.
    g_migration_runs.fetch_add(1, std::memory_order_relaxed);
    HALVO_TRY(run_migrations(storage, options.route_normalizer));
    HALVO_TRY(finish_interrupted_backup_import(storage, profile_dir));
    reg.dirs.insert(profile_dir.native());
  } catch (...) {
    reg.poisoned = true;
    return core::fail(core::AppError::internal(std::string(kRegistryPoisoned)));
  }
  return storage;
}

core::Result<bool> migration_registry_contains(const std::filesystem::path& dir) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.poisoned) {
    return core::fail(core::AppError::internal(std::string(kRegistryPoisoned)));
  }
  return reg.dirs.contains(dir.native());
}

core::Result<void> migration_registry_add(const std::filesystem::path& dir) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.poisoned) {
    return core::fail(core::AppError::internal(std::string(kRegistryPoisoned)));
  }
  try {
    reg.dirs.insert(dir.native());
  } catch (...) {
    reg.poisoned = true;
    return core::fail(core::AppError::internal(std::string(kRegistryPoisoned)));
  }
  return {};
}

core::Result<void> migration_registry_forget(const std::filesystem::path& dir) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.poisoned) {
    return core::fail(core::AppError::internal(std::string(kRegistryPoisoned)));
  }
  reg.dirs.erase(dir.native());
  return {};
}

std::uint64_t migration_run_count() noexcept {
  return g_migration_runs.load(std::memory_order_relaxed);
}

}  // namespace halvo::storage
