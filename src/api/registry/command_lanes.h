// The asynchronous commands' work on the blocking pool, in lanes: one lane per command name.
//
// The pool runs tasks in the order they were posted, so a flood of one command (a thousand wrong
// passwords, each a key derivation) would hold every thread and keep any other command, from
// any page, waiting behind all of it. Here each command has its own queue; the lanes with work
// take turns (round robin), and one lane runs at most `per_lane` of its tasks at once, so the
// other `slots - per_lane` threads stay open to the other commands. At most `slots` tasks are on
// the pool at once: with `slots` no greater than the pool's threads, a task handed to the pool
// starts at once, other blocking work (media requests) aside.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace halvo::api {

class CommandLanes {
  struct State;

 public:
  using Task = std::move_only_function<void()>;

  // `pool` must outlive every task posted. `slots` is at least 1; `per_lane` between 1 and
  // `slots`.
  CommandLanes(boost::asio::thread_pool& pool, std::size_t slots, std::size_t per_lane);

  // Queues `task` in the lane `lane`; it runs on the pool when its turn comes. A task that
  // throws is the caller's to catch (the registry's tasks catch everything themselves).
  void post(std::string_view lane, Task task);

  // Runs `task` on the calling thread, before this returns, when its lane may start it now: a
  // slot is free, the lane is below its share and has nothing queued, and no other lane waits
  // for its turn. While it runs it holds a slot and a place in its lane's share, as a task on
  // the pool does, so the bounds and the other lanes' turns are those of post(). Otherwise it
  // is queued as post() queues it. For brief work: it holds the caller's thread, and saves
  // the hand-off to a pool thread and back, which for a short read costs about as much as
  // the read.
  void run_here_or_post(std::string_view lane, Task task);

  [[nodiscard]] std::size_t slots() const noexcept { return state_->slots; }
  [[nodiscard]] std::size_t per_lane() const noexcept { return state_->per_lane; }

 private:
  struct Lane {
    std::deque<Task> queued;
    std::size_t running = 0;
    bool in_turn = false;  // listed in State::turns
  };
  // Shared with the tasks on the pool, so that a task that ends after the lanes went finds it.
  struct State {
    boost::asio::thread_pool* pool = nullptr;
    std::size_t slots = 1;
    std::size_t per_lane = 1;
    std::mutex mutex;                                // guards the members below
    std::map<std::string, Lane, std::less<>> lanes;  // a lane's node never moves
    std::deque<Lane*> turns;  // lanes with a task that may start, in turn order
    std::size_t running = 0;
  };

  // Starts what may start; called with the lock held.
  static void pump(const std::shared_ptr<State>& state);
  static void offer_turn(State& state, Lane& lane);
  // The lane of that name, made on first use; called with the lock held.
  static Lane& lane_of(State& state, std::string_view name);
  // A task of `lane` ended (however it ended): frees its slot and starts what may start.
  static void finished(const std::shared_ptr<State>& state, Lane& lane);
  // Calls finished() when it goes, however the task it guards ended.
  struct FinishOnExit {
    const std::shared_ptr<State>& state;
    Lane& lane;
    ~FinishOnExit() { finished(state, lane); }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace halvo::api
