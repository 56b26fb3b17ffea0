// What commands read from the active profile's database, kept in memory while nothing changes,
// so that a repeated read (the settings pages, the lists of proxies and helper nodes, asked for
// at every page load and after every change) touches no page of the database.
//
// A value stands for one database file as it was at one commit mark (storage/wal_checkpoint.h:
// every commit by a connection of this process moves the mark, and no earlier record of any
// file had the same mark) and for one session: a new profile location, a replaced file (another
// device or inode: a restored backup, a deleted and re-created profile), any commit, a lock and
// a newly installed session each make it miss. The program is the only writer of its profile
// (the instance lock), so no commit goes unseen; a write that SQLite's write-ahead log hook does
// not report (a backup copied into the live file) moves the mark itself
// (storage/backup_restore.cpp).
//
// Only answers that were read successfully are kept; errors (a locked profile) are read again
// each time. Some values hold what was decrypted with the session's key (proxy labels, hosts and
// user names; never a password): the context drops every value at each lock and each new
// session (invalidate), and a value read under an earlier session is never stored, so nothing
// decrypted outlives the session it was read under. Texts are wiped when they are dropped.
//
// Thread-safe: commands run on the page threads and the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvo::api {

class CommandContext;

struct StoreReadKey {
  std::string location;  // the profile folder's path as the system takes it
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t commit_mark = 0;
  std::uint64_t epoch = 0;  // StoreReadCache::epoch when the key was read
  bool unlocked = false;
  bool operator==(const StoreReadKey&) const = default;
};

// The database file of the profile folder `location` (its path as text), composed once per
// thread and folder: composing a path splits it into its components, which cost more than the
// rest of a kept answer's look-up, and the folder changes only when another profile is made
// active. Valid until the thread's next call.
[[nodiscard]] const std::filesystem::path& profile_database_file(const std::string& location);

// The key of what the active profile's database holds now, or none when it cannot be told (no
// file yet, or no connection of this process has it open, so its commits are not followed):
// then nothing may be kept. Read it before reading the rows it stands for.
[[nodiscard]] std::optional<StoreReadKey> current_store_key(const CommandContext& context);

// Whether `slot` holds a value read at the active profile's current commit mark under the
// current session, judged without looking at the file itself (no stat): the shell's hint that a
// FromStore command will answer from memory. The command's own look-up still checks the file;
// on the rare miss (a file replaced without a commit) it reads the database where it runs.
[[nodiscard]] bool holds_current_value(const CommandContext& context, std::string_view slot);

class StoreReadCache {
 public:
  StoreReadCache() = default;
  StoreReadCache(const StoreReadCache&) = delete;
  StoreReadCache& operator=(const StoreReadCache&) = delete;

  // The value kept for `slot` at `key`, if any. `slot` names what was read (a command's name).
  template <class T>
  [[nodiscard]] std::shared_ptr<const T> find(std::string_view slot,
                                              const StoreReadKey& key) const {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.slot == slot && entry.type == type_tag<T>() && entry.key == key) {
        return std::static_pointer_cast<const T>(entry.value);
      }
    }
    return nullptr;
  }

  // Keeps `value` for `slot` at `key`, in place of what the slot held; dropped when the key was
  // read before the last invalidate. `slot` must outlive the cache (a literal or a command
  // table's name).
  // Whether `slot` holds a value whose key matches `key` in all but the file's device and
  // inode (holds_current_value).
  [[nodiscard]] bool holds_at_mark(std::string_view slot, const StoreReadKey& key) const {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.slot == slot) {
        return entry.key.commit_mark == key.commit_mark && entry.key.epoch == key.epoch &&
               entry.key.unlocked == key.unlocked && entry.key.location == key.location;
      }
    }
    return false;
  }

  template <class T>
  void store(std::string_view slot, StoreReadKey key, T value) {
    std::shared_ptr<const T> kept(new T(std::move(value)), [](T* gone) {
      wipe(*gone);
      delete gone;
    });
    std::lock_guard lock(mutex_);
    if (key.epoch != epoch_) {
      return;
    }
    ++fills_;
    for (Entry& entry : entries_) {
      if (entry.slot == slot) {
        entry = Entry{slot, type_tag<T>(), std::move(key), std::move(kept)};
        return;
      }
    }
    entries_.push_back(Entry{slot, type_tag<T>(), std::move(key), std::move(kept)});
  }

  // Drops every value and starts a new epoch: keys read before no longer match, and what a read
  // that was running meanwhile brings is not kept. At each lock and each new session.
  void invalidate() {
    std::vector<Entry> dropped;
    {
      std::lock_guard lock(mutex_);
      ++epoch_;
      dropped.swap(entries_);
    }
  }

  [[nodiscard]] std::uint64_t epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
  }
  // How many values were stored (for tests: a hit stores nothing).
  [[nodiscard]] std::uint64_t fills() const {
    std::lock_guard lock(mutex_);
    return fills_;
  }
  // How many slots hold a value (for tests).
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // Overwrites a dropped text's bytes; a value with a wipe() member wipes itself, others hold
  // nothing to wipe.
  static void wipe(std::string& text) noexcept;
  template <class T>
  static void wipe(T& value) noexcept {
    if constexpr (requires { value.wipe(); }) {
      value.wipe();
    }
  }

 private:
  template <class T>
  static const void* type_tag() noexcept {
    static const char tag = 0;
    return &tag;
  }

  struct Entry {
    std::string_view slot;
    const void* type;
    StoreReadKey key;
    std::shared_ptr<const void> value;
  };

  mutable std::mutex mutex_;  // guards the members below
  std::vector<Entry> entries_;
  std::uint64_t epoch_ = 0;
  std::uint64_t fills_ = 0;
};

}  // namespace halvo::api
