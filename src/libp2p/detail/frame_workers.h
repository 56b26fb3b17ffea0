// Sealing or opening several transport frames of one batch on two cores at once.
//
// A frame's cipher work depends only on its key, its nonce and its bytes, so the frames of one
// batch can be done side by side once their nonces are assigned in order. share_frames runs
// work(i, lane) for every frame index i: the calling thread takes indices as lane 0 and the
// worker threads of a small process-wide pool that are free take indices of the same batch,
// each on a lane of its own from kWorkerLane on (each lane uses its own cipher context). The
// call returns only when every index is done, so the work may use the caller's buffers. A worker
// that is busy or slow to wake costs nothing but the help: the caller takes every index nobody
// took, and waits only for the ones a worker is in the middle of.
//
// The pool rests (no worker is offered, every caller works alone) while the machine has more
// runnable threads than cores, told by its load average (nine tenths of its cores or more) and
// by hand-overs that wait long for a thread to run: a thread that waits for another then waits
// for the scheduler, and each caller on its own thread gets more done alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

namespace halvo::libp2p::detail {

// Workers in the pool. A batch may be helped by every one of them that is free, each on a lane
// of its own: two let a large write be sealed aside on one while the other helps with its frames,
// or the frames of one read be opened three ways.
inline constexpr int kWorkers = 2;
// Lanes of a shared batch: the calling thread's, and one for each worker that helps it
// (kWorkerLane is the first of those); each lane uses its own cipher context.
inline constexpr int kCallerLane = 0;
inline constexpr int kWorkerLane = 1;
inline constexpr int kLanes = 1 + kWorkers;

// The name of the pool's worker threads (as /proc and profilers show it).
inline constexpr char kWorkerThreadName[] = "halvo-frames";

// Runs run(context, i, lane) for every i in [0, count), each exactly once, and returns when all
// have returned. `run` must not throw.
void share_frames(std::size_t count, void (*run)(void* context, std::size_t index, int lane),
                  void* context);

template <class F>
void share_frames(std::size_t count, F& work) {
  using Work = std::remove_reference_t<F>;
  share_frames(
      count,
      [](void* context, std::size_t index, int lane) {
        (*static_cast<Work*>(context))(index, lane);
      },
      static_cast<void*>(&work));
}

struct Job;

// A batch shared with a worker like share_frames, whose caller uses each index's result as soon
// as that index has run instead of after the whole batch: a worker takes the indices from the
// front, in order, while the caller waits for the ones it needs in turn (wait) and, whenever the
// next has not run yet, runs the last index nobody took instead of waiting. A reader of frames
// so hands out the first frames of a read while the worker still opens the later ones, and
// waits only for a frame the worker is in the middle of. With no worker offered (the pool
// rests) the caller runs every index in order. `run` and what it uses must stay valid, and must
// not change under it, until finish (the destructor finishes too).
class FrameBatch {
 public:
  FrameBatch();
  ~FrameBatch();
  FrameBatch(const FrameBatch&) = delete;
  FrameBatch& operator=(const FrameBatch&) = delete;

  // Starts a batch of `count` indices, finishing the one before first. `run` must not throw.
  void start(std::size_t count, void (*run)(void* context, std::size_t index, int lane),
             void* context);
  // Returns once `index` (below the batch's count) has run, on whichever lane.
  void wait(std::size_t index);
  // Runs what nobody took and returns once no worker uses the batch any more.
  void finish();

 private:
  std::unique_ptr<Job> job_;
  std::unique_ptr<std::atomic<bool>[]> ran_;
  std::size_t capacity_ = 0;
  bool active_ = false;
  bool offered_ = false;
};

// Hands `task` to a worker of the same pool that is free to run it at once, or that only helps
// with a batch (it leaves the batch to its caller after the index it is running), and returns
// true; when every worker runs a task, returns false and leaves `task` with the caller (who then
// does the work itself, as it would without the pool: the pool adds cores to a busy process,
// never a queue).
// What the task uses must stay valid until it has run; it may share its own batches with
// share_frames.
[[nodiscard]] bool run_on_idle_worker(std::move_only_function<void()>& task);

// Tells the pool how long a hand-over to or from a worker waited (a task's start, a batch's end,
// the caller resuming after a task). When many of them wait long, the pool rests for a while and
// every caller works alone (see frame_workers.cpp). share_frames notes its own.
void note_hand_over(std::chrono::steady_clock::duration waited) noexcept;
// Sends the pool to rest at once.
void rest() noexcept;
// Whether the machine's load average sends the pool to rest (on unless a test that needs the
// workers on a busy machine turns it off).
void heed_machine_load(bool heed) noexcept;

// The workers that would take a task at once (free, or only helping with a batch): none while
// the pool rests.
[[nodiscard]] std::size_t idle_workers();

}  // namespace halvo::libp2p::detail
