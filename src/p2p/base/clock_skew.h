// The estimate of how far the local clock is from the clocks of the helper nodes, taken from
// the Date header of their HTTPS answers, and the test that decides when the user is warned
// ("clock-skew-warning"). Signed records are refused when they look expired or early, so a
// local clock off by a minute breaks presence, receipts and helper requests silently.
//
// One ClockSkewStore serves the whole process (all profiles and nodes): recording happens on
// whichever thread finishes a helper request, checking on the node task. Its one mutex
// serialises both and is never held across waiting. Bounded: at most 64 samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kClockSkewSampleLifetime{600};
inline constexpr std::size_t kClockSkewMaxSamples = 64;
inline constexpr std::size_t kClockSkewMinSources = 2;
inline constexpr std::int64_t kClockSkewQuietBelowSeconds = 20;
inline constexpr std::int64_t kClockSkewWarnFromSeconds = 40;
inline constexpr std::chrono::seconds kClockSkewRepeatAfter{3600};

struct ClockSkewSample {
  std::string source;  // lower-cased host of the helper URL
  std::chrono::steady_clock::time_point recorded_at;
  std::int64_t skew_seconds = 0;  // helper minus local, truncated toward zero
};

// An RFC 2822 date-time ("Sun, 06 Nov 1994 08:49:37 GMT"; numeric or named zones), or none.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_rfc2822(
    std::string_view text);

// The text after the first "://", cut at the first "/" or ":", ASCII letters lower-cased; none
// without "://" or when nothing is left.
[[nodiscard]] std::optional<std::string> clock_skew_source(std::string_view url);

class ClockSkewStore {
 public:
  // `clock` (monotonic time) must outlive the store.
  explicit ClockSkewStore(const core::Clock& clock) : clock_(&clock) {}

  // Records one sample from an answer: the URL that answered, the wall time just before the
  // request was sent, the monotonic round trip and the Date header (none when absent or not
  // visible ASCII). Every failure (no date, unparsable date, no host) records nothing.
  void clock_skew_source_label(std::string_view url, std::chrono::system_clock::time_point sent_at,
                               std::chrono::nanoseconds round_trip,
                               std::optional<std::string_view> date_header);

  // The median skew in seconds when a warning is due, else none.
  [[nodiscard]] std::optional<std::int64_t> clock_skew_check();

  // The process-wide store on the system clock.
  static ClockSkewStore& process();

 private:
  const core::Clock* clock_;
  std::mutex mutex_;  // guards samples_, last_warning_at_, warning_active_
  std::deque<ClockSkewSample> samples_;
  std::optional<std::chrono::steady_clock::time_point> last_warning_at_;
  bool warning_active_ = false;
};

// The same two operations on the process-wide store.
void clock_skew_source_label(std::string_view url, std::chrono::system_clock::time_point sent_at,
                             std::chrono::nanoseconds round_trip,
                             std::optional<std::string_view> date_header);
[[nodiscard]] std::optional<std::int64_t> clock_skew_check();

}  // namespace halvo::p2p
