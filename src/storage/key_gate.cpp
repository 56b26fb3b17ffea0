/*
 * A reader-writer gate built from one mutex, two counters and a flag. KeyGate::share and
 * KeyGate::change wait for their condition and return a holder that owns the gate; the holder's
 * destructor undoes the count or flag and wakes the waiters.
 */
#include "storage/key_gate.h"

#include <utility>

namespace halvo::storage {

KeyHold& KeyHold::operator=(KeyHold&& other) noexcept {
  if (this != &other) {
    // The old hold is given back first; overwriting it would leave its gate's count raised, and a
    // change would wait forever.
    release();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

KeyHold::~KeyHold() {
  release();
}

void KeyHold::release() noexcept {
  if (gate_) {
    gate_->release_shared();
    gate_.reset();
  }
}

KeyChange::~KeyChange() {
  if (gate_) {
    gate_->release_change();
  }
}

KeyHold KeyGate::share(std::shared_ptr<KeyGate> gate) {
  if (!gate) {
    return KeyHold();
  }
  {
    std::unique_lock lock(gate->mutex_);
    ++gate->waiting_;
    gate->released_.wait(lock, [&] { return !gate->changing_; });
    --gate->waiting_;
    ++gate->shared_;
  }
  return KeyHold(std::move(gate));
}

KeyChange KeyGate::change(std::shared_ptr<KeyGate> gate) {
  if (!gate) {
    return KeyChange(nullptr);
  }
  {
    std::unique_lock lock(gate->mutex_);
    ++gate->waiting_;
    gate->released_.wait(lock, [&] { return !gate->changing_ && gate->shared_ == 0; });
    --gate->waiting_;
    gate->changing_ = true;
  }
  return KeyChange(std::move(gate));
}

std::size_t KeyGate::holders() const {
  std::lock_guard lock(mutex_);
  return shared_;
}

std::size_t KeyGate::waiters() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void KeyGate::release_shared() noexcept {
  {
    std::lock_guard lock(mutex_);
    --shared_;
  }
  // Both kinds of waiter share this condition variable, so all are woken and each tests its own
  // condition again.
  released_.notify_all();
}

void KeyGate::release_change() noexcept {
  {
    std::lock_guard lock(mutex_);
    changing_ = false;
  }
  released_.notify_all();
}

}  // namespace halvo::storage
