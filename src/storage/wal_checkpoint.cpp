#include "storage/wal_checkpoint.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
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

// The record of a file some connection of this process still holds open, or none.
std::shared_ptr<WalFileState> open_file_state(const std::filesystem::path& file) {
  auto& reg = files();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.files.find(file.native());
  return it == reg.files.end() ? nullptr : it->second.lock();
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
  hook->file->log_pages.store(log_pages, std::memory_order_relaxed);
  if (auto checkpointer = installed()) {
    checkpointer->on_commit(hook->file, log_pages);
    if (log_pages >= kWriterWaitPages &&
        log_pages >= hook->file->next_wait_pages.load(std::memory_order_relaxed))
      checkpointer->catch_up(*hook->file);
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

// What one checkpoint left: SQLite's answer, the frames in the log and those copied from it
// (-1 when it did not run).
struct CheckpointOutcome {
  int rc = SQLITE_OK;
  int log = -1;
  int copied = -1;
};

CheckpointOutcome checkpoint_on(sqlite3* db, int mode) {
  CheckpointOutcome out;
  out.rc = sqlite3_wal_checkpoint_v2(db, "main", mode, &out.log, &out.copied);
  return out;
}

// The file's checkpoint connection, opened by its first checkpoint (the caller holds
// checkpoint_mutex). It never writes a row, so it needs no schema and no commit hook; it never
// creates the file, so a checkpoint queued for a file that went does not bring back an empty one.
core::Result<sqlite3*> checkpoint_connection(WalFileState& file) {
  if (file.checkpoint_db != nullptr)
    return file.checkpoint_db;
  std::string name = file.file;
  // As open_db's own connections: a name starting with "file:" stays a plain file name.
  if (name.starts_with("file:"))
    name.insert(0, "./");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::string detail = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return core::fail(core::AppError::internal(std::move(detail)));
  }
  // Its checkpoints sync as the writers' connections do; reading the header opens the log.
  if (sqlite3_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA schema_version", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    std::string detail = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return core::fail(core::AppError::internal(std::move(detail)));
  }
  file.checkpoint_db = db;
  return db;
}

// Before a restart: at most this many more passive copies while pages are left to copy.
constexpr int kExtraPassiveCopies = 3;

// How a checkpoint that holds the writers back waits for the writer or the readers in its way:
// in steps of 25 us doubling up to 1 ms, at most kCheckpointBusyWait per wait. SQLite's own
// busy handler sleeps 1, 2, 5, then 10 ms: a restart that met a reader still in the log (a
// look-up of a few microseconds) kept every writer of the file waiting for at least a
// millisecond behind it, with the writer lock held and nothing left to copy.
// The bound counts from the first wait of the checkpoint, whatever count SQLite passes.
struct BriefBusyWait {
  std::optional<std::chrono::steady_clock::time_point> started;
};

int brief_busy_wait(void* arg, int count) {
  auto* wait = static_cast<BriefBusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (!wait->started)
    wait->started = now;
  const auto waited = now - *wait->started;
  if (waited >= kCheckpointBusyWait)
    return 0;
  const auto step = std::min<std::chrono::steady_clock::duration>(
      std::chrono::microseconds(25 << std::clamp(count, 0, 6)), std::chrono::milliseconds(1));
  std::this_thread::sleep_for(
      std::min<std::chrono::steady_clock::duration>(step, kCheckpointBusyWait - waited));
  return 1;
}

// A checkpoint that holds the writers back, on the file's checkpoint connection (the caller
// holds the file's checkpoint_mutex), waiting at most kCheckpointBusyWait for the writer and
// for the readers in its way.
CheckpointOutcome checkpoint_waiting_briefly(sqlite3* db, int mode) {
  BriefBusyWait wait;
  sqlite3_busy_handler(db, brief_busy_wait, &wait);
  const CheckpointOutcome out = checkpoint_on(db, mode);
  sqlite3_busy_timeout(db, 0);  // no handler is left pointing at `wait`
  return out;
}

}  // namespace

