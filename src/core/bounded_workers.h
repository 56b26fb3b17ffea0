// A named set of worker threads behind a bounded first-in first-out queue, for blocking work
// that must stay off an event loop (HTTPS requests, ICE gathering, waits for an answer).
//
// The threads start on demand: a job that finds no idle thread starts one, up to `threads`, so
// a kit that is never used costs no thread. A thread keeps running until the kit stops. Thread
// names are the kit's name and the thread's index ("halvo-mbhttps-0"); the kernel keeps 15 bytes.
//
// A job that post() accepts is called exactly once:
// - with JobTurn::Run on a worker thread, taken in queue order;
// - or with JobTurn::Stopped on the thread that calls stop(), when it was still waiting then.
// A job that post() refuses is not called by the kit: the queue already holds `capacity`
// waiting jobs (JobTurn::Full) or the kit has stopped (JobTurn::Stopped). post() hands the job
// back with the reason, and the caller answers whoever waits for it.
// What a job throws is caught and logged with the kit's name; it never ends a thread.
//
// stop() refuses new work and ends the waiting jobs; it does not wait for the running ones.
// join() stops and waits until every thread has ended, so a running job must end by its own
// time limit. The destructor joins. When the kit is destroyed on one of its own threads (a job
// held its last owner), the other threads are joined and that one, whose job is over, ends on
// its own right after.
//
// Thread rules: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>  // std::move_only_function
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvo::core {

enum class JobTurn : std::uint8_t {
  Run,      // the job runs now, on a worker thread
  Full,     // refused: the queue was full
  Stopped,  // refused or ended unrun: the kit has stopped
};

class BoundedWorkers {
 public:
  using Job = std::move_only_function<void(JobTurn)>;

  BoundedWorkers(std::string name, std::size_t threads, std::size_t capacity);
  ~BoundedWorkers();
  BoundedWorkers(const BoundedWorkers&) = delete;
  BoundedWorkers& operator=(const BoundedWorkers&) = delete;

  struct Refusal {
    JobTurn reason;  // Full or Stopped
    Job job;         // the job, not called
  };

  // Queues `job`, or hands it back with the reason it was refused.
  [[nodiscard]] std::expected<void, Refusal> post(Job job);
  // Refuses new work and ends every waiting job (JobTurn::Stopped). Idempotent.
  void stop();
  // stop(), then waits for every thread to end.
  void join();

  [[nodiscard]] const std::string& name() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct BoundedWorkers::State {
  State(std::string n, std::size_t t, std::size_t c)
      : name(std::move(n)), max_threads(t), capacity(c) {}
  const std::string name;
  const std::size_t max_threads;
  const std::size_t capacity;
  std::mutex mutex;  // guards every member below
  std::condition_variable ready;
  std::deque<Job> jobs;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  bool stopped = false;
};

}  // namespace halvo::core
