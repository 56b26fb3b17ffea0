// Checkpoints of the profile databases' write-ahead logs, kept out of the commits.
//
// SQLite's automatic checkpoint runs inside the commit that takes the log past 1000 pages: that
// commit copies the whole log back into the database file and syncs both, so every so often one
// send, apply or delivered mark took several times as long as the others. Every connection that
// open_db and open_database_file make turns it off and reports its commits here instead:
//
// - a commit that leaves the log at kPassiveCheckpointPages or more queues one checkpoint pass
//   of that file through the installed checkpointer's `post`, which the application points at
//   its blocking pool; one at a time per file, and not one per commit: below
//   kRestartCheckpointPages a pass is a passive copy, which holds back no writer, and the next
//   one is queued only once the log has grown by kCheckpointStepPages (or reached that bound);
// - a pass with the log at kRestartCheckpointPages or more restarts it, so that the next commit
//   writes the log from its start: under a sustained writer a passive checkpoint never catches
//   up with the commits that come while it copies, and without a restart the log only grew. A
//   restart holds the writers back (they wait in their busy handlers) while it copies and syncs
//   what is left, so the pass first runs a few more passive copies, each shorter than the one
//   before, and restarts only once they left nothing to copy (then the restart only waits for
//   the readers still in the log); from kForcedRestartPages on it restarts with pages left too.
//   Readers or writers that keep the restart waiting longer than
//   kCheckpointBusyWait make it give up; a pass that did not restart queues the next once the
//   log has grown by kCheckpointStepPages more;
// - a commit that leaves the log at kWriterWaitPages or more (the writers outran the pool's
//   checkpoints, whose syncs of several MiB can take seconds on a busy disk) waits, after it is
//   durable, for the pass in progress and then restarts the log itself: the only place where a
//   writer's caller waits for a checkpoint, so that no burst grows the log without limit. When
//   readers kept that restart from finishing, the commits wait again only once the log has grown
//   by kCheckpointStepPages;
// - a file written since its last full checkpoint gets a full one, which also truncates the log,
//   once kIdleCheckpointDelay has passed without a commit (at idle); readers in its way make it
//   wait at most kCheckpointBusyWait too (so that a writer arriving meanwhile is not held for
//   the whole busy timeout), and it is tried again at the next idle check;
// - checkpoint_full runs that full checkpoint at once (the profile lock).
//
// The checkpoints of a file run on one connection of their own, opened at the first and kept
// until the last connection of this process to the file closes (it lives in the file's record).
//
// Without an installed checkpointer (tests, tools) a commit that takes the log past the bound
// checkpoints passively on its own connection right after it, as SQLite's automatic checkpoint
// did, so the log stays bounded everywhere.
//
// Nothing here changes when a commit is durable: in WAL mode with synchronous NORMAL a commit is
// in the log, written to the operating system, before COMMIT returns, and a checkpoint only
// copies committed pages into the database file. A process that dies leaves the log, and the
// next opener reads the commits from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/app_error.h"
#include "core/clock.h"

struct sqlite3;

namespace halvo::storage {

// About 4 MiB of 4 KiB pages, the size SQLite's automatic checkpoint used.
inline constexpr int kPassiveCheckpointPages = 1000;
// About 6 MiB: a pass from here on restarts the log (under kWalSizeLimitBytes, with room for
// the commits that come while it runs).
inline constexpr int kRestartCheckpointPages = 1500;
// About 12 MiB: from here on a restart runs even when it has pages left to copy with the
// writers held back.
inline constexpr int kForcedRestartPages = 3000;
// About 16 MiB: the checkpoints on the pool did not keep up with the writers (their syncs took
// longer than the writers took to fill the log), and a commit that leaves the log this large
// waits for the pass in progress and then restarts the log itself before its caller goes on.
inline constexpr int kWriterWaitPages = 4000;
// After a restart that readers kept from finishing, the log grows by this much before the next.
inline constexpr int kCheckpointStepPages = 250;
// The longest a restart or idle checkpoint waits for the writers and readers in its way.
inline constexpr std::chrono::milliseconds kCheckpointBusyWait{20};
inline constexpr std::chrono::seconds kIdleCheckpointDelay{5};
// A log that a burst grew past this is cut back to it when it restarts (journal_size_limit).
inline constexpr std::int64_t kWalSizeLimitBytes = 8 * 1024 * 1024;

// The commit record of one database file, shared by its connections in this process.
struct WalFileState {
  WalFileState() = default;
  WalFileState(const WalFileState&) = delete;
  WalFileState& operator=(const WalFileState&) = delete;
  ~WalFileState();  // closes the checkpoint connection

