#include "libp2p/detail/frame_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace halvo::libp2p::detail {
namespace {

// How long a worker that ran out of batches keeps looking before it sleeps, while batches come
// that often. A stream at speed offers a batch every few tens of microseconds, and waking a
// sleeping thread takes about as long as sealing one frame, which is the help it would give; so
// while the last entry came within this long, the worker looks for the next one as long. When
// it came later (work that comes now and then: a transfer paced by requests, single large
// messages), the looking would only burn a core, and the worker sleeps at once instead, woken
// by the next entry.
constexpr auto kWorkerSpin = std::chrono::microseconds(200);
// The fewest indices of a batch for which a sleeping worker is woken. Waking one takes longer
// than sealing a large frame (more so on a busy machine), so for a batch of two or three the
// caller has done them all by the time the worker comes: the wake-up would cost a system call
// and a context switch for nothing.
constexpr std::size_t kWakeForBatch = 4;
// How long a caller that is done with its own indices spins for the worker's last one before it
// sleeps: about one large frame's cipher work.
constexpr auto kCallerSpin = std::chrono::microseconds(50);

// A hand-over that waited this long for a worker was slow: the worker was not running when it was
// needed. When kSlowPerWindow of kWindow hand-overs in a row were slow, the machine has more
// runnable threads than cores, and the pool rests for kRest: every batch and task is then done
// by its caller, as without the pool. On a machine that busy a thread that waits for another
// waits for the scheduler, and the callers, each on its own thread, get more done alone; a slow
// hand-over now and then is only the scheduler's noise.
constexpr auto kSlowHandOver = std::chrono::microseconds(200);
constexpr int kWindow = 64;
constexpr int kSlowPerWindow = 8;
constexpr auto kRest = std::chrono::milliseconds(50);

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Until when the pool rests (steady clock, nanoseconds).
std::atomic<std::int64_t> rest_until{0};
// Hand-overs in the current window, and the slow ones among them (counted loosely: two threads
// that end a window at once only make it a little longer or shorter).
std::atomic<int> hand_overs{0};
std::atomic<int> slow_hand_overs{0};

// The machine's load average is read at most this often; while it is at or above this share of
// the cores, the pool rests too. The bench of one stream (its sending and receiving threads and
// the two workers) gained from the workers at a load of 12 on 15 cores and lost at 16: past
// that, more runnable threads than cores make every hand-over wait for the scheduler.
constexpr auto kLoadCheck = std::chrono::milliseconds(250);
constexpr double kBusyShare = 0.9;

std::atomic<std::int64_t> next_load_check{0};
std::atomic<bool> machine_busy{false};
std::atomic<bool> load_rule{true};

bool check_load(std::int64_t now) noexcept {
  if (!load_rule.load(std::memory_order_relaxed))
    return false;
  std::int64_t due = next_load_check.load(std::memory_order_relaxed);
  if (now < due)
    return machine_busy.load(std::memory_order_relaxed);
  const std::int64_t next =
      now + std::chrono::duration_cast<std::chrono::nanoseconds>(kLoadCheck).count();
  // One caller reads the load; the others go on with the last reading.
  if (!next_load_check.compare_exchange_strong(due, next, std::memory_order_relaxed))
    return machine_busy.load(std::memory_order_relaxed);
  double load = 0;
  const unsigned cores = std::thread::hardware_concurrency();
  const bool busy = cores > 0 && ::getloadavg(&load, 1) == 1 && load >= kBusyShare * cores;
  machine_busy.store(busy, std::memory_order_relaxed);
  return busy;
}

bool resting() noexcept {
  const std::int64_t now = now_ns();
  return now < rest_until.load(std::memory_order_relaxed) || check_load(now);
}

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

struct Job {
  std::size_t count = 0;
  void (*run)(void*, std::size_t, int) = nullptr;
  void* context = nullptr;
  // The indices nobody took yet, [front, back), packed as front << 32 | back: a worker takes
  // them from the front, the caller from the back (see FrameBatch), so the two never take the
  // same one.
  std::atomic<std::uint64_t> untaken{0};
  // Per index, set once it has run (a FrameBatch's); null for share_frames, whose caller waits
  // for the whole batch.
  std::atomic<bool>* ran = nullptr;
  // Under the pool's mutex: the job's entries still queued (one per worker it is offered to),
  // the workers running it, and the lanes handed to them so far.
  int queued = 0;
  int running = 0;
  int lanes_given = 0;
  // Set by the worker, under the pool's mutex, after its last use of the job: the caller may
  // destroy the job as soon as it sees it.
  std::atomic<bool> done{false};

