/*
 * Guards the session against late unlocks, counts background jobs and runs the timer for log
 * checkpoints. Each lock raises a generation number, and a session is installed only if the
 * generation its caller holds is still current. Slow work goes to the shared pool; a separate
 * thread merely waits for due times and posts the job there.
 */
#include "api/context.h"

#include <boost/asio/post.hpp>

#include "core/clock.h"
#include "core/log.h"

namespace halvo::api {

std::uint64_t CommandContext::lock_generation() const {
  std::lock_guard guard(session_mutex_);
  return generation_;
}

namespace {
const core::Logger kLog{"halvo::api::context"};
}  // namespace

void CommandContext::lock() {
  {
    std::lock_guard guard(session_mutex_);
    // Raised under the same mutex that install_session takes: an unlock begun at generation 4
    // finds 5 after this and is refused.
    ++generation_;
    port_->lock();
  }
  // Nothing read under the session outlives it.
  store_reads_.invalidate();
  status_cache_.forget_written();
  // The profile is at rest now: its write-ahead log goes back into the database file.
  boost::asio::post(*pool_, [location = port_->active_profile_location()] {
    if (auto done = storage::checkpoint_full(location); !done)
      core::log_warn(kLog, "checkpoint at lock failed", {{"err", done.error().message()}});
  });
}

CommandContext::BackgroundSlot CommandContext::reserve_background() {
  std::lock_guard guard(background_mutex_);
  // Counted at reservation, so wait_background_idle already sees a job that has not been started.
  ++background_jobs_;
  return BackgroundSlot(*this);
}

void CommandContext::end_background() {
  std::lock_guard guard(background_mutex_);
  if (--background_jobs_ == 0) {
    background_idle_.notify_all();
  }
}

CommandContext::BackgroundSlot::~BackgroundSlot() {
  if (context_ != nullptr) {
    context_->end_background();
  }
}

void CommandContext::BackgroundSlot::start(std::function<void()> job) {
  // Moves the duty to end the count from the slot to the job. The destructor then finds null and
  // does not count down twice, and a second start does nothing.
  CommandContext* context = std::exchange(context_, nullptr);
  if (context == nullptr) {
    return;
  }
  boost::asio::post(*context->pool_, [context, owner = context->owner_.lock(),
                                      job = std::move(job)] {
    // An exception must not skip end_background below, or the count would never return to zero.
    try {
      job();
    } catch (const std::exception& e) {
      core::log_error(kLog, "background job failed", {{"err", std::string(e.what())}});
    } catch (...) {
      core::log_error(kLog, "background job failed", {{"err", std::string("unknown exception")}});
    }
    context->end_background();
  });
}

bool CommandContext::wait_background_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(background_mutex_);
  return background_idle_.wait_for(lock, limit, [this] { return background_jobs_ == 0; });
}

void CommandContext::start_checkpoints() {
  delayed_thread_ = std::thread([delayed = delayed_, pool = pool_] {
    std::unique_lock lock(delayed->mutex);
    while (!delayed->stopping) {
      if (!delayed->job) {
        delayed->wake.wait(lock);
        continue;
      }
      const auto due = delayed->job->first;
      // A new job or the stop also wakes this wait, hence the checks that follow.
      delayed->wake.wait_until(lock, due);
      if (!delayed->stopping && delayed->job && std::chrono::steady_clock::now() >= due) {
        auto job = std::move(delayed->job->second);
        delayed->job.reset();
        boost::asio::post(*pool, std::move(job));
      }
    }
  });
  checkpointer_ = std::make_shared<storage::WalCheckpointer>(
      [pool = pool_](storage::WalCheckpointer::Job job) {
        boost::asio::post(*pool, std::move(job));
      },
      [delayed = delayed_](std::chrono::steady_clock::duration delay,
                           storage::WalCheckpointer::Job job) {
        std::lock_guard guard(delayed->mutex);
        // There is one slot: a job scheduled while another waits replaces it.
        delayed->job.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
        delayed->wake.notify_one();
      },
      core::SystemClock::instance());
  storage::install_wal_checkpointer(checkpointer_);
}

CommandContext::~CommandContext() {
  storage::uninstall_wal_checkpointer(checkpointer_.get());
  {
    std::lock_guard guard(delayed_->mutex);
    delayed_->stopping = true;
    delayed_->wake.notify_one();
  }
  // Joined after the guard is gone, because the thread needs the mutex to leave its wait.
  delayed_thread_.join();
}

bool CommandContext::install_session(storage::UnlockedSession session, std::uint64_t generation) {
  std::lock_guard guard(session_mutex_);
  if (generation != generation_) {
    return false;
  }
  port_->set_session(std::move(session));
  store_reads_.invalidate();
  return true;
}

}  // namespace halvo::api
