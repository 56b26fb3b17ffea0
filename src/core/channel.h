// An unbounded multi-producer, single-consumer channel, as used for the node's command and wake
// queues.
//
// make_channel<T>() gives a Sender<T> and a Receiver<T>. Senders are copied freely, one per
// producer; the channel closes when the last sender is destroyed. The receiver still gets every
// value sent before that, in send order per sender, and only then sees the channel as closed.
// Sending never waits (the queue has no bound); it fails only when the receiver is gone. Every
// member is thread-safe; the receiver is meant for one consumer at a time: one thread calling the
// blocking receives, or one Asio coroutine awaiting async_recv().
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halvo::core {

enum class ChannelError {
  Empty,   // nothing queued now, but senders remain
  Closed,  // nothing queued and every sender is gone
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

namespace detail {

// Wakes a coroutine suspended in Receiver::async_recv. It lives in that coroutine's frame, so it
// belongs to the coroutine's execution context and goes when that context shuts down.
using ChannelDoorbell =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable readable;
  std::deque<T> queue;         // guarded by mutex
  std::size_t senders = 0;     // guarded by mutex
  bool receiver_gone = false;  // guarded by mutex
  // The suspended async_recv's doorbell, if one waits; guarded by mutex. It is rung and cleared
  // under the mutex, and its owner clears it under the mutex before the doorbell goes, so a
  // sender on another thread never reaches a doorbell that is gone. Ringing only queues the
  // waiter's resumption on its executor (try_send never runs a handler in place), so nothing
  // runs under the lock.
  ChannelDoorbell* doorbell = nullptr;

  // Caller holds mutex.
  void ring() {
    if (doorbell != nullptr) {
      doorbell->try_send(boost::system::error_code{});
      doorbell = nullptr;
    }
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the value. Returns false, dropping it, when the receiver is gone.
  bool send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone)
        return false;
      state_->queue.push_back(std::move(value));
      state_->ring();
    }
    state_->readable.notify_one();
    return true;
  }

  // True once the receiver has been destroyed.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }

  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_)
      return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last)
        state_->ring();
    }
    if (last)
      state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { leave(); }

  // Waits for the next value; std::nullopt once the channel is closed and drained.
  [[nodiscard]] std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop(lock);
  }

  // Waits at most `timeout`; ChannelError::Empty when nothing came in time.
  template <class Rep, class Period>
  [[nodiscard]] std::expected<T, ChannelError> recv_for(
      std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_for(lock, timeout,
                              [&] { return !state_->queue.empty() || state_->senders == 0; });
    return try_pop(lock);
  }

  // Does not wait.
  [[nodiscard]] std::expected<T, ChannelError> try_recv() {
    std::unique_lock lock(state_->mutex);
    return try_pop(lock);
  }

  // The coroutine form of recv(): suspends the awaiting coroutine, without blocking a thread,
  // until a value is sent or the last sender goes, and resumes it on its own executor; the
  // suspended wait counts as work on that executor. std::nullopt once the channel is closed and
  // drained. The receiver must stay in place (not be moved or destroyed) while the wait lasts.
  // A cancelled wait (per-operation cancellation of the awaiting coroutine) throws
  // boost::system::system_error with operation_aborted and takes no value; a wait abandoned by
  // its execution context shutting down goes with the coroutine's frame.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> async_recv() {
    for (;;) {
      std::optional<T> ready;
      if (take_ready(ready)) {
        co_return std::move(ready);
      }
      auto executor = co_await boost::asio::this_coro::executor;
      detail::ChannelDoorbell doorbell(executor, 1);
      DoorbellRegistration registration(*state_, doorbell);
      if (!registration.waiting()) {
        continue;  // something arrived between the two looks
      }
      auto [error] =
          co_await doorbell.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) {
        // Nothing closes the doorbell, so only a cancelled wait ends in an error; it is reported
        // the way every cancelled Asio operation is.
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Registers a doorbell for the time of one wait, unless the channel became readable meanwhile;
  // unregisters it on every way out of the wait (woken, cancelled or abandoned).
  class DoorbellRegistration {
   public:
    DoorbellRegistration(detail::ChannelState<T>& state, detail::ChannelDoorbell& doorbell)
        : state_(state), doorbell_(doorbell) {
      std::lock_guard lock(state_.mutex);
      if (state_.queue.empty() && state_.senders != 0) {
        state_.doorbell = &doorbell_;
        waiting_ = true;
      }
    }
    DoorbellRegistration(const DoorbellRegistration&) = delete;
    DoorbellRegistration& operator=(const DoorbellRegistration&) = delete;
    ~DoorbellRegistration() {
      std::lock_guard lock(state_.mutex);
      if (state_.doorbell == &doorbell_)
        state_.doorbell = nullptr;
    }
    [[nodiscard]] bool waiting() const noexcept { return waiting_; }

   private:
    detail::ChannelState<T>& state_;
    detail::ChannelDoorbell& doorbell_;
    bool waiting_ = false;
  };

  // False while the channel is empty and open; otherwise true, with the next value or, once
  // closed and drained, none.
  bool take_ready(std::optional<T>& value) {
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty() && state_->senders != 0)
      return false;
    value = pop(lock);
    return true;
  }

  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty())
      return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  std::expected<T, ChannelError> try_pop(std::unique_lock<std::mutex>& lock) {
    if (auto value = pop(lock))
      return std::move(*value);
    return std::unexpected(state_->senders == 0 ? ChannelError::Closed : ChannelError::Empty);
  }

  void leave() {
    if (!state_)
      return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->queue);
    }
    // Queued values are destroyed outside the lock, so that their destructors (which may drop a
    // ReplySender, for example) cannot run into this channel's lock.
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace halvo::core
