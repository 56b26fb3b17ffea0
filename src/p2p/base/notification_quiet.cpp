/*
 * Moves the quiet-until time forward with a compare-and-swap loop and tests each notification
 * against it.
 */
#include "p2p/base/notification_quiet.h"

#include <limits>

namespace halvo::p2p {

void NotificationQuiet::raise_to(std::uint64_t unix_ms) noexcept {
  std::uint64_t current = until_.load();
  // A failed exchange reloads `current`, so the loop also ends once another thread has stored a
  // later time.
  while (current < unix_ms && !until_.compare_exchange_weak(current, unix_ms)) {
  }
}

bool NotificationQuiet::silence(std::uint64_t now_ms) noexcept {
  if (now_ms >= until_.load()) {
    return false;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  raise_to(now_ms > kMax - kSilentSpreadMs ? kMax : now_ms + kSilentSpreadMs);
  return true;
}

}  // namespace halvo::p2p
