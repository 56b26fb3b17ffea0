// A one-shot answer between two threads: the asker keeps a ReplySlot<T> and hands the matching
// ReplySender<T> to whoever does the work (for example inside a command posted to the node).
//
// The sender answers at most once. If it is destroyed without answering (the work was dropped,
// the receiving thread ended), the slot reports ReplyError::SenderDropped instead of waiting for
// ever. Waiting may be bounded by a timeout, after which the slot can be waited on again. Instead
// of a thread that waits, the asker may leave a notification (`notify_when_done`) that the
// sender's thread runs once it has answered or been dropped.
// Both ends are move-only and may live on different threads; each end is used by one thread. A
// moved-from end must not be used again except to be destroyed or assigned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halvo::core {

enum class ReplyError {
  SenderDropped,  // the sender was destroyed without an answer
  TimedOut,       // no answer within the wait's timeout
  AlreadyTaken,   // the answer was already taken from this slot
};

template <class T>
class ReplySender;
template <class T>
class ReplySlot;
template <class T>
std::pair<ReplySender<T>, ReplySlot<T>> make_reply_slot();

namespace detail {

template <class T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;         // guarded by mutex
  bool sender_done = false;       // guarded by mutex: answered or dropped
  bool taken = false;             // guarded by mutex
  bool receiver_gone = false;     // guarded by mutex
  std::function<void()> on_done;  // guarded by mutex; run once, outside the lock
};

}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySender() { finish(); }

  // Delivers the answer. Returns false, dropping the value, when the slot is already gone or this
  // sender has already answered.
  bool send(T value) {
    if (!state_)
      return false;
    bool delivered = false;
    std::function<void()> notify;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_gone) {
        state_->value.emplace(std::move(value));
        delivered = true;
      }
      state_->sender_done = true;
      notify.swap(state_->on_done);
    }
    state_->ready.notify_all();
    state_.reset();
    if (notify)
      notify();
    return delivered;
  }

  // True while the slot still waits for this answer (the asker has not gone away).
  [[nodiscard]] bool is_wanted() const {
    if (!state_)
      return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  friend std::pair<ReplySender<T>, ReplySlot<T>> make_reply_slot<T>();
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  void finish() {
    if (!state_)
      return;
    std::function<void()> notify;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_done = true;
      notify.swap(state_->on_done);
    }
    state_->ready.notify_all();
    state_.reset();
    if (notify)
      notify();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class ReplySlot {
 public:
  ReplySlot(ReplySlot&&) noexcept = default;
  ReplySlot& operator=(ReplySlot&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySlot() { leave(); }

  // Waits until the sender answers or is dropped.
  [[nodiscard]] std::expected<T, ReplyError> wait() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->sender_done; });
    return take(lock);
  }

  // Waits at most `timeout`; ReplyError::TimedOut when neither an answer nor a drop came.
  template <class Rep, class Period>
  [[nodiscard]] std::expected<T, ReplyError> wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, timeout, [&] { return state_->sender_done; })) {
      return std::unexpected(ReplyError::TimedOut);
    }
    return take(lock);
  }

  // Runs `notify` once the sender has answered or been dropped: on the sender's thread, after
  // the answer can be taken; at once on this thread when that has already happened. A later call
  // replaces an earlier notification that has not run; leaving the slot drops it unrun. The
  // notification may run after the slot is gone (the sender had taken it just before), so it
  // must hold what it needs itself.
  void notify_when_done(std::function<void()> notify) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->sender_done) {
        state_->on_done = std::move(notify);
        return;
      }
    }
    notify();
  }

  // Does not wait: the answer if it is there, ReplyError::TimedOut when it is still pending.
  [[nodiscard]] std::expected<T, ReplyError> try_take() {
    std::unique_lock lock(state_->mutex);
    if (!state_->sender_done)
      return std::unexpected(ReplyError::TimedOut);
    return take(lock);
  }

 private:
  friend std::pair<ReplySender<T>, ReplySlot<T>> make_reply_slot<T>();
  explicit ReplySlot(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  std::expected<T, ReplyError> take(std::unique_lock<std::mutex>&) {
    if (state_->taken)
      return std::unexpected(ReplyError::AlreadyTaken);
    if (!state_->value)
      return std::unexpected(ReplyError::SenderDropped);
    state_->taken = true;
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }

  void leave() {
    if (!state_)
      return;
    std::optional<T> dropped;
    std::function<void()> unrun;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->value);
      unrun.swap(state_->on_done);
    }
    // An unclaimed answer and an unrun notification are destroyed outside the lock.
    state_.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

// Makes a connected pair: hand the sender to the worker, keep the slot.
template <class T>
[[nodiscard]] std::pair<ReplySender<T>, ReplySlot<T>> make_reply_slot() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplySlot<T>(state)};
}

}  // namespace halvo::core
