// Deadlines of one strand kept in one list under one timer. Arming a deadline links it into the
// list and ending it unlinks it: neither touches the event loop's timers, so a deadline ended in
// time (the usual case: a stream negotiated, a request read and answered) costs no timer
// insertion, no cancellation and no handler run. The one timer is set to the earliest deadline
// when that moves earlier; a deadline ended before it leaves the timer to wake at its time, find
// nothing due and set itself to the next one. With deadlines of a few fixed lengths armed one
// after the other the timer wakes about once per length.
//
// An expired deadline is unlinked before its callback runs; the callback may end or arm other
// deadlines and may destroy its own, but not the queue.
//
// The time is measured on the given clock: with the system clock in one real wait, with any
// other (a core::ManualClock in tests) in real steps of at most ClockTimer::kPollStep, reading
// the clock after each, as ClockTimer does.
//
// Threading: one strand. Destroying the queue ends the deadlines still armed without calling
// them; a deadline may outlive its queue (it is no longer armed then).
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/clock.h"
#include "libp2p/clock_timer.h"

namespace halvo::libp2p::detail {

class DeadlineQueue;

// One deadline: armed on a queue with a callback, ended by cancel() or its destruction.
class Deadline {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using Callback = void (*)(void* context);

  Deadline() = default;
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  [[nodiscard]] bool armed() const noexcept { return queue_ != nullptr; }
  // Ends the deadline without calling it; nothing when it is not armed.
  inline void cancel() noexcept;

 private:
  friend class DeadlineQueue;
  DeadlineQueue* queue_ = nullptr;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  time_point at_{};
  Callback callback_ = nullptr;
  void* context_ = nullptr;
};

class DeadlineQueue {
 public:
  using time_point = Deadline::time_point;

  DeadlineQueue(boost::asio::any_io_executor executor, const core::Clock& clock)
      : clock_(&clock),
        real_(dynamic_cast<const core::SystemClock*>(&clock) != nullptr),
        timer_(std::make_shared<Timer>(std::move(executor))) {}
  ~DeadlineQueue() {
    while (head_ != nullptr)
      unlink(*head_);
    timer_->owner = nullptr;
    timer_->timer.cancel();
  }
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  [[nodiscard]] const core::Clock& clock() const noexcept { return *clock_; }
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }

  // Arms `deadline` (ending it first if it is armed) to call `callback(context)` at `at`.
  void arm(Deadline& deadline, time_point at, Deadline::Callback callback, void* context) {
    deadline.cancel();
    deadline.at_ = at;
    deadline.callback_ = callback;
    deadline.context_ = context;
    deadline.queue_ = this;
    // Sorted by time, equal times in arming order; a new deadline is usually the latest.
    Deadline* after = tail_;
    while (after != nullptr && after->at_ > at)
      after = after->prev_;
    deadline.prev_ = after;
    deadline.next_ = after != nullptr ? after->next_ : head_;
    (deadline.next_ != nullptr ? deadline.next_->prev_ : tail_) = &deadline;
    (after != nullptr ? after->next_ : head_) = &deadline;
    if (head_ == &deadline)
      set_timer();
  }

 private:
  friend class Deadline;
  struct Timer {
    explicit Timer(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    DeadlineQueue* owner = nullptr;  // null once the queue is gone
    bool waiting = false;
    time_point wakes_at = time_point::max();  // on the queue's clock
  };

  void unlink(Deadline& deadline) noexcept {
    (deadline.prev_ != nullptr ? deadline.prev_->next_ : head_) = deadline.next_;
    (deadline.next_ != nullptr ? deadline.next_->prev_ : tail_) = deadline.prev_;
    deadline.prev_ = deadline.next_ = nullptr;
    deadline.queue_ = nullptr;
  }

  // Sets the timer for the earliest deadline unless it already wakes no later than that.
  void set_timer() {
    const time_point at = head_->at_;
    if (timer_->waiting && timer_->wakes_at <= at)
      return;
    const time_point now = clock_->monotonic_now();
    auto step = at > now ? at - now : std::chrono::steady_clock::duration{};
    if (!real_)
      step = std::min<std::chrono::steady_clock::duration>(step, ClockTimer::kPollStep);
    timer_->owner = this;
    timer_->waiting = true;
    timer_->wakes_at = real_ ? at : now + step;
    timer_->timer.expires_after(step);
    timer_->timer.async_wait([timer = timer_](const boost::system::error_code& ec) {
      // A wait replaced by a nearer one, or the queue gone, ends here.
      if (ec || timer->owner == nullptr)
        return;
      timer->waiting = false;
      timer->owner->expire();
    });
  }

  // Calls every deadline that is due, then sets the timer for the next.
  void expire() {
    while (head_ != nullptr && clock_->monotonic_now() >= head_->at_) {
      Deadline& due = *head_;
      const Deadline::Callback callback = due.callback_;
      void* const context = due.context_;
      unlink(due);
      callback(context);
    }
    if (head_ != nullptr)
      set_timer();
  }

  const core::Clock* clock_;
  bool real_;
  std::shared_ptr<Timer> timer_;
  Deadline* head_ = nullptr;
  Deadline* tail_ = nullptr;
};

inline void Deadline::cancel() noexcept {
  if (queue_ != nullptr)
    queue_->unlink(*this);
}

}  // namespace halvo::libp2p::detail
