#include "storage/wal_checkpoint.h"

#include <sqlite3.h>

#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "storage/db.h"

namespace halvo::storage {
namespace {

const core::Logger kLog{"halvo::storage::wal_checkpoint"};

// The files this process has opened, so that all connections of one file share its record.
struct FileRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<WalFileState>> files;
};

FileRegistry& files() {
  static FileRegistry instance;
  return instance;
}

std::atomic<std::uint64_t> g_commit_marks{0};

std::uint64_t next_mark() {
  return g_commit_marks.fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::shared_ptr<WalFileState> file_state(const std::string& file) {
  auto& reg = files();
  std::lock_guard lock(reg.mutex);
  auto& slot = reg.files[file];
  if (auto state = slot.lock())
    return state;
  auto state = std::make_shared<WalFileState>();
  state->file = file;
  state->commit_mark.store(next_mark(), std::memory_order_release);
  slot = state;
  // Records of files no connection holds any more are dropped as new ones come.
  std::erase_if(reg.files, [](const auto& entry) { return entry.second.expired(); });
  return state;
}

std::mutex g_installed_mutex;
std::shared_ptr<WalCheckpointer> g_installed;  // guarded by g_installed_mutex

std::shared_ptr<WalCheckpointer> installed() {
  std::lock_guard lock(g_installed_mutex);
  return g_installed;
}

int on_wal_commit(void* context, sqlite3* db, const char* schema, int log_pages) {
  auto* hook = static_cast<WalHookContext*>(context);
  ++hook->commits;
  hook->file->commit_mark.store(next_mark(), std::memory_order_release);
  if (auto checkpointer = installed()) {
    checkpointer->on_commit(hook->file, log_pages);
  } else if (log_pages >= kPassiveCheckpointPages) {
    // No checkpointer to hand it to: checkpoint here, after the commit, as SQLite's automatic
    // checkpoint would have.
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

core::Result<void> run_checkpoint(Storage& storage, int mode) {
  int log_frames = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(storage.raw(), "main", mode, &log_frames, &copied);
  // Busy: a reader or writer was still in the way; what could be copied was, the rest waits for
  // the next checkpoint.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    return core::fail(storage.last_error());
  return {};
}

core::Result<void> checkpoint_file(const std::filesystem::path& file, int mode) {
  HALVO_TRY_ASSIGN(auto storage, open_database_file(file));
  return run_checkpoint(storage, mode);
}

}  // namespace

core::Result<std::unique_ptr<WalHookContext>> attach_wal_hook(sqlite3* db,
                                                              const std::filesystem::path& file) {
  auto context = std::make_unique<WalHookContext>();
  context->file = file_state(file.native());
  // Installing a commit hook replaces SQLite's automatic checkpoint; the pragma says so too, so
  // that nothing turns it back on by accident.
  if (sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr) != SQLITE_OK)
    return core::fail(core::AppError::internal(sqlite3_errmsg(db)));
  const std::string limit = fmt::format("PRAGMA journal_size_limit = {}", kWalSizeLimitBytes);
  if (sqlite3_exec(db, limit.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return core::fail(core::AppError::internal(sqlite3_errmsg(db)));
  sqlite3_wal_hook(db, &on_wal_commit, context.get());
  return context;
}

WalCheckpointer::WalCheckpointer(
    std::function<void(Job)> post,
    std::function<void(std::chrono::steady_clock::duration, Job)> post_after,
    const core::Clock& clock)
    : post_(std::move(post)), post_after_(std::move(post_after)), clock_(clock) {}

void WalCheckpointer::on_commit(const std::shared_ptr<WalFileState>& file, int log_pages) {
  file->last_commit_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 clock_.monotonic_now().time_since_epoch())
                                 .count(),
                             std::memory_order_relaxed);
  if (!file->written_since_full.exchange(true, std::memory_order_acq_rel)) {
    std::lock_guard lock(mutex_);
    written_[file->file] = file;
    arm_idle();
  }
  if (log_pages < kPassiveCheckpointPages ||
      file->passive_pending.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  // The file may queue the next one once this job has run, or been dropped unrun (a pool that
  // stopped): the guard clears the mark either way.
  struct Pending {
    explicit Pending(std::shared_ptr<WalFileState> f) : file(std::move(f)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    std::shared_ptr<WalFileState> file;
    ~Pending() { file->passive_pending.store(false, std::memory_order_release); }
  };
  post_([weak = weak_from_this(), pending = std::make_shared<Pending>(file)] {
    if (auto done = checkpoint_passive(pending->file->file); !done)
      core::log_warn(kLog, "passive checkpoint failed", {{"err", done.error().message()}});
    if (auto self = weak.lock())
      self->passive_runs_.fetch_add(1, std::memory_order_relaxed);
  });
}

void WalCheckpointer::arm_idle() {
  if (idle_armed_)
    return;
  idle_armed_ = true;
  post_after_(kIdleCheckpointDelay, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->run_idle(self->clock_.monotonic_now());
  });
}

std::size_t WalCheckpointer::run_idle(std::chrono::steady_clock::time_point now) {
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto delay_ns = std::chrono::nanoseconds(kIdleCheckpointDelay).count();
  std::vector<std::shared_ptr<WalFileState>> due;
  {
    std::lock_guard lock(mutex_);
    idle_armed_ = false;
    for (auto it = written_.begin(); it != written_.end();) {
      auto file = it->second.lock();
      if (!file) {
        it = written_.erase(it);
        continue;
      }
      if (now_ns - file->last_commit_ns.load(std::memory_order_relaxed) >= delay_ns) {
        // Cleared under the mutex: a commit from here on marks the file written again.
        file->written_since_full.store(false, std::memory_order_release);
        due.push_back(std::move(file));
        it = written_.erase(it);
        continue;
      }
      ++it;
    }
    if (!written_.empty())
      arm_idle();
  }
  for (const auto& file : due) {
    if (auto done = checkpoint_file(file->file, SQLITE_CHECKPOINT_TRUNCATE); !done)
      core::log_warn(kLog, "idle checkpoint failed", {{"err", done.error().message()}});
    full_runs_.fetch_add(1, std::memory_order_relaxed);
  }
  return due.size();
}

std::optional<std::uint64_t> file_commit_mark(const std::filesystem::path& file) {
  auto& reg = files();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.files.find(file.native());
  if (it == reg.files.end())
    return std::nullopt;
  const auto state = it->second.lock();
  if (!state)
    return std::nullopt;
  return state->commit_mark.load(std::memory_order_acquire);
}

void note_write_outside_hook(WalHookContext& hook) noexcept {
  hook.file->commit_mark.store(next_mark(), std::memory_order_release);
}

void install_wal_checkpointer(std::shared_ptr<WalCheckpointer> checkpointer) {
  std::lock_guard lock(g_installed_mutex);
  g_installed = std::move(checkpointer);
}

void uninstall_wal_checkpointer(const WalCheckpointer* checkpointer) {
  std::lock_guard lock(g_installed_mutex);
  if (g_installed.get() == checkpointer)
    g_installed.reset();
}

core::Result<void> checkpoint_passive(const std::filesystem::path& file) {
  return checkpoint_file(file, SQLITE_CHECKPOINT_PASSIVE);
}

core::Result<void> checkpoint_full(const std::filesystem::path& profile_dir) {
  const auto file = profile_dir / kDatabaseFileName;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec))
    return {};
  return checkpoint_file(file, SQLITE_CHECKPOINT_TRUNCATE);
}

}  // namespace halvo::storage
