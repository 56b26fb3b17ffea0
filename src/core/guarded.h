// Values behind a lock that remembers failure: Guarded<T> (one mutex) and SharedGuarded<T> (a
// reader-writer lock).
//
// When an exception leaves a scope while it holds the write lock, the value may be half changed;
// the lock then marks itself poisoned, and every later lock() answers with
// AppError::internal(<the lock's fixed text>), for example "runtime lock poisoned", so that the
// caller reports the broken state instead of reading it. A read lock of SharedGuarded cannot change
// the value and so never poisons it.
//
// Usage:
//   Guarded<Runtime> runtime_{"runtime lock poisoned"};
//   HALVO_TRY_ASSIGN(auto locked, runtime_.lock());
//   locked->session.reset();
//
// A Locked handle holds the lock until it is destroyed; it must not outlive the Guarded, and it
// must not be held while calling out to code that may take other locks or block.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "core/app_error.h"

namespace halvo::core {

namespace detail {

// Records poisoning when the scope of a write lock ends by an exception.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>& poisoned) noexcept
      : poisoned_(&poisoned), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(PoisonOnUnwind&& other) noexcept
      : poisoned_(std::exchange(other.poisoned_, nullptr)), exceptions_(other.exceptions_) {}
  PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
  ~PoisonOnUnwind() {
    if (poisoned_ != nullptr && std::uncaught_exceptions() > exceptions_)
      poisoned_->store(true);
  }

 private:
  std::atomic<bool>* poisoned_;
  int exceptions_;
};

}  // namespace detail

template <class T>
class Guarded {
 public:
  // Exclusive access to the value; the lock is released when this is destroyed.
  class Locked {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class Guarded;
    Locked(std::unique_lock<std::mutex> lock, T* value, std::atomic<bool>& poisoned)
        : lock_(std::move(lock)), value_(value), poison_(poisoned) {}
    // Declared after the lock so that poisoning is recorded before the lock is released.
    std::unique_lock<std::mutex> lock_;
    T* value_;
    detail::PoisonOnUnwind poison_;
  };

  // `poison_text` must outlive the Guarded (a string literal in practice).
  template <class... Args>
  explicit Guarded(std::string_view poison_text, Args&&... args)
      : poison_text_(poison_text), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. Fails with AppError::internal(poison text) when the lock is poisoned.
  [[nodiscard]] Result<Locked> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load())
      return fail(AppError::internal(std::string(poison_text_)));
    return Locked(std::move(lock), &value_, poisoned_);
  }

  [[nodiscard]] bool is_poisoned() const noexcept { return poisoned_.load(); }
  [[nodiscard]] std::string_view poison_text() const noexcept { return poison_text_; }

 private:
  std::string_view poison_text_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mutex_
};

template <class T>
class SharedGuarded {
 public:
  class Locked {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class SharedGuarded;
    Locked(std::unique_lock<std::shared_mutex> lock, T* value, std::atomic<bool>& poisoned)
        : lock_(std::move(lock)), value_(value), poison_(poisoned) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
    detail::PoisonOnUnwind poison_;
  };

  class ReadLocked {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    friend class SharedGuarded;
    ReadLocked(std::shared_lock<std::shared_mutex> lock, const T* value)
        : lock_(std::move(lock)), value_(value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  template <class... Args>
  explicit SharedGuarded(std::string_view poison_text, Args&&... args)
      : poison_text_(poison_text), value_(std::forward<Args>(args)...) {}

  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  // Exclusive access; fails with AppError::internal(poison text) when poisoned.
  [[nodiscard]] Result<Locked> write() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (poisoned_.load())
      return fail(AppError::internal(std::string(poison_text_)));
    return Locked(std::move(lock), &value_, poisoned_);
  }

  // Shared access alongside other readers; fails with AppError::internal(poison text) when
  // poisoned.
  [[nodiscard]] Result<ReadLocked> read() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (poisoned_.load())
      return fail(AppError::internal(std::string(poison_text_)));
    return ReadLocked(std::move(lock), &value_);
  }

  [[nodiscard]] bool is_poisoned() const noexcept { return poisoned_.load(); }

 private:
  std::string_view poison_text_;
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mutex_
};

}  // namespace halvo::core
