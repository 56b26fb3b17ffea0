// What get_app_status read from the active profile's database last time, kept so that a status
// call (sent at every boot, unlock and page load) does not open and count the database again
// while nothing has changed.
//
// An entry stands for one database file as it was at one commit mark (storage/wal_checkpoint.h:
// every commit by a connection of this process moves the mark) and for one lock state: a new
// profile location, a replaced file (another device or inode: a restored backup, a deleted and
// re-created profile), any commit, a lock and an unlock each make it miss. The program is the
// only writer of its profile (the instance lock), so no commit goes unseen.
//
// Thread-safe: status calls run on the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace halvo::api {

struct AppStatusCounts {
  bool initialized = false;
  std::optional<std::string> display_name_hint;
  std::string connect_policy;
  std::int64_t known_contact_routes = 0;
  std::int64_t contacts_count = 0;
  std::int64_t chats_count = 0;
  std::int64_t pending_outbox_count = 0;
  std::int64_t failed_outbox_count = 0;
  std::int64_t bootstrap_nodes_count = 0;
};

struct AppStatusKey {
  std::string location;  // the profile folder's path as the system takes it
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t commit_mark = 0;
  std::uint64_t lock_generation = 0;
  bool unlocked = false;
  bool operator==(const AppStatusKey&) const = default;
};

class AppStatusCache {
 public:
  [[nodiscard]] std::optional<AppStatusCounts> find(const AppStatusKey& key) const {
    std::lock_guard lock(mutex_);
    if (entry_ && entry_->first == key)
      return entry_->second;
    return std::nullopt;
  }
  void store(AppStatusKey key, AppStatusCounts counts) {
    std::lock_guard lock(mutex_);
    entry_.emplace(std::move(key), std::move(counts));
    ++fills_;
  }
  // How many times the counts were read from a database and stored (for tests).
  [[nodiscard]] std::uint64_t fills() const {
    std::lock_guard lock(mutex_);
    return fills_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entry_.reset();
  }

 private:
  mutable std::mutex mutex_;  // guards entry_
  std::optional<std::pair<AppStatusKey, AppStatusCounts>> entry_;
  std::uint64_t fills_ = 0;
};

}  // namespace halvo::api