  void reset(std::size_t n) noexcept {
    count = n;
    untaken.store(n, std::memory_order_relaxed);
    queued = 0;
    running = 0;
    lanes_given = 0;
    done.store(false, std::memory_order_relaxed);
  }
};

namespace {

// Takes the first (or, with `back`, the last) index nobody took yet; false when none is left.
bool take_index(Job& job, bool back, std::size_t& index) noexcept {
  std::uint64_t v = job.untaken.load(std::memory_order_relaxed);
  while (true) {
    const std::uint64_t front = v >> 32;
    const std::uint64_t end = v & 0xffffffffu;
    if (front >= end)
      return false;
    const std::uint64_t next = back ? (front << 32) | (end - 1) : ((front + 1) << 32) | end;
    if (job.untaken.compare_exchange_weak(v, next, std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
      index = back ? end - 1 : front;
      return true;
    }
  }
}

void run_index(Job& job, std::size_t index, int lane) {
  job.run(job.context, index, lane);
  if (job.ran != nullptr)
    job.ran[index].store(true, std::memory_order_release);
}

void run_indices(Job& job, int lane, bool back) {
  std::size_t index = 0;
  while (take_index(job, back, index))
    run_index(job, index, lane);
}

// A worker's share of a batch: like run_indices, but it stops taking indices while `leave` is
// set (a task waits that no free worker will take); the batch's caller runs what it left.
void help_with(Job& job, int lane, const std::atomic<bool>& leave) {
  std::size_t index = 0;
  while (!leave.load(std::memory_order_relaxed) && take_index(job, false, index))
    run_index(job, index, lane);
}

class Pool {
 public:
  // Never destroyed: its detached workers may still be waiting on it while the process exits.
  static Pool& instance() {
    static Pool* const pool = new Pool();
    return *pool;
  }

  // Offers the job to as many workers as it has indices beside the caller's first (all of them
  // at most). A batch wakes sleeping workers only when it has kWakeForBatch indices or more; a
  // shorter one is only there for a worker that is awake.
  void offer(Job* job) {
    const int helpers = static_cast<int>(std::min<std::size_t>(job->count - 1, kWorkers));
    int wake = 0;
    {
      const std::lock_guard lock(mutex_);
      for (int i = 0; i < helpers; ++i)
        queue_.push_back(Entry{job, {}});
      job->queued = helpers;
      queued_.fetch_add(static_cast<std::size_t>(helpers), std::memory_order_release);
      if (job->count >= kWakeForBatch)
        wake = std::min(helpers, sleeping_);
    }
    for (int i = 0; i < wake; ++i)
      work_ready_.notify_one();
  }

  // Queues the task when a worker is free to take it at once, or is only helping with a batch
  // (whose caller can finish it alone: that worker leaves it after the index it is running);
  // false, with nothing queued, otherwise. A task goes before the batches queued, so that the
  // next free worker takes it: a seal handed over costs its caller nothing, while the frames a
  // helper leaves are opened or sealed by their own caller.
  bool offer_to_idle(std::move_only_function<void()>& task) {
    if (resting())
      return false;
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      if (tasks_ >= idle_ + helping_)
        return false;
      queue_.push_front(Entry{nullptr, std::move(task)});
      ++tasks_;
      queued_.fetch_add(1, std::memory_order_release);
      note_tasks();
      wake = sleeping_ > 0;
    }
    if (wake)
      work_ready_.notify_one();
    return true;
  }

  // Takes the job's entries no worker took off the queue; true when no worker runs it either,
  // false when one does (wait_done then waits for it).
  bool withdraw(Job* job) {
    const std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); job->queued > 0 && it != queue_.end();) {
      if (it->job == job) {
        it = queue_.erase(it);
        --job->queued;
        queued_.fetch_sub(1, std::memory_order_relaxed);
      } else {
        ++it;
      }
    }
    if (job->running > 0)
      return false;
    job->done.store(true, std::memory_order_release);
    return true;
  }

