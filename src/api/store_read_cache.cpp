#include "api/store_read_cache.h"

#include <filesystem>
#include <string>

#include "api/context.h"
#include "api/file_watch.h"
#include "crypto/secret.h"
#include "storage/db.h"
#include "storage/wal_checkpoint.h"

namespace halvo::api {

const std::filesystem::path& profile_database_file(const std::string& location) {
  thread_local std::string folder;
  thread_local std::filesystem::path file;
  if (file.empty() || folder != location) {
    file = std::filesystem::path(location) / storage::kDatabaseFileName;
    folder = location;
  }
  return file;
}

std::optional<StoreReadKey> current_store_key(const CommandContext& context) {
  // The epoch first: a lock or a new session from here on makes what is read now unkeepable.
  const std::uint64_t epoch = context.store_reads().epoch();
  const bool unlocked = context.port().unlocked();
  std::string location = context.port().active_profile_folder();
  const std::filesystem::path& file = profile_database_file(location);
  // The file's device and inode as a stat now tells them (api/file_watch.h: without the stat
  // while its watch saw nothing).
  const std::optional<FileState> state = watched_file_state(file.native());
  if (!state) {
    return std::nullopt;
  }
  // The mark before anything is read: a commit from here on moves it.
  const auto mark = storage::file_commit_mark(file);
  if (!mark) {
    return std::nullopt;
  }
  return StoreReadKey{std::move(location), state->device, state->inode, *mark, epoch, unlocked};
}

bool holds_current_value(const CommandContext& context, std::string_view slot) {
  StoreReadKey key;
  key.epoch = context.store_reads().epoch();
  key.unlocked = context.port().unlocked();
  std::string location = context.port().active_profile_folder();
  const auto mark = storage::file_commit_mark(profile_database_file(location));
  if (!mark) {
    return false;
  }
  key.commit_mark = *mark;
  key.location = std::move(location);
  return context.store_reads().holds_at_mark(slot, key);
}

void StoreReadCache::wipe(std::string& text) noexcept {
  crypto::secure_wipe(text);
}

}  // namespace halvo::api
