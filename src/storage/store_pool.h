// Store connections of a profile kept open between the steps that use them.
//
// Opening a connection costs about a millisecond (SQLite reads and parses the whole schema on
// the first statement, and the statement cache starts empty), which was a third of a
// send_message, and the same again in every step of a delivery. The pool keeps a few idle
// connections of one profile folder and hands them out again, each with its cached statements.
//
// A connection goes back to the pool only when no transaction is left open on it. One is handed
// out again only for the same folder and the same database file: the file's device and inode are
// compared at every acquire, so a file that was deleted or replaced (a deleted profile, a
// restored backup) is never written through a connection to the old one. An idle connection
// keeps its file's inode alive, so the pair cannot be reused by a new file meanwhile.
//
// Thread-safe: the users run on several threads and each takes its own connection.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::storage {

class StorePool;

// A connection lent by the pool; it goes back (or is closed) when the lease ends.
class PooledStore {
 public:
  PooledStore(StorePool* pool, std::filesystem::path dir, dev_t device, ino_t inode,
              Storage storage)
      : pool_(pool),
        dir_(std::move(dir)),
        device_(device),
        inode_(inode),
        storage_(std::move(storage)) {}
  PooledStore(PooledStore&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)),
        dir_(std::move(other.dir_)),
        device_(other.device_),
        inode_(other.inode_),
        storage_(std::move(other.storage_)) {}
  PooledStore& operator=(PooledStore&&) = delete;
  PooledStore(const PooledStore&) = delete;
  PooledStore& operator=(const PooledStore&) = delete;
  ~PooledStore();

  // The lease stands in for the connection wherever a body takes a Storage&.
  operator Storage&() noexcept { return *storage_; }  // NOLINT(google-explicit-constructor)
  Storage& operator*() noexcept { return *storage_; }
  Storage* operator->() noexcept { return &*storage_; }

 private:
  StorePool* pool_;  // null: closes the connection at the end (also once moved from)
  std::filesystem::path dir_;
  dev_t device_;
  ino_t inode_;
  std::optional<Storage> storage_;
};

class StorePool {
 public:
  explicit StorePool(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // A connection to the store in `profile_dir`: the idle one of the same file given back last,
  // or a new one (open_db, with its first-open migrations).
  [[nodiscard]] core::Result<PooledStore> acquire(const std::filesystem::path& profile_dir);

  [[nodiscard]] std::size_t idle_count() const;

  // Four covers the command executor and the blocking pool's usual concurrency; more idle
  // connections would only hold file descriptors.
  static constexpr std::size_t kDefaultCapacity = 4;
  // The program's one pool, shared by its commands, its node and the node's outbox worker.
  static constexpr std::size_t kProgramCapacity = 8;

 private:
  friend class PooledStore;
  struct Idle {
    std::filesystem::path dir;
    dev_t device;
    ino_t inode;
    Storage storage;
  };
  void give_back(std::filesystem::path dir, dev_t device, ino_t inode, Storage storage);

  std::size_t capacity_;
  mutable std::mutex mutex_;  // guards idle_
  std::vector<Idle> idle_;
};

// A connection from `pool`, or without one a fresh connection closed when the lease ends (the
// callers that run without a pool, as in tests).
[[nodiscard]] core::Result<PooledStore> borrow_db(StorePool* pool,
                                                  const std::filesystem::path& profile_dir);

}  // namespace halvo::storage