  // The workers that would take a task at once: the free ones and the helpers, less the tasks
  // already waiting for them.
  std::size_t idle() {
    const std::lock_guard lock(mutex_);
    const std::size_t takers = idle_ + helping_;
    return tasks_ < takers ? takers - tasks_ : 0;
  }

  // Waits until the worker is done with the job, or (with `ran`) until that index has run: it
  // spins for about one large frame's work first, then sleeps until the worker lets go of the
  // job (which it does once it has run every index it took).
  void wait_done(Job& job, const std::atomic<bool>* ran = nullptr) {
    auto finished = [&] {
      return job.done.load(std::memory_order_acquire) ||
             (ran != nullptr && ran->load(std::memory_order_acquire));
    };
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + kCallerSpin;
    for (int i = 0; !finished(); ++i) {
      pause();
      if (i % 64 == 63 && std::chrono::steady_clock::now() >= until)
        break;
    }
    if (!finished()) {
      std::unique_lock lock(mutex_);
      job_done_.wait(lock, finished);
    }
    note_hand_over(std::chrono::steady_clock::now() - started);
  }

 private:
  // A batch to help with (the lane is given when a worker takes it), or a task to run.
  struct Entry {
    Job* job;
    std::move_only_function<void()> task;
    int lane = kWorkerLane;
  };

  Pool() {
    for (int i = 0; i < kWorkers; ++i) {
      std::thread([this] {
        // Named, so that a profile or /proc tells the workers' own time and wake-ups apart.
        ::pthread_setname_np(::pthread_self(), kWorkerThreadName);
        work();
      }).detach();
    }
  }

  // `spin`: whether this worker looks for the next entry before it sleeps (see kWorkerSpin);
  // updated from how long this entry took to come.
  Entry take(bool& spin) {
    {
      const std::lock_guard lock(mutex_);
      ++idle_;
      note_tasks();
    }
    const auto started = std::chrono::steady_clock::now();
    if (spin) {
      const auto until = started + kWorkerSpin;
      for (int i = 0; queued_.load(std::memory_order_acquire) == 0; ++i) {
        pause();
        if (i % 64 == 63 && std::chrono::steady_clock::now() >= until)
          break;
      }
    }
    std::unique_lock lock(mutex_);
    ++sleeping_;
    work_ready_.wait(lock, [&] { return !queue_.empty(); });
    --sleeping_;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    queued_.fetch_sub(1, std::memory_order_relaxed);
    if (entry.job != nullptr) {
      --entry.job->queued;
      ++entry.job->running;
      ++helping_;
      entry.lane = kWorkerLane + entry.job->lanes_given++;
    } else {
      --tasks_;
    }
    note_tasks();
    lock.unlock();
    spin = std::chrono::steady_clock::now() - started <= kWorkerSpin;
    return entry;
  }

  void work() {
    bool spin = true;
    while (true) {
      Entry entry = take(spin);
      if (entry.job == nullptr) {
        entry.task();
        continue;
      }
      Job* job = entry.job;
      help_with(*job, entry.lane, leave_batches_);
      {
        const std::lock_guard lock(mutex_);
        --helping_;
        // The last use of the job by a worker: the caller may destroy it once it sees done.
        if (--job->running == 0 && job->queued == 0)
          job->done.store(true, std::memory_order_release);
      }
      job_done_.notify_all();
    }
  }

