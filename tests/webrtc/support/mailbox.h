// A thread-safe list that callbacks append to and the test thread waits on. The wait's deadline
// only bounds a failing test; passing tests return as soon as the condition holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace halvo::webrtc::testing {

template <class T>
class Mailbox {
 public:
  // Notifies under the lock, so that a waiter that returns and destroys the mailbox cannot do so
  // while the notification is still running.
  void push(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }

  // Waits until `pred(items)` holds; false when the deadline passes first.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(items_); });
  }

  bool wait_size(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait([n](const std::vector<T>& items) { return items.size() >= n; }, timeout);
  }

  bool wait_for_value(const T& value,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait(
        [&](const std::vector<T>& items) {
          for (const auto& item : items) {
            if (item == value) {
              return true;
            }
          }
          return false;
        },
        timeout);
  }

  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace halvo::webrtc::testing
