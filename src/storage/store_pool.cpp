#include "storage/store_pool.h"

#include <sys/stat.h>

#include <utility>

namespace halvo::storage {
namespace {

struct FileId {
  dev_t device;
  ino_t inode;
};

std::optional<FileId> database_file_id(const std::filesystem::path& profile_dir) {
  struct stat info {};
  std::filesystem::path file = profile_dir / kDatabaseFileName;
  if (::stat(file.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return FileId{info.st_dev, info.st_ino};
}

}  // namespace

PooledStore::~PooledStore() {
  if (pool_ != nullptr && storage_ && !storage_->in_transaction()) {
    pool_->give_back(std::move(dir_), device_, inode_, std::move(*storage_));
  }
}

core::Result<PooledStore> StorePool::acquire(const std::filesystem::path& profile_dir) {
  std::vector<Idle> stale;  // closed after the mutex is released
  std::optional<FileId> current = database_file_id(profile_dir);
  {
    std::lock_guard guard(mutex_);
    std::optional<Idle> found;
    // The connection given back last is lent first: SQLite drops a connection's page cache when
    // another connection of the file has committed since its last read, so the one most likely
    // to read its pages from memory is the one that wrote last (a delivery's steps follow each
    // other: the send, its collection, its outcome; the inbound apply, then the chat's page).
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      auto& idle = *it;
      bool same_file = current && idle.dir == profile_dir && idle.device == current->device &&
                       idle.inode == current->inode;
      if (same_file && found) {
        continue;
      }
      if (same_file) {
        found.emplace(std::move(idle));
      } else {
        stale.push_back(std::move(idle));
      }
      idle.dir.clear();  // marks the slot moved from
    }
    std::erase_if(idle_, [](const Idle& idle) { return idle.dir.empty(); });
    if (found) {
      return PooledStore(this, std::move(found->dir), found->device, found->inode,
                         std::move(found->storage));
    }
  }
  stale.clear();
  HALVO_TRY_ASSIGN(auto opened, open_db(profile_dir));
  std::optional<FileId> id = database_file_id(profile_dir);
  if (!id) {
    // Not a file the pool can recognise again: lend it once, then close it.
    return PooledStore(nullptr, profile_dir, 0, 0, std::move(opened));
  }
  return PooledStore(this, profile_dir, id->device, id->inode, std::move(opened));
}

void StorePool::give_back(std::filesystem::path dir, dev_t device, ino_t inode, Storage storage) {
  std::unique_lock guard(mutex_);
  if (idle_.size() < capacity_) {
    idle_.push_back(Idle{std::move(dir), device, inode, std::move(storage)});
    return;
  }
  guard.unlock();
  // A full pool: `storage` closes here, outside the mutex (a last close checkpoints the log).
}

std::size_t StorePool::idle_count() const {
  std::lock_guard guard(mutex_);
  return idle_.size();
}

core::Result<PooledStore> borrow_db(StorePool* pool, const std::filesystem::path& profile_dir) {
  if (pool != nullptr) {
    return pool->acquire(profile_dir);
  }
  HALVO_TRY_ASSIGN(auto opened, open_db(profile_dir));
  return PooledStore(nullptr, profile_dir, 0, 0, std::move(opened));
}

}  // namespace halvo::storage
