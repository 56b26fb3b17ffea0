/*
 * Runs posted jobs on threads that share one mutex-guarded state. post() queues a job and may
 * start a thread, whose loop takes jobs from the front and calls them outside the lock. stop()
 * sets the flag and empties the queue in one locked step, so each accepted job goes either to a
 * worker or to stop(). join() builds on stop(), since workers leave their loop only once the flag
 * is set.
 */
#include "core/bounded_workers.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "core/log.h"

namespace halvo::core {
namespace {

const Logger kLog{"halvo::core::bounded_workers"};

// A job's call: what it throws is logged, never passed on.
void call(const std::string& name, BoundedWorkers::Job& job, JobTurn turn) {
  try {
    job(turn);
  } catch (const std::exception& e) {
    log_error(kLog, "worker job failed", {{"workers", name}, {"err", std::string(e.what())}});
  } catch (...) {
    log_error(kLog, "worker job failed", {{"workers", name}, {"err", "unknown exception"}});
  }
}

void run_worker(const std::shared_ptr<BoundedWorkers::State>& state) {
  for (;;) {
    BoundedWorkers::Job job;
    {
      std::unique_lock lock(state->mutex);
      ++state->idle;
      state->ready.wait(lock, [&] { return state->stopped || !state->jobs.empty(); });
      --state->idle;
      if (state->stopped)
        return;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    // Called without the lock, so a job may itself use post() or stop().
    call(state->name, job, JobTurn::Run);
  }
}

}  // namespace

BoundedWorkers::BoundedWorkers(std::string name, std::size_t threads, std::size_t capacity)
    : state_(std::make_shared<State>(std::move(name), threads, capacity)) {}

BoundedWorkers::~BoundedWorkers() {
  join();
}

const std::string& BoundedWorkers::name() const noexcept {
  return state_->name;
}

std::expected<void, BoundedWorkers::Refusal> BoundedWorkers::post(Job job) {
  JobTurn refusal = JobTurn::Run;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) {
      refusal = JobTurn::Stopped;
    } else if (state_->jobs.size() >= state_->capacity) {
      refusal = JobTurn::Full;
    } else {
      state_->jobs.push_back(std::move(job));
      // Counted as idle only once it waits: a job that finds every started thread busy starts
      // another, up to the limit.
      if (state_->idle < state_->jobs.size() && state_->threads.size() < state_->max_threads) {
        // The thread's own copy of the pointer keeps the state alive even after the owner is gone.
        std::thread& started =
            state_->threads.emplace_back([state = state_] { run_worker(state); });
        const std::string name =
            (state_->name + std::to_string(state_->threads.size() - 1)).substr(0, 15);
        (void)pthread_setname_np(started.native_handle(), name.c_str());
      }
    }
  }
  // The job was moved from only when accepted, so it is still whole here.
  if (refusal != JobTurn::Run)
    return std::unexpected(Refusal{refusal, std::move(job)});
  state_->ready.notify_one();
  return {};
}

void BoundedWorkers::stop() {
  std::deque<Job> waiting;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    // Swapped out so the calls below run unlocked; a repeated stop() finds nothing left.
    waiting.swap(state_->jobs);
  }
  state_->ready.notify_all();
  for (Job& job : waiting)
    call(state_->name, job, JobTurn::Stopped);
}

void BoundedWorkers::join() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    // No thread is added after the stop, and exiting workers need the mutex, so joining happens
    // outside it.
    threads.swap(state_->threads);
  }
  const auto self = std::this_thread::get_id();
  for (std::thread& thread : threads) {
    if (thread.get_id() == self) {
      // Destroyed from its own job: this thread returns to its loop, sees the stop and ends.
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace halvo::core
