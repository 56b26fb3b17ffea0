// The bounded tables of the node state. Every table keyed by something a peer can make up (peer
// ids, addresses, request ids, frame ids) has a capacity; a write that would pass it first drops
// the entry written longest ago, so a stream of strangers cannot grow memory.
//
// BoundedMap and BoundedSet keep write order: assigning to a key makes it the newest. Work that a
// caller waits for sits in a table as a NodeEntry; when a full table drops one, the entry is told
// (`abandon`), so that nobody waits for an answer that will never come.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/app_error.h"

namespace halvo::p2p {

// A 16-byte identifier (call ids, session ids).
using Id16 = std::array<std::uint8_t, 16>;
struct Id16Hash {
  std::size_t operator()(const Id16& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  }
};

template <class K, class V, class Hash = std::hash<K>>
class BoundedMap {
 public:
  explicit BoundedMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Sets the key's value and makes it the newest; returns the entry dropped to make room.
  std::optional<std::pair<K, V>> insert_or_assign(const K& key, V value) {
    if (auto found = index_.find(key); found != index_.end()) {
      found->second->second = std::move(value);
      order_.splice(order_.end(), order_, found->second);
      return std::nullopt;
    }
    std::optional<std::pair<K, V>> dropped;
    if (order_.size() >= capacity_) {
      auto& oldest = order_.front();
      dropped.emplace(oldest.first, std::move(oldest.second));
      index_.erase(oldest.first);
      order_.pop_front();
    }
    order_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(order_.end()));
    return dropped;
  }

  // The value of the key, made with `make` (and the key made newest) when absent. The dropped
  // entry, if any, goes to `on_drop`.
  template <class Make, class OnDrop>
  V& get_or_insert(const K& key, Make&& make, OnDrop&& on_drop) {
    if (auto found = index_.find(key); found != index_.end()) {
      return found->second->second;
    }
    if (auto dropped = insert_or_assign(key, make())) {
      on_drop(std::move(*dropped));
    }
    return order_.back().second;
  }
  V& get_or_insert(const K& key) {
    return get_or_insert(
        key, [] { return V{}; }, [](auto&&) {});
  }

  [[nodiscard]] V* find(const K& key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }
  [[nodiscard]] const V* find(const K& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }
  [[nodiscard]] bool contains(const K& key) const { return index_.contains(key); }
  std::optional<V> take(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) {
      return std::nullopt;
    }
    std::optional<V> value(std::move(found->second->second));
    order_.erase(found->second);
    index_.erase(found);
    return value;
  }
  bool erase(const K& key) { return take(key).has_value(); }
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    std::size_t n = 0;
    for (auto it = order_.begin(); it != order_.end();) {
      if (pred(*it)) {
        index_.erase(it->first);
        it = order_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }
  void clear() {
    index_.clear();
    order_.clear();
  }

  [[nodiscard]] std::size_t size() const noexcept { return order_.size(); }
  [[nodiscard]] bool empty() const noexcept { return order_.empty(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  // Oldest first.
  [[nodiscard]] auto begin() const { return order_.begin(); }
  [[nodiscard]] auto end() const { return order_.end(); }
  [[nodiscard]] auto begin() { return order_.begin(); }
  [[nodiscard]] auto end() { return order_.end(); }

 private:
  using Order = std::list<std::pair<K, V>>;
  std::size_t capacity_;
  Order order_;
  std::unordered_map<K, typename Order::iterator, Hash> index_;
};

template <class K, class Hash = std::hash<K>>
class BoundedSet {
 public:
  explicit BoundedSet(std::size_t capacity) : map_(capacity) {}

  // True when the key was new; a known key is left where it is.
  bool insert(const K& key) {
    if (map_.contains(key)) {
      return false;
    }
    (void)map_.insert_or_assign(key, Unit{});
    return true;
  }
  [[nodiscard]] bool contains(const K& key) const { return map_.contains(key); }
  bool erase(const K& key) { return map_.erase(key); }
  void clear() { map_.clear(); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }

  // Oldest first.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [key, unit] : map_) {
      f(key);
    }
  }

 private:
  struct Unit {};
  BoundedMap<K, Unit, Hash> map_;
};