  std::string file;
  std::atomic<std::uint64_t> commit_mark{0};  // file_commit_mark
  std::atomic<bool> passive_pending{false};
  std::atomic<bool> written_since_full{false};
  std::atomic<std::int64_t> last_commit_ns{0};  // monotonic, of the checkpointer's clock
  std::atomic<int> log_pages{0};                // as the last commit left the log
  // The log size from which a commit queues the next pass.
  std::atomic<int> next_pass_pages{kPassiveCheckpointPages};
  // The log size from which a commit waits for a restart (catch_up).
  std::atomic<int> next_wait_pages{kWriterWaitPages};
  // The connection the checkpoints of this file run on, opened by the first; guarded by
  // checkpoint_mutex (one checkpoint of the file at a time).
  std::mutex checkpoint_mutex;
  sqlite3* checkpoint_db = nullptr;
};

// What a connection hands its commit hook (owned by the Storage, stable address).
struct WalHookContext {
  std::shared_ptr<WalFileState> file;
  std::uint64_t commits = 0;  // write transactions committed on this connection
};

// Installs the commit hook on a freshly opened connection to `file` and turns SQLite's automatic
// checkpoint off.
[[nodiscard]] core::Result<std::unique_ptr<WalHookContext>> attach_wal_hook(
    sqlite3* db, const std::filesystem::path& file);

class WalCheckpointer : public std::enable_shared_from_this<WalCheckpointer> {
 public:
  using Job = std::function<void()>;
  // `post` runs a job on another thread (the blocking pool) and must not run it inline;
  // `post_after` runs one after a delay. `clock` dates the commits for the idle check and must
  // outlive the checkpointer. Made with std::make_shared: the queued jobs hold it weakly.
  WalCheckpointer(std::function<void(Job)> post,
                  std::function<void(std::chrono::steady_clock::duration, Job)> post_after,
                  const core::Clock& clock);

  // Called by the commit hook: queues a checkpoint pass when the log reached the size for the
  // next one (none while one is queued or running), and arms the idle check.
  void on_commit(const std::shared_ptr<WalFileState>& file, int log_pages);
  // Runs a full checkpoint of every file written since its last one and quiet for
  // kIdleCheckpointDelay at `now`; re-arms the idle check for the others. Returns how many ran.
  std::size_t run_idle(std::chrono::steady_clock::time_point now);
  // Called by the commit hook of a commit that left the log at kWriterWaitPages or more: waits
  // for the file's pass in progress, then restarts the log (waiting at most
  // kCheckpointBusyWait for the readers in its way).
  void catch_up(WalFileState& file);

  // Passes run, the restarts among them that finished, and the full checkpoints at idle.
  [[nodiscard]] std::uint64_t passive_runs() const noexcept { return passive_runs_.load(); }
  [[nodiscard]] std::uint64_t restart_runs() const noexcept { return restart_runs_.load(); }
  [[nodiscard]] std::uint64_t full_runs() const noexcept { return full_runs_.load(); }
  // Commits whose callers waited for a restart (catch_up).
  [[nodiscard]] std::uint64_t writer_waits() const noexcept { return writer_waits_.load(); }

 private:
  void arm_idle();
  // One pass over `file` on its checkpoint connection: a passive copy, then from
  // kRestartCheckpointPages on (at its start or after the copy) a restart; sets the log size
  // from which the next pass is queued.
  void run_pass(WalFileState& file);

  std::function<void(Job)> post_;
  std::function<void(std::chrono::steady_clock::duration, Job)> post_after_;
  const core::Clock& clock_;
  std::mutex mutex_;  // guards written_ and idle_armed_
  std::unordered_map<std::string, std::weak_ptr<WalFileState>> written_;
  bool idle_armed_ = false;
  std::atomic<std::uint64_t> passive_runs_{0};
  std::atomic<std::uint64_t> restart_runs_{0};
  std::atomic<std::uint64_t> full_runs_{0};
  std::atomic<std::uint64_t> writer_waits_{0};
};

// The checkpointer the commit hooks report to (process-wide); null uninstalls. The caller keeps
// it alive until it has uninstalled it and drained its `post` target.
void install_wal_checkpointer(std::shared_ptr<WalCheckpointer> checkpointer);
// Uninstalls `checkpointer` if it is still the installed one.
void uninstall_wal_checkpointer(const WalCheckpointer* checkpointer);

// A number that changes with every commit to `file` by a connection of this process, and that
// no earlier record of any file had: two equal marks mean nothing was committed in between
// (readers that cache what they counted compare it). None when no connection of this process
// has the file open. Read it before reading the rows it stands for: the commit hook moves it
// right after a commit ends.
[[nodiscard]] std::optional<std::uint64_t> file_commit_mark(const std::filesystem::path& file);

// The pages in `file`'s log as the last commit of a connection of this process left it; none
// when no connection of this process has the file open.
[[nodiscard]] std::optional<int> file_log_pages(const std::filesystem::path& file);

// Moves the file's commit mark for a write that the commit hook does not report: SQLite calls
// it only for commits of statements, not for pages that its backup API copies into the
// database. Readers that keep what they read by the mark then miss, as after a commit.
void note_write_outside_hook(WalHookContext& hook) noexcept;

// A passive checkpoint of `file` on a connection of its own: copies what no reader still needs.
[[nodiscard]] core::Result<void> checkpoint_passive(const std::filesystem::path& file);
// A full checkpoint of the profile database in `profile_dir` that also truncates the log: waits
// (busy timeout) for the writers and readers in its way. A missing database is no error.
[[nodiscard]] core::Result<void> checkpoint_full(const std::filesystem::path& profile_dir);

}  // namespace halvo::storage
