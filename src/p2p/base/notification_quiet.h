// When the page's notifications are silent: one quiet-until time (Unix milliseconds) shared by
// the commands, which raise it after an unlock or a resume, and the node, which reads it for
// every notification it raises. A notification raised before that time is silent and keeps the
// quiet going 6 s past itself, so that a burst of messages drained at once makes no sound.
//
// Thread-safe: every change is an atomic maximum, so the value only ever grows.
#pragma once

#include <atomic>
#include <cstdint>

namespace halvo::p2p {

class NotificationQuiet {
 public:
  // How long each silent notification keeps the quiet going.
  static constexpr std::uint64_t kSilentSpreadMs = 6000;

  // Raises the quiet-until time to at least `unix_ms`.
  void raise_to(std::uint64_t unix_ms) noexcept;
  [[nodiscard]] std::uint64_t until_ms() const noexcept { return until_.load(); }
  // Whether a notification raised at `now_ms` is silent; a silent one raises the time to at
  // least now + 6 s (saturating).
  [[nodiscard]] bool silence(std::uint64_t now_ms) noexcept;

 private:
  std::atomic<std::uint64_t> until_{0};
};

}  // namespace halvo::p2p
