// A piece of work offered to another thread, so that it runs beside the offering thread's own
// work; the offering thread takes its result when it needs it. A job no thread has started by
// then is taken back and run on the offering thread, so a busy or slow executor never makes the
// caller wait longer than the work itself takes, and the result is always there after take().
//
// The job may use what the offering scope owns: the destructor waits for a job that is running
// and drops one that has not started, so no job outlives the SideJob that offered it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

namespace halvo::core {

template <class T>
class SideJob {
 public:
  // Queues `work` on `executor`.
  template <class Executor>
  static SideJob offer(const Executor& executor, std::move_only_function<T()> work) {
    auto state = std::make_shared<State>();
    state->work = std::move(work);
    boost::asio::post(executor, [state] { state->run_if_waiting(); });
    return SideJob(std::move(state));
  }

  SideJob(SideJob&&) noexcept = default;
  SideJob& operator=(SideJob&&) = delete;
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;
  ~SideJob() {
    if (state_)
      state_->settle();
  }

  // The job's result: run here when no thread has started it, else waited for. Once only.
  // A job running elsewhere is expected to end within its own length: it is watched for a
  // moment (kTakeWatch) before the caller sleeps, since a sleeping caller is woken only some
  // tens of microseconds after the job ends on a busy machine.
  T take() {
    State& state = *state_;
    state.run_if_waiting();
    const auto watch_until = std::chrono::steady_clock::now() + kTakeWatch;
    while (!state.done.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < watch_until) {
      std::this_thread::yield();
    }
    std::unique_lock lock(state.mutex);
    state.finished.wait(lock, [&] { return state.phase == Phase::Done; });
    if (state.failure)
      std::rethrow_exception(state.failure);
    return std::move(*state.value);
  }

 private:
  static constexpr std::chrono::microseconds kTakeWatch{100};

  enum class Phase { Waiting, Running, Done };
  struct State {
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<bool> done{false};  // phase is Done (read without the mutex by take)
    Phase phase = Phase::Waiting;
    std::move_only_function<T()> work;
    std::optional<T> value;
    std::exception_ptr failure;

    // Runs the work unless another thread has begun it; either way returns at once after.
    void run_if_waiting() {
      std::move_only_function<T()> taken;
      {
        std::lock_guard lock(mutex);
        if (phase != Phase::Waiting)
          return;
        phase = Phase::Running;
        taken = std::move(work);
      }
      std::optional<T> result;
      std::exception_ptr caught;
      try {
        result.emplace(taken());
      } catch (...) {
        caught = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        value = std::move(result);
        failure = caught;
        phase = Phase::Done;
        done.store(true, std::memory_order_release);
      }
      finished.notify_all();
    }

    // A job not begun is dropped; one running is waited for.
    void settle() {
      std::unique_lock lock(mutex);
      if (phase == Phase::Waiting) {
        phase = Phase::Done;
        done.store(true, std::memory_order_release);
        work = nullptr;
        return;
      }
      finished.wait(lock, [&] { return phase == Phase::Done; });
    }
  };

  explicit SideJob(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace halvo::core
