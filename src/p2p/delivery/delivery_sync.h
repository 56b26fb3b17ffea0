// The two waits of the outbox worker's drains, for coroutines of one strand: the one-shot
// completion through which a delivery attempt releases the next job to the same peer, and the
// semaphore that bounds how many attempts run at once.
//
// Threading: every object here belongs to one strand (the worker's); none is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/clock.h"
#include "libp2p/clock_timer.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

namespace detail {
struct CompletionState {
  bool started = false;
  bool fired = false;
  std::vector<libp2p::ClockTimer*> waiters;  // woken (cancelled) when started or fired
  void wake();
  void fire();
};
}  // namespace detail

// The releasing half: fire() releases the waiter; dropping it unfired releases it too, so a job
// that ends in any way never holds back its successor.
class CompletionSender {
 public:
  CompletionSender() = default;
  explicit CompletionSender(std::shared_ptr<detail::CompletionState> state)
      : state_(std::move(state)) {}
  CompletionSender(CompletionSender&&) noexcept = default;
  CompletionSender& operator=(CompletionSender&& other) noexcept;
  CompletionSender(const CompletionSender&) = delete;
  CompletionSender& operator=(const CompletionSender&) = delete;
  ~CompletionSender() { fire(); }

  // The attempt has begun (it holds its permit): from now on the waiter's limit runs.
  void mark_started();
  // Releases the waiter now; later calls do nothing.
  void fire();

 private:
  std::shared_ptr<detail::CompletionState> state_;
};

// The waiting half.
class CompletionReceiver {
 public:
  explicit CompletionReceiver(std::shared_ptr<detail::CompletionState> state)
      : state_(std::move(state)) {}

  [[nodiscard]] bool fired() const noexcept { return state_->fired; }
  // Waits until the sender fires or is dropped, or until `limit` has passed on `clock` since
  // the sender's attempt began, whichever comes first. True when released by the sender.
  //
  // The limit counts from the predecessor's start, not from the wait's own start: every job of
  // a drain begins waiting at once, so a limit counted from there would let a long chain of
  // jobs to one peer run side by side once the first 15 s are over.
  Task<bool> wait_for(const core::Clock& clock, std::chrono::nanoseconds limit);

 private:
  std::shared_ptr<detail::CompletionState> state_;
};

struct CompletionPair {
  CompletionSender sender;
  CompletionReceiver receiver;
};
[[nodiscard]] CompletionPair make_completion();

// A counting semaphore. Permits are handed to waiters in the order they asked.
class DeliverySemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<DeliverySemaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (owner_)
        owner_->release();
    }

   private:
    std::shared_ptr<DeliverySemaphore> owner_;
  };

  DeliverySemaphore(boost::asio::any_io_executor executor, std::size_t permits);

  // Waits for a free permit. Call through the owning shared_ptr.
  static Task<Permit> acquire(std::shared_ptr<DeliverySemaphore> self);

  [[nodiscard]] std::size_t available() const noexcept { return available_; }

 private:
  struct Waiter {
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  void release();

  boost::asio::any_io_executor executor_;
  std::size_t available_;
  std::deque<Waiter*> waiters_;
};

}  // namespace halvo::p2p
