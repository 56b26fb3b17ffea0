// The profile database opener and the store handle.
//
// `open_db` turns a profile folder into a `Storage`: one freshly opened SQLite connection to
// "halvo.sqlite3" in that folder, in WAL mode with synchronous NORMAL and a 5 s busy timeout,
// carrying the current schema (the migrations run once per folder per process). A Storage is
// owned by one caller for one operation, used by one thread at a time and closed when dropped.
// It holds no key: operations on encrypted columns take the 32-byte storage key as an argument.
//
// Errors: every SQLite failure becomes Internal with SQLite's own text (a write that still meets
// another connection's write lock after the busy timeout: "database is locked"); a failing
// folder creation becomes Internal with the operating system's text; a failing migration step
// gives DatabaseMigrationFailed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "storage/statement.h"

struct sqlite3;

namespace halvo::storage {

class StatementCache;
class Transaction;
struct ControlStatements;
struct WalHookContext;

inline constexpr std::string_view kDatabaseFileName = "halvo.sqlite3";
inline constexpr int kBusyTimeoutMs = 5000;

// How a transaction takes the write lock. Deferred takes it with the first write; Immediate
// takes it at BEGIN, so a transaction that reads and then writes waits for a concurrent writer
// (busy timeout) instead of failing at its first write because its read snapshot is stale.
enum class TransactionKind { Deferred, Immediate };

// The canonical form of a stored contact route (multiaddress text, peer id text), or none when
// the route has no canonical form. An empty normaliser stands for normalize_route_multiaddr
// (storage/contact_routes.h).
using RouteNormalizer =
    std::function<std::optional<std::string>(std::string_view multiaddr, std::string_view peer_id)>;

// What open_db takes besides the folder.
struct OpenOptions {
  // Used by the per-open maintenance, which deletes every stored contact route it gives no
  // canonical form.
  RouteNormalizer route_normalizer;
};

class Storage {
 public:
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  Storage(Storage&& other) noexcept;
  Storage& operator=(Storage&& other) noexcept;
  ~Storage();

  // A prepared statement from the cache of 16 (least recently used finalised first). The
  // statement returns to the cache when destroyed and must not outlive this Storage.
  [[nodiscard]] core::Result<Statement> prepare_cached(std::string_view sql);
  // A prepared statement outside the cache, finalised when destroyed.
  [[nodiscard]] core::Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters (schema batches, pragmas).
  [[nodiscard]] core::Result<void> execute_batch(std::string_view sql);
  // Runs one statement without parameters or rows from a small set kept prepared apart from
  // the statement cache: the transaction control that every write runs (BEGIN, COMMIT,
  // SAVEPOINT and RELEASE of a fixed name), parsed once per connection instead of on every
  // call. Texts are fixed by the code, never outside text.
  [[nodiscard]] core::Result<void> execute_control(std::string_view sql);
  // Prepares through the cache, binds and runs; returns the number of rows changed.
  [[nodiscard]] core::Result<std::int64_t> execute(std::string_view sql,
                                                   std::initializer_list<SqlParam> params = {});

  // Begins a transaction; the guard rolls it back unless committed.
  [[nodiscard]] core::Result<Transaction> begin(TransactionKind kind = TransactionKind::Deferred);
  // Whether a transaction is open on the connection.
  [[nodiscard]] bool in_transaction() const noexcept;

  // "SELECT COUNT(*) FROM <table>". The table name must be one of the schema's own table names
  // fixed by the caller; any other name is refused without running SQL.
  [[nodiscard]] core::Result<std::int64_t> count_table_rows(std::string_view table);

  // ---- settings rows (storage/settings.cpp); values are plain text, never encrypted ----

