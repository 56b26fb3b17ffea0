#include "p2p/delivery/delivery_sync.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvo::p2p {

namespace asio = boost::asio;

void detail::CompletionState::wake() {
  auto woken = waiters;
  for (auto* timer : woken)
    timer->cancel();
}

void detail::CompletionState::fire() {
  if (fired)
    return;
  fired = true;
  wake();
}

CompletionSender& CompletionSender::operator=(CompletionSender&& other) noexcept {
  if (this != &other) {
    fire();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CompletionSender::mark_started() {
  if (state_ && !state_->started) {
    state_->started = true;
    state_->wake();
  }
}

void CompletionSender::fire() {
  if (state_) {
    state_->fire();
    state_.reset();
  }
}

Task<bool> CompletionReceiver::wait_for(const core::Clock& clock, std::chrono::nanoseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  libp2p::ClockTimer timer(executor, clock);
  // The guard unregisters the timer also when this coroutine is destroyed mid-wait.
  struct Registration {
    std::shared_ptr<detail::CompletionState> state;
    libp2p::ClockTimer* timer;
    ~Registration() { std::erase(state->waiters, timer); }
  };
  Registration registration{state_, &timer};
  state_->waiters.push_back(&timer);
  const auto& state = registration.state;
  while (!state->fired && !state->started) {
    timer.expires_at(libp2p::ClockTimer::time_point::max());
    const bool woke = co_await timer.wait();
    (void)woke;
  }
  timer.expires_after(std::chrono::duration_cast<libp2p::ClockTimer::duration>(limit));
  while (!state->fired) {
    // A wait that ends uncancelled has reached the limit; a cancelled one re-checks.
    const bool elapsed = co_await timer.wait();
    if (elapsed)
      co_return state->fired;
  }
  co_return true;
}

CompletionPair make_completion() {
  auto state = std::make_shared<detail::CompletionState>();
  return {CompletionSender(state), CompletionReceiver(state)};
}

DeliverySemaphore::DeliverySemaphore(asio::any_io_executor executor, std::size_t permits)
    : executor_(std::move(executor)), available_(permits) {}

Task<DeliverySemaphore::Permit> DeliverySemaphore::acquire(
    std::shared_ptr<DeliverySemaphore> self) {
  // First come, first served: a free permit goes to a new asker only when nobody queues.
  if (self->available_ > 0 && self->waiters_.empty()) {
    --self->available_;
    co_return Permit(self);
  }
  Waiter waiter{asio::steady_timer(self->executor_), false};
  waiter.timer.expires_at(asio::steady_timer::time_point::max());
  // A waiter destroyed before its permit came leaves the queue; one destroyed after its permit
  // came passes the permit on, so no permit is lost when a drain is dropped.
  struct Queued {
    DeliverySemaphore& owner;
    Waiter& waiter;
    bool handed_over = false;
    ~Queued() {
      if (!waiter.granted)
        std::erase(owner.waiters_, &waiter);
      else if (!handed_over)
        owner.release();
    }
  };
  Queued queued{*self, waiter};
  self->waiters_.push_back(&waiter);
  while (!waiter.granted) {
    auto [ec] = co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  queued.handed_over = true;
  co_return Permit(self);
}

void DeliverySemaphore::release() {
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  // The permit passes straight to the oldest waiter, so available_ never counts it.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

}  // namespace halvo::p2p
