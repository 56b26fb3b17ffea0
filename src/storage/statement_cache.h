// The per-connection cache of prepared statements, keyed by SQL text, least recently used first
// out. The entries sit in one array with each text's hash, so that a lookup compares integers
// and reads text only on a match (a list walked by text comparison cost a few per cent of an
// inbound message's thread at 64 entries). A statement handed out leaves the cache until it is
// destroyed, so two uses of the same text at once each get their own statement. Owned by one
// Storage; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "storage/statement.h"

namespace halvo::storage {

class StatementCache {
 public:
  // One connection serves several steps in turn (the pool lends the connection that wrote
  // last): a send, the outbox worker's collection and outcome, an inbound apply with its
  // lookups, the chat's page. Together they use some fifty texts; at 16 a cycle through them
  // evicted each statement before its next use and prepared it again every time.
  static constexpr std::size_t kCapacity = 64;

  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // A cached statement for this text, or a newly prepared one.
  [[nodiscard]] core::Result<Statement> take(std::string_view sql);
  // Called by a cached Statement when it is destroyed.
  void give_back(std::string sql, sqlite3_stmt* stmt) noexcept;
  // Finalises every cached statement.
  void clear() noexcept;

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  // How many statements take() had to prepare because the text was not cached.
  [[nodiscard]] std::size_t prepared_count() const noexcept { return prepared_; }

 private:
  struct Entry {
    std::size_t hash;
    std::uint64_t given_back;  // the tick of its last return: the smallest goes first
    std::string sql;
    sqlite3_stmt* stmt;
  };
  sqlite3* db_;
  std::vector<Entry> entries_;
  std::uint64_t ticks_ = 0;
  std::size_t prepared_ = 0;
};

}  // namespace halvo::storage