  // The stored value exactly as stored (an empty value is present), or none when no row.
  [[nodiscard]] core::Result<std::optional<std::string>> get_app_meta(std::string_view key);
  // Upsert in one statement; stamps updated_at with the current time.
  [[nodiscard]] core::Result<void> set_app_meta(std::string_view key, std::string_view value);
  [[nodiscard]] core::Result<bool> get_close_to_tray();
  [[nodiscard]] core::Result<bool> get_offline_delivery_enabled();
  // (media, other): media is off only for exactly "0", other on only for exactly "1".
  [[nodiscard]] core::Result<std::pair<bool, bool>> get_attachment_auto_accept();
  [[nodiscard]] core::Result<std::string> get_notification_preview_mode();
  [[nodiscard]] core::Result<void> set_notification_preview_mode(std::string_view mode);
  // The trimmed hint; none when absent or blank.
  [[nodiscard]] core::Result<std::optional<std::string>> get_profile_display_name_hint();
  // Stores the trimmed name; a blank name changes nothing and succeeds.
  [[nodiscard]] core::Result<void> set_profile_display_name_hint(std::string_view name);

  // ---- maintenance (storage/migrations.cpp) ----

  // Deletes every contact route that the normaliser gives no canonical form; returns the number
  // of deleted rows.
  [[nodiscard]] core::Result<std::int64_t> dedupe_contact_routes(
      const RouteNormalizer& normalizer = {});

  // The error of the last failed call on this connection, as Internal with SQLite's text.
  [[nodiscard]] core::AppError last_error() const;
  [[nodiscard]] std::size_t cached_statement_count() const noexcept;
  // How many statements prepare_cached (and execute) prepared anew on this connection: a hot
  // path that keeps preparing uses more statements than the cache holds.
  [[nodiscard]] std::size_t cache_prepare_count() const noexcept;
  [[nodiscard]] sqlite3* raw() const noexcept { return db_; }
  // How many write transactions this connection committed (each adds to the write-ahead log;
  // storage/wal_checkpoint.h): the hot paths' tests count their commits with it.
  [[nodiscard]] std::uint64_t commit_count() const noexcept;
  // Tells the file's readers of a write made past the commit hook (pages copied in through
  // SQLite's backup API): moves its commit mark (storage/wal_checkpoint.h).
  void note_write_outside_hook() noexcept;

 private:
  friend core::Result<Storage> open_db(const std::filesystem::path& profile_dir,
                                       const OpenOptions& options);
  friend core::Result<Storage> open_database_file(const std::filesystem::path& file);
  explicit Storage(sqlite3* db);
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;  // stable address: cached statements point to it
  std::unique_ptr<ControlStatements> control_;
  std::unique_ptr<WalHookContext> wal_;  // stable address: the commit hook points to it
};

// Ends a transaction exactly once: commit() runs COMMIT; destruction without a commit runs
// ROLLBACK when the connection is still inside a transaction. Must not outlive its Storage.
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept : storage_(std::exchange(other.storage_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  [[nodiscard]] core::Result<void> commit();
  // Gives up the transaction; a no-op once committed or rolled back.
  void rollback() noexcept;

 private:
  friend class Storage;
  explicit Transaction(Storage* storage) : storage_(storage) {}
  Storage* storage_;
};

// Opens (creating when needed) "halvo.sqlite3" in the profile folder, creating the folder and
// its parents, configures the connection and runs the migrations on the first successful open
// of the folder in this process. An existing "halvo.sqlite3" of 0 bytes with no write-ahead log
// holding its pages is refused (Internal "profile database is empty (0 bytes): ..."), never
// turned into a new empty database.
[[nodiscard]] core::Result<Storage> open_db(const std::filesystem::path& profile_dir,
                                            const OpenOptions& options = {});

// Opens and configures a database file without migrating it (tests, tools, backup copies).
[[nodiscard]] core::Result<Storage> open_database_file(const std::filesystem::path& file);

// The process-wide registry of migrated profile folders, keyed by the folder path exactly as
// given to open_db (no canonicalisation). All three take the registry mutex.
[[nodiscard]] core::Result<bool> migration_registry_contains(const std::filesystem::path& dir);
[[nodiscard]] core::Result<void> migration_registry_add(const std::filesystem::path& dir);
[[nodiscard]] core::Result<void> migration_registry_forget(const std::filesystem::path& dir);

}  // namespace halvo::storage
