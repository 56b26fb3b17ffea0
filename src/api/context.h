// What every command handler receives: the application behind AppPort, the blocking pool the
// asynchronous commands run on, and the session guard that keeps a lock from being overwritten
// by an unlock that was already running when the lock came.
//
// Lifetime: the port and the pool outlive the context; the context outlives every call it
// dispatched (the application drains the blocking pool before it destroys the context).
#pragma once

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "api/app_port.h"
#include "api/registry/command_lanes.h"
#include "api/store_read_cache.h"
#include "api/tasks/app_status_cache.h"
#include "api/upload_registry.h"
#include "p2p/base/notification_quiet.h"
#include "storage/store_pool.h"
#include "storage/wal_checkpoint.h"

namespace halvo::api {

class CommandContext {
 public:
  // `pool_threads` is how many threads the blocking pool has: the commands' lanes use that many
  // at most, and one command name half of them (command_lanes.h).
  // `stores` is the pool of store connections the commands borrow from (the program shares
  // its pool with the node); none: one of the context's own.
  CommandContext(AppPort& port, boost::asio::thread_pool& blocking_pool,
                 std::size_t pool_threads = kDefaultPoolThreads,
                 std::shared_ptr<storage::StorePool> stores = nullptr)
      : port_(&port),
        pool_(&blocking_pool),
        lanes_(blocking_pool, pool_threads, std::max<std::size_t>(pool_threads / 2, 1)),
        quiet_(port.notification_quiet()),
        stores_(stores ? std::move(stores) : std::make_shared<storage::StorePool>()) {
    if (!quiet_) {
      quiet_ = std::make_shared<p2p::NotificationQuiet>();
    }
    start_checkpoints();
  }
  ~CommandContext();
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  static constexpr std::size_t kDefaultPoolThreads = 4;

  [[nodiscard]] AppPort& port() const noexcept { return *port_; }
  [[nodiscard]] boost::asio::thread_pool& blocking_pool() const noexcept { return *pool_; }
  // Where the asynchronous commands' work is queued for the blocking pool.
  [[nodiscard]] CommandLanes& command_lanes() noexcept { return lanes_; }

  // The active profile's store connections that commands borrow (see store_pool.h).
  [[nodiscard]] storage::StorePool& stores() const noexcept { return *stores_; }

  // The lock generation: it grows with every lock. An unlock reads it before its key
  // derivation and stores its session only when no lock came in between.
  [[nodiscard]] std::uint64_t lock_generation() const;
  // Locks the profile (AppPort::lock) and starts a new lock generation. The idle store
  // connections stay: they hold no key (the store's secrets are sealed field by field). What the
  // commands kept of the database goes (store_reads). A full checkpoint of the profile's
  // write-ahead log is queued on the blocking pool.
  void lock();
  // Stores the session unless a lock came after `generation` was read; false when refused. What
  // the commands kept under the session before goes.
  [[nodiscard]] bool install_session(storage::UnlockedSession session, std::uint64_t generation);

  // The network warm-up (attention) deadline, Unix milliseconds; it only ever grows. It is the
  // notification quiet-until time the port shares with the node: notifications the node raises
  // before it are silent.
  void raise_warmup_deadline(std::uint64_t unix_ms) noexcept { quiet_->raise_to(unix_ms); }
  [[nodiscard]] std::uint64_t warmup_deadline_ms() const noexcept { return quiet_->until_ms(); }

  // Background work that no call waits for (the maintenance pass of a session start), run on
  // the blocking pool. It counts from the moment its slot is taken, so that a caller who saw the
  // answer of the call that took it also sees the work; start() queues it, and a slot dropped
  // unstarted stops counting. What escapes the job is logged.
  class BackgroundSlot {
   public:
    explicit BackgroundSlot(CommandContext& context) : context_(&context) {}
    BackgroundSlot(BackgroundSlot&& other) noexcept
        : context_(std::exchange(other.context_, nullptr)) {}
    BackgroundSlot(const BackgroundSlot&) = delete;
    BackgroundSlot& operator=(const BackgroundSlot&) = delete;
    BackgroundSlot& operator=(BackgroundSlot&&) = delete;
    ~BackgroundSlot();
    void start(std::function<void()> job);

   private:
    CommandContext* context_;  // null once started or moved from
  };
  [[nodiscard]] BackgroundSlot reserve_background();
  // The shared object this context lives in, set once before the first background job: each job
  // holds it until it ends, so that work still queued when its starter lets go (a page closed at
  // exit, the shell torn down) never runs on a context that is gone.
  void set_owner(std::weak_ptr<const void> owner) noexcept { owner_ = std::move(owner); }
  // Waits until no background job is queued or running, at most `limit`; false on time-out.
  [[nodiscard]] bool wait_background_idle(std::chrono::milliseconds limit) const;

  // What the last get_app_status counted (api/tasks/app_status_cache.h).
  [[nodiscard]] AppStatusCache& app_status_cache() const noexcept { return status_cache_; }
  // The chunked uploads in progress, by the page that began them (api/upload_registry.h).
  [[nodiscard]] UploadRegistry& uploads() const noexcept { return uploads_; }
  // What commands read from the active profile's database (api/store_read_cache.h).
  [[nodiscard]] StoreReadCache& store_reads() const noexcept { return store_reads_; }

 private:
  AppPort* port_;
  boost::asio::thread_pool* pool_;
  CommandLanes lanes_;
  // Guards generation_ and orders the session store of an unlock against a lock; held while
  // AppPort::lock or AppPort::set_session runs (both take only AppState's own short locks).
  mutable std::mutex session_mutex_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<p2p::NotificationQuiet> quiet_;
  std::shared_ptr<storage::StorePool> stores_;  // never null
  // The background jobs queued or running; guarded by background_mutex_, which background_idle_
  // waits on.
  mutable std::mutex background_mutex_;
  mutable std::condition_variable background_idle_;
  std::size_t background_jobs_ = 0;
  std::weak_ptr<const void> owner_;  // set before any job; read by each job's start
  void end_background();
  mutable AppStatusCache status_cache_;
  mutable StoreReadCache store_reads_;
  mutable UploadRegistry uploads_;
  // The write-ahead log checkpoints of this program's databases run on the blocking pool
  // (storage/wal_checkpoint.h); installed for as long as the context lives.
  void start_checkpoints();
  std::shared_ptr<storage::WalCheckpointer> checkpointer_;
  // The checkpointer's delayed job (the idle check), waited for on a thread of its own and then
  // queued on the pool: a pending timer would hold the pool's join for its delay. Shared with
  // the checkpointer's jobs, which may still run on the pool while the context goes.
  struct DelayedJob {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<std::pair<std::chrono::steady_clock::time_point, storage::WalCheckpointer::Job>>
        job;                // guarded by mutex
    bool stopping = false;  // guarded by mutex
  };
  std::shared_ptr<DelayedJob> delayed_ = std::make_shared<DelayedJob>();
  std::thread delayed_thread_;
};

}  // namespace halvo::api
