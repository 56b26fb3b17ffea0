#include "libp2p/yamux_budget.h"

#include <algorithm>

#include "libp2p/yamux.h"

namespace halvo::libp2p {

void YamuxNodeBudget::add(std::size_t n) {
  const std::size_t now = held_.fetch_add(n) + n;
  std::size_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
}

void YamuxNodeBudget::remove(std::size_t n) {
  held_.fetch_sub(n);
}

void YamuxNodeBudget::enroll(YamuxSession* session) {
  std::lock_guard lock(mutex_);
  sessions_.push_back(session);
}

void YamuxNodeBudget::withdraw(YamuxSession* session) {
  std::lock_guard lock(mutex_);
  std::erase(sessions_, session);
}

void YamuxNodeBudget::shed() {
  std::shared_ptr<YamuxSession> heaviest;
  {
    std::lock_guard lock(mutex_);
    std::size_t most = 0;
    for (auto* s : sessions_) {
      const std::size_t held = s->buffered_bytes();
      if (held <= most)
        continue;
      // A session being destroyed has withdrawn or its weak pointer has expired.
      if (auto alive = s->weak_from_this().lock()) {
        heaviest = std::move(alive);
        most = held;
      }
    }
  }
  if (heaviest)
    heaviest->shed_for_node();
}

}  // namespace halvo::libp2p