WalFileState::~WalFileState() {
  // The last connection of this process to the file: when no other process has it open either,
  // this close checkpoints the log and removes it, as any last close does.
  if (checkpoint_db != nullptr)
    sqlite3_close_v2(checkpoint_db);
}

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
  if (log_pages < kPassiveCheckpointPages) {
    // The log started again: its next pass is due at the first bound.
    if (file->next_pass_pages.load(std::memory_order_relaxed) != kPassiveCheckpointPages)
      file->next_pass_pages.store(kPassiveCheckpointPages, std::memory_order_relaxed);
    if (file->next_wait_pages.load(std::memory_order_relaxed) != kWriterWaitPages)
      file->next_wait_pages.store(kWriterWaitPages, std::memory_order_relaxed);
    return;
  }
  if (log_pages < file->next_pass_pages.load(std::memory_order_relaxed) ||
      file->passive_pending.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  // The file may queue the next pass once this job has run, or been dropped unrun (a pool that
  // stopped): the guard clears the mark either way. The job holds the file's record weakly:
  // once the last connection to the file closed there is nothing left to checkpoint.
  struct Pending {
    explicit Pending(std::weak_ptr<WalFileState> f) : file(std::move(f)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    std::weak_ptr<WalFileState> file;
    ~Pending() {
      if (auto state = file.lock())
        state->passive_pending.store(false, std::memory_order_release);
    }
  };
  post_([weak = weak_from_this(), pending = std::make_shared<Pending>(file)] {
    auto state = pending->file.lock();
    if (!state)
      return;
    if (auto self = weak.lock())
      self->run_pass(*state);
  });
}

void WalCheckpointer::run_pass(WalFileState& file) {
  std::lock_guard lock(file.checkpoint_mutex);
  auto db = checkpoint_connection(file);
  if (!db) {
    core::log_warn(kLog, "checkpoint connection failed", {{"err", db.error().message()}});
    return;
  }
  passive_runs_.fetch_add(1, std::memory_order_relaxed);
  // Past kForcedRestartPages the writers outran the passive copies (each syncs several MiB while
  // they commit): the restart comes at once.
  int pages = file.log_pages.load(std::memory_order_relaxed);
  if (pages < kForcedRestartPages) {
    // A passive copy first, which holds back no writer: it copies and syncs the bulk of the log.
    // Below the restart bound that is the pass, and the next one waits for the log to grow by a
    // step (or for the bound), not for the next commit: a copy that took all of it lets the
    // next commit write the log from its start, unless a reader still in the log kept that
    // commit from doing so, and commits that came in while it copied wait for that pass.
    sqlite3_busy_timeout(*db, 0);
    auto passive = checkpoint_on(*db, SQLITE_CHECKPOINT_PASSIVE);
    if (passive.rc != SQLITE_OK && passive.rc != SQLITE_BUSY) {
      core::log_warn(kLog, "passive checkpoint failed", {{"err", sqlite3_errmsg(*db)}});
      return;
    }
    if (passive.log < 0)
      return;  // another checkpoint of the file was running: the next commit queues again
    pages = std::max(passive.log, file.log_pages.load(std::memory_order_relaxed));
    if (pages < kRestartCheckpointPages) {
      file.next_pass_pages.store(
          std::min(passive.log + kCheckpointStepPages, kRestartCheckpointPages),
          std::memory_order_relaxed);
      return;
    }
    // From the bound on the log is restarted. A restart holds the writers back (they wait in
    // their busy handlers) while it copies and syncs what the passive copies left, which are
    // the commits made while the copy before ran; a few more passive copies, each shorter than
    // the one before, often leave it none, and then it only waits for the readers still in the
    // log. Below kForcedRestartPages it runs only then.
    for (int extra = 0; extra < kExtraPassiveCopies && passive.rc == SQLITE_OK &&
                        passive.copied < passive.log && pages < kForcedRestartPages;
         ++extra) {
      passive = checkpoint_on(*db, SQLITE_CHECKPOINT_PASSIVE);
      pages = std::max(passive.log, file.log_pages.load(std::memory_order_relaxed));
    }
    const bool all_copied = passive.rc == SQLITE_OK && passive.copied >= passive.log;
    if (!all_copied && pages < kForcedRestartPages) {
      file.next_pass_pages.store(pages + kCheckpointStepPages, std::memory_order_relaxed);
      return;
    }
  }
  const auto restart = checkpoint_waiting_briefly(*db, SQLITE_CHECKPOINT_RESTART);
  if (restart.rc == SQLITE_OK) {
    restart_runs_.fetch_add(1, std::memory_order_relaxed);
    file.next_pass_pages.store(kPassiveCheckpointPages, std::memory_order_relaxed);
    return;
  }
  if (restart.rc != SQLITE_BUSY)
    core::log_warn(kLog, "restart checkpoint failed", {{"err", sqlite3_errmsg(*db)}});
  // A reader or writer kept it from finishing: try again once the log has grown by a step.
  file.next_pass_pages.store(std::max(pages, restart.log) + kCheckpointStepPages,
                             std::memory_order_relaxed);
}

void WalCheckpointer::catch_up(WalFileState& file) {
  // The commit is already durable and its connection holds no lock here; what waits is its
  // caller: first for the pass that is still copying, then for the restart.
  std::lock_guard lock(file.checkpoint_mutex);
  auto db = checkpoint_connection(file);
  if (!db)
    return;
  const auto restart = checkpoint_waiting_briefly(*db, SQLITE_CHECKPOINT_RESTART);
  writer_waits_.fetch_add(1, std::memory_order_relaxed);
  if (restart.rc == SQLITE_OK) {
    restart_runs_.fetch_add(1, std::memory_order_relaxed);
    file.next_pass_pages.store(kPassiveCheckpointPages, std::memory_order_relaxed);
    file.next_wait_pages.store(kWriterWaitPages, std::memory_order_relaxed);
    return;
  }
  // A reader still in the log: the commits go on without waiting until it has grown by a step.
  file.next_wait_pages.store(
      std::max(file.log_pages.load(std::memory_order_relaxed), restart.log) + kCheckpointStepPages,
      std::memory_order_relaxed);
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
  std::size_t ran = 0;
  for (const auto& file : due) {
    bool busy = false;
    {
      std::lock_guard lock(file->checkpoint_mutex);
      if (auto db = checkpoint_connection(*file); !db) {
        core::log_warn(kLog, "checkpoint connection failed", {{"err", db.error().message()}});
      } else {
        const auto full = checkpoint_waiting_briefly(*db, SQLITE_CHECKPOINT_TRUNCATE);
        busy = full.rc == SQLITE_BUSY;
        if (full.rc != SQLITE_OK && !busy)
          core::log_warn(kLog, "idle checkpoint failed", {{"err", sqlite3_errmsg(*db)}});
      }
    }
    full_runs_.fetch_add(1, std::memory_order_relaxed);
    ++ran;
    if (busy) {
      // A reader or writer was in its way: the next idle check tries again.
      std::lock_guard lock(mutex_);
      file->written_since_full.store(true, std::memory_order_release);
      written_[file->file] = file;
      arm_idle();
    }
  }
  return ran;
}

std::optional<std::uint64_t> file_commit_mark(const std::filesystem::path& file) {
  const auto state = open_file_state(file);
  if (!state)
    return std::nullopt;
  return state->commit_mark.load(std::memory_order_acquire);
}

std::optional<int> file_log_pages(const std::filesystem::path& file) {
  const auto state = open_file_state(file);
  if (!state)
    return std::nullopt;
  return state->log_pages.load(std::memory_order_relaxed);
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
