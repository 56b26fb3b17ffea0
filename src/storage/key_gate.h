// The gate between the profile's storage key and the steps that seal or open with it.
//
// A step that seals or opens stored data (a message, a chunk, an attachment file) holds the gate
// shared from before it reads the key until its last write; a change of the key (a new master
// password) holds it alone from before it reads the old key until the new one is installed.
// So nothing is sealed under a key that is about to go, and nothing is opened with a key the
// store no longer has.
//
// Shared holds are never queued behind a waiting change: a step may take a second hold while it
// has one (a command whose reply comes from a node step that takes its own), and a change waits
// until no hold is left. Blocking: take holds on the blocking pool, never on a network strand.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace halvo::storage {

class KeyGate;

// A shared hold on a gate; empty when it was taken on no gate. Released when it goes.
class KeyHold {
 public:
  KeyHold() = default;
  KeyHold(KeyHold&& other) noexcept = default;
  KeyHold& operator=(KeyHold&& other) noexcept;
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;
  ~KeyHold();

 private:
  friend class KeyGate;
  explicit KeyHold(std::shared_ptr<KeyGate> gate) : gate_(std::move(gate)) {}
  void release() noexcept;
  std::shared_ptr<KeyGate> gate_;
};

// The hold of a key change; released when it goes.
class KeyChange {
 public:
  KeyChange(KeyChange&& other) noexcept = default;
  KeyChange& operator=(KeyChange&&) = delete;
  KeyChange(const KeyChange&) = delete;
  KeyChange& operator=(const KeyChange&) = delete;
  ~KeyChange();

 private:
  friend class KeyGate;
  explicit KeyChange(std::shared_ptr<KeyGate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<KeyGate> gate_;
};

class KeyGate {
 public:
  // Waits while a change holds the gate. A null gate gives an empty hold at once.
  [[nodiscard]] static KeyHold share(std::shared_ptr<KeyGate> gate);
  // Waits until no other change and no shared hold is left; new shared holds then wait until
  // the change is released. A null gate gives an empty change at once.
  [[nodiscard]] static KeyChange change(std::shared_ptr<KeyGate> gate);

  // The number of shared holds now, and of holds and changes waiting (for tests).
  [[nodiscard]] std::size_t holders() const;
  [[nodiscard]] std::size_t waiters() const;

 private:
  friend class KeyHold;
  friend class KeyChange;
  void release_shared() noexcept;
  void release_change() noexcept;

  mutable std::mutex mutex_;  // guards shared_, waiting_ and changing_
  std::condition_variable released_;
  std::size_t shared_ = 0;
  std::size_t waiting_ = 0;
  bool changing_ = false;
};

}  // namespace halvo::storage
