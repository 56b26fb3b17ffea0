// A first-in first-out queue that keeps a small queue's storage: the swarm's events pass through
// it one or two at a time, and a std::deque of elements as large as an event (a few hundred
// bytes) holds two of them per block, so it allocates and frees a block every second event.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace halvo::libp2p::detail {

template <class T>
class EventQueue {
 public:
  [[nodiscard]] bool empty() const noexcept { return head_ == items_.size(); }
  [[nodiscard]] std::size_t size() const noexcept { return items_.size() - head_; }

  void push(T&& item) { items_.push_back(std::move(item)); }
  // Queues an item made in place from `args` (an event is large: one move less).
  template <class... Args>
  void emplace(Args&&... args) {
    items_.emplace_back(std::forward<Args>(args)...);
  }

  // The oldest item, taken out; the queue must not be empty.
  T pop() {
    T item = std::move(front());
    drop_front();
    return item;
  }

  // The same in two steps, for a caller that moves the item straight to where it goes (one move
  // less than through pop()): the oldest item, in its place; then that place taken away.
  [[nodiscard]] T& front() noexcept { return items_[head_]; }
  void drop_front() {
    ++head_;
    if (head_ == items_.size()) {
      // Emptied: the storage is kept for the next items, up to a small queue's; what a backlog
      // grew (a peer that floods the node with events) goes back.
      items_.clear();
      head_ = 0;
      if (items_.capacity() > kKeptCapacity)
        std::vector<T>().swap(items_);
    } else if (head_ >= kCompactFrom && head_ * 2 >= items_.size()) {
      // A queue that is never empty when it is taken from would otherwise grow by the items
      // taken: the ones left move to the front once the taken ones are at least half of it,
      // and a backlog that has shrunk gives back most of its room.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
      if (items_.capacity() > kKeptCapacity && items_.capacity() > 4 * items_.size())
        items_.shrink_to_fit();
    }
  }

  // The room the storage has, used or not (for the tests).
  [[nodiscard]] std::size_t capacity() const noexcept { return items_.capacity(); }

 private:
  static constexpr std::size_t kCompactFrom = 32;
  // The room an emptied queue keeps: the events of a few round trips.
  static constexpr std::size_t kKeptCapacity = 64;

  std::vector<T> items_;  // [head_, end) are queued; the ones before were taken
  std::size_t head_ = 0;
};

}  // namespace halvo::libp2p::detail