// Something another part of the node keeps in a node-state table while a caller waits for it:
// a queued request with its reply slot, a request in flight, a waiter. A full table that drops
// it calls abandon() with PeerNotReachable before destroying it.
class NodeEntry {
 public:
  virtual ~NodeEntry() = default;
  virtual void abandon(const core::AppError& /*why*/) noexcept {}
};
using NodeEntryPtr = std::unique_ptr<NodeEntry>;

inline void abandon_entry(NodeEntryPtr& entry) noexcept {
  if (entry) {
    entry->abandon(core::AppError(core::AppErrorKind::PeerNotReachable));
  }
}

// Key → one entry (an in-flight table keyed by request id, a session table).
template <class K, class Hash = std::hash<K>>
class EntryTable {
 public:
  explicit EntryTable(std::size_t capacity) : map_(capacity) {}

  void put(const K& key, NodeEntryPtr entry) {
    if (auto* existing = map_.find(key)) {
      abandon_entry(*existing);
    }
    if (auto dropped = map_.insert_or_assign(key, std::move(entry))) {
      abandon_entry(dropped->second);
    }
  }
  NodeEntryPtr take(const K& key) { return map_.take(key).value_or(nullptr); }
  [[nodiscard]] NodeEntry* find(const K& key) {
    auto* slot = map_.find(key);
    return slot ? slot->get() : nullptr;
  }
  [[nodiscard]] bool contains(const K& key) const { return map_.contains(key); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }
  [[nodiscard]] const BoundedMap<K, NodeEntryPtr, Hash>& entries() const { return map_; }
  // Takes out every entry for which `pred(entry)` holds, oldest first.
  template <class Pred>
  std::vector<NodeEntryPtr> take_if(Pred pred) {
    std::vector<NodeEntryPtr> taken;
    for (auto& [key, entry] : map_) {
      if (entry && pred(*entry)) {
        taken.push_back(std::move(entry));
      }
    }
    map_.erase_if([](const auto& item) { return item.second == nullptr; });
    return taken;
  }

 private:
  BoundedMap<K, NodeEntryPtr, Hash> map_;
};

// Key → first-in-first-out list of entries (requests waiting for a connection to a peer).
template <class K, class Hash = std::hash<K>>
class EntryQueues {
 public:
  EntryQueues(std::size_t max_keys, std::size_t max_per_key)
      : map_(max_keys), max_per_key_(max_per_key == 0 ? 1 : max_per_key) {}

  // Appends; the oldest entry of a full list, or the oldest list when there are too many keys,
  // is abandoned.
  void push(const K& key, NodeEntryPtr entry) {
    auto& list = map_.get_or_insert(
        key, [] { return std::deque<NodeEntryPtr>{}; },
        [](auto&& dropped) {
          for (auto& e : dropped.second) {
            abandon_entry(e);
          }
        });
    if (list.size() >= max_per_key_) {
      abandon_entry(list.front());
      list.pop_front();
    }
    list.push_back(std::move(entry));
  }
  // The whole list of the key, removed from the table.
  std::deque<NodeEntryPtr> take(const K& key) {
    return map_.take(key).value_or(std::deque<NodeEntryPtr>{});
  }
  [[nodiscard]] std::size_t count(const K& key) const {
    const auto* list = map_.find(key);
    return list ? list->size() : 0;
  }
  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }
  [[nodiscard]] std::size_t keys() const noexcept { return map_.size(); }
  // Takes out every entry for which `pred(entry)` holds, key by key in list order; a key whose
  // list becomes empty goes.
  template <class Pred>
  std::vector<NodeEntryPtr> take_if(Pred pred) {
    std::vector<NodeEntryPtr> taken;
    for (auto& [key, list] : map_) {
      std::deque<NodeEntryPtr> kept;
      for (auto& entry : list) {
        if (entry && pred(*entry)) {
          taken.push_back(std::move(entry));
        } else {
          kept.push_back(std::move(entry));
        }
      }
      list = std::move(kept);
    }
    map_.erase_if([](const auto& item) { return item.second.empty(); });
    return taken;
  }

 private:
  BoundedMap<K, std::deque<NodeEntryPtr>, Hash> map_;
  std::size_t max_per_key_;
};

}  // namespace halvo::p2p
