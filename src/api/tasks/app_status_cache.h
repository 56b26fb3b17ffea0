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
// Beside the counts it keeps the text of the last status answer with the view it was written
// from (the counts, the session's name, the node's and the proxy's state): a status call whose
// view writes the same text (same_app_status_text) answers it without writing it again. The text
// holds the session's name, so the lock drops it (forget_written, with its bytes overwritten).
//
// Thread-safe: status calls run on the blocking pool and the page threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/views/profile_views.h"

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
  // The text kept for a view that writes the same text as `view`, if any.
  [[nodiscard]] std::optional<std::string> find_written(const AppStatusView& view) const {
    std::lock_guard lock(mutex_);
    if (written_ && same_app_status_text(written_->view, view))
      return written_->json;
    return std::nullopt;
  }
  // Keeps `json`, the text written from `view`, in place of the text kept before.
  void store_written(AppStatusView view, std::string json) {
    std::optional<WrittenStatus> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(written_);
      written_.emplace(WrittenStatus{std::move(view), std::move(json)});
      ++writes_;
    }
    wipe(dropped);
  }
  void forget_written() {
    std::optional<WrittenStatus> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(written_);
    }
    wipe(dropped);
  }
  // How many times a status text was written and kept (for tests).
  [[nodiscard]] std::uint64_t writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Drops the counts and the kept text.
  void clear() {
    std::optional<WrittenStatus> dropped;
    {
      std::lock_guard lock(mutex_);
      entry_.reset();
      dropped.swap(written_);
    }
    wipe(dropped);
  }

 private:
  struct WrittenStatus {
    AppStatusView view;
    std::string json;
  };
  // Overwrites the name in a dropped text and view.
  static void wipe(std::optional<WrittenStatus>& dropped) noexcept;

  mutable std::mutex mutex_;  // guards the members below
  std::optional<std::pair<AppStatusKey, AppStatusCounts>> entry_;
  std::optional<WrittenStatus> written_;
  std::uint64_t fills_ = 0;
  std::uint64_t writes_ = 0;
};

}  // namespace halvo::api