  // Under the mutex: helpers leave their batches while more tasks wait than workers are free.
  void note_tasks() noexcept { leave_batches_.store(tasks_ > idle_, std::memory_order_relaxed); }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<Entry> queue_;
  std::atomic<std::size_t> queued_{0};
  int sleeping_ = 0;
  std::size_t idle_ = 0;     // workers looking for an entry, spinning or asleep
  std::size_t helping_ = 0;  // workers running indices of a batch
  std::size_t tasks_ = 0;    // tasks queued
  std::atomic<bool> leave_batches_{false};
};

}  // namespace

// Batches of more indices than the packed front and back hold run on the caller alone (none
// is near that large).
constexpr std::size_t kMostShared = 0xffffffffu;

void share_frames(std::size_t count, void (*run)(void* context, std::size_t index, int lane),
                  void* context) {
  if (count <= 1 || count > kMostShared || resting()) {
    for (std::size_t i = 0; i < count; ++i)
      run(context, i, kCallerLane);
    return;
  }
  Job job;
  job.reset(count);
  job.run = run;
  job.context = context;
  Pool& pool = Pool::instance();
  pool.offer(&job);
  run_indices(job, kCallerLane, true);
  if (!pool.withdraw(&job))
    pool.wait_done(job);
}

FrameBatch::FrameBatch() : job_(std::make_unique<Job>()) {}

FrameBatch::~FrameBatch() {
  finish();
}

void FrameBatch::start(std::size_t count, void (*run)(void* context, std::size_t index, int lane),
                       void* context) {
  finish();
  if (count > capacity_) {
    ran_ = std::make_unique<std::atomic<bool>[]>(count);
    capacity_ = count;
  }
  for (std::size_t i = 0; i < count; ++i)
    ran_[i].store(false, std::memory_order_relaxed);
  job_->reset(count);
  job_->run = run;
  job_->context = context;
  job_->ran = ran_.get();
  active_ = true;
  offered_ = count > 1 && count <= kMostShared && !resting();
  if (offered_)
    Pool::instance().offer(job_.get());
}

void FrameBatch::wait(std::size_t index) {
  Job& job = *job_;
  while (!ran_[index].load(std::memory_order_acquire)) {
    std::size_t other = 0;
    // Alone, the caller runs the indices in order; beside a worker, it runs the last one nobody
    // took while the worker goes on from the front.
    if (take_index(job, offered_, other)) {
      run_index(job, other, kCallerLane);
      continue;
    }
    // Every index is taken and this one has not run: the worker is running it.
    Pool::instance().wait_done(job, &ran_[index]);
  }
}

void FrameBatch::finish() {
  if (!active_)
    return;
  run_indices(*job_, kCallerLane, offered_);
  Pool& pool = Pool::instance();
  if (offered_ && !pool.withdraw(job_.get()))
    pool.wait_done(*job_);
  active_ = false;
  offered_ = false;
}

void heed_machine_load(bool heed) noexcept {
  load_rule.store(heed, std::memory_order_relaxed);
}

void rest() noexcept {
  rest_until.store(now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kRest).count(),
                   std::memory_order_relaxed);
}

void note_hand_over(std::chrono::steady_clock::duration waited) noexcept {
  const bool slow = waited > kSlowHandOver;
  if (slow && slow_hand_overs.fetch_add(1, std::memory_order_relaxed) + 1 >= kSlowPerWindow) {
    rest();
    hand_overs.store(0, std::memory_order_relaxed);
    slow_hand_overs.store(0, std::memory_order_relaxed);
    return;
  }
  if (hand_overs.fetch_add(1, std::memory_order_relaxed) + 1 >= kWindow) {
    hand_overs.store(0, std::memory_order_relaxed);
    slow_hand_overs.store(0, std::memory_order_relaxed);
  }
}

bool run_on_idle_worker(std::move_only_function<void()>& task) {
  return Pool::instance().offer_to_idle(task);
}

std::size_t idle_workers() {
  return resting() ? 0 : Pool::instance().idle();
}

}  // namespace halvo::libp2p::detail
