// The write-ahead log checkpoints of the benchmarks' databases on a worker thread, as the
// program runs them on its blocking pool (storage/wal_checkpoint.h): a commit that takes the log
// past its bound queues a passive checkpoint here instead of running one itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "storage/wal_checkpoint.h"

namespace halvo::storage::bench {

// One thread running posted jobs in order.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void post(WalCheckpointer::Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (jobs_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WalCheckpointer::Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// Installs a checkpointer whose passive checkpoints run on a Worker, for as long as it lives
// (no idle check: a benchmark is never quiet for long).
class CheckpointsOnAWorker {
 public:
  CheckpointsOnAWorker()
      : checkpointer_(std::make_shared<WalCheckpointer>(
            [this](WalCheckpointer::Job job) { worker_.post(std::move(job)); },
            [](std::chrono::steady_clock::duration, WalCheckpointer::Job) {},
            core::SystemClock::instance())) {
    install_wal_checkpointer(checkpointer_);
  }
  CheckpointsOnAWorker(const CheckpointsOnAWorker&) = delete;
  CheckpointsOnAWorker& operator=(const CheckpointsOnAWorker&) = delete;
  ~CheckpointsOnAWorker() { uninstall_wal_checkpointer(checkpointer_.get()); }

  [[nodiscard]] std::uint64_t passive_runs() const { return checkpointer_->passive_runs(); }

 private:
  Worker worker_;  // declared first: it outlives the checkpointer's last queued job
  std::shared_ptr<WalCheckpointer> checkpointer_;
};

}  // namespace halvo::storage::bench
