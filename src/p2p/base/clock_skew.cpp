/*
 * Estimates how far the local clock is off from the Date headers of servers it talks to. Each
 * usable header becomes a skew sample labelled with the server's host; the check takes the newest
 * live sample per host and judges the median, so one wrong server among several does not decide
 * the result. Samples and warning state share one mutex and age by the monotonic clock, since the
 * wall clock is the thing being measured. The free functions work on one process-wide store.
 */
#include "p2p/base/clock_skew.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>
#include <vector>

#include "core/text.h"

namespace halvo::p2p {

namespace {

using namespace std::chrono;

// Reads forward only and never rewinds. A failed read may already have consumed characters, so the
// parser gives up on failure and does not try another form.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Between min and max decimal digits.
  std::optional<int> digits(std::size_t min, std::size_t max) {
    // Stops after max digits without looking at what follows; the next read has to reject any
    // surplus. Asking for exactly two digits at "7:" consumes the 7 and returns nothing.
    std::size_t n = 0;
    int value = 0;
    while (n < max && pos_ < text_.size() &&
           std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n < min) {
      return std::nullopt;
    }
    return value;
  }
  std::string_view word() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }
  // The NUL at the end is neither a letter nor a sign, so callers can test the result without a
  // bounds check.
  [[nodiscard]] char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Positions carry meaning: a day's index must equal the weekday encoding, where Sunday is 0, and a
// month's index plus one is its number.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The named zones of RFC 2822 section 4.3, in minutes east of UTC.
std::optional<int> named_zone(std::string_view name) {
  struct Zone {
    std::string_view name;
    int minutes;
  };
  static constexpr Zone kZones[] = {{"UT", 0},     {"GMT", 0},    {"EST", -300}, {"EDT", -240},
                                    {"CST", -360}, {"CDT", -300}, {"MST", -420}, {"MDT", -360},
                                    {"PST", -480}, {"PDT", -420}};
  for (const auto& z : kZones) {
    if (z.name == name) {
      return z.minutes;
    }
  }
  return std::nullopt;
}

}  // namespace

// The weekday and the seconds are optional, the zone is not. "Tue, 02 Jan 2024 15:04:05 +0200"
// gives 13:04:05 UTC on that day.
std::optional<system_clock::time_point> parse_rfc2822(std::string_view text) {
  Cursor in(text);
  in.skip_space();
  std::optional<int> weekday;
  if (std::isalpha(static_cast<unsigned char>(in.peek()))) {
    const auto name = in.word();
    const auto found = std::find(kDays.begin(), kDays.end(), name);
    if (found == kDays.end() || !in.eat(',')) {
      return std::nullopt;
    }
    weekday = static_cast<int>(found - kDays.begin());
    in.skip_space();
  }
  const auto day = in.digits(1, 2);
  in.skip_space();
  const auto month_name = in.word();
  in.skip_space();
  const auto year = in.digits(4, 4);
  in.skip_space();
  const auto hour = in.digits(2, 2);
  if (!day || !year || !hour || !in.eat(':')) {
    return std::nullopt;
  }
  const auto minute = in.digits(2, 2);
  // Zero stands for absent seconds. A colon without two digits after it clears the value, and the
  // text is rejected below.
  std::optional<int> second = 0;
  if (in.eat(':')) {
    second = in.digits(2, 2);
  }
  in.skip_space();
  const auto month = std::find(kMonths.begin(), kMonths.end(), month_name);
  if (!minute || !second || month == kMonths.end() || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  int offset_minutes = 0;
  if (in.peek() == '+' || in.peek() == '-') {
    const bool negative = in.peek() == '-';
    in.eat(in.peek());
    const auto hh = in.digits(2, 2);
    const auto mm = in.digits(2, 2);
    if (!hh || !mm || *mm > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-0530" becomes -330.
    offset_minutes = (negative ? -1 : 1) * (*hh * 60 + *mm);
  } else {
    const auto zone = named_zone(in.word());
    if (!zone) {
      return std::nullopt;
    }
    offset_minutes = *zone;
  }
  in.skip_space();
  if (!in.at_end()) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year{*year},
                            std::chrono::month{static_cast<unsigned>(month - kMonths.begin() + 1)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  // Catches days that do not exist, such as 30 Feb or day 0, before the conversion to a day count.
  if (!date.ok()) {
    return std::nullopt;
  }
  const sys_days days{date};
  if (weekday && std::chrono::weekday{days}.c_encoding() != static_cast<unsigned>(*weekday)) {
    return std::nullopt;
  }
  // A leap second reads as the last second of its minute; the system clock has none.
  const int sec = std::min(*second, 59);
  // The offset is minutes east of UTC, so it is subtracted to turn the local reading into UTC.
  return time_point_cast<system_clock::duration>(days + hours{*hour} + minutes{*minute} +
                                                 seconds{sec} - minutes{offset_minutes});
}

// Reduces a URL to its lower-case host, so that different paths, ports or spellings of one host
// count as one source and cannot reach the minimum number of sources alone.
std::optional<std::string> clock_skew_source(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::nullopt;
  }
  auto rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/:"));
  if (rest.empty()) {
    return std::nullopt;
  }
  std::string label(rest);
  for (char& c : label) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return label;
}

void ClockSkewStore::clock_skew_source_label(std::string_view url, system_clock::time_point sent_at,
                                             nanoseconds round_trip,
                                             std::optional<std::string_view> date_header) {
  // A missing or unreadable header, or a URL without a host, adds no sample and leaves the stored
  // ones as they are.
  if (!date_header) {
    return;
  }
  const auto value = core::trim_ascii(*date_header);
  const auto helper_time = parse_rfc2822(value);
  if (!helper_time) {
    return;
  }
  auto source = clock_skew_source(url);
  if (!source) {
    return;
  }
  // The helper stamped its Date about half a round trip after the request left.
  const auto half = duration_cast<milliseconds>(std::max(round_trip, nanoseconds{0})) / 2;
  const auto local_time = sent_at + half;
  // Positive when the helper's clock is ahead. Sent at 10:00:00 with a 4 s round trip, the local
  // time is taken as 10:00:02; a Date of 10:00:12 then gives 10.
  const auto skew = duration_cast<seconds>(*helper_time - local_time).count();

  std::lock_guard lock(mutex_);
  const auto now = clock_->monotonic_now();
  std::erase_if(samples_, [&](const ClockSkewSample& s) {
    return now - s.recorded_at >= kClockSkewSampleLifetime;
  });
  samples_.push_back({std::move(*source), now, skew});
  // Samples are appended at the back, so the front is the oldest and goes first.
  while (samples_.size() > kClockSkewMaxSamples) {
    samples_.pop_front();
  }
}

std::optional<std::int64_t> ClockSkewStore::clock_skew_check() {
  std::lock_guard lock(mutex_);
  const auto now = clock_->monotonic_now();
  // The pointers refer into samples_, which stays unchanged while the lock is held.
  std::unordered_map<std::string, const ClockSkewSample*> latest;
  for (const auto& s : samples_) {
    if (now - s.recorded_at >= kClockSkewSampleLifetime) {
      continue;
    }
    auto& slot = latest[s.source];
    // On equal times the later entry wins, as it was added last.
    if (slot == nullptr || s.recorded_at >= slot->recorded_at) {
      slot = &s;
    }
  }
  if (latest.size() < kClockSkewMinSources) {
    return std::nullopt;
  }
  std::vector<std::int64_t> skews;
  skews.reserve(latest.size());
  for (const auto& [source, sample] : latest) {
    skews.push_back(sample->skew_seconds);
  }
  std::sort(skews.begin(), skews.end());
  // For an even count this is the upper of the two middle values: 5, 10, 20, 300 gives 20.
  const std::int64_t median = skews[skews.size() / 2];
  // The magnitude in unsigned arithmetic, so that the most negative value cannot overflow.
  const std::uint64_t magnitude = median < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(median)
                                             : static_cast<std::uint64_t>(median);
  // Falling below the quiet bound re-arms the warning. Between the two bounds nothing is reported
  // and the state is kept, so a skew hovering near the warning bound does not warn again each time
  // it crosses.
  if (magnitude < static_cast<std::uint64_t>(kClockSkewQuietBelowSeconds)) {
    warning_active_ = false;
    return std::nullopt;
  }
  if (magnitude < static_cast<std::uint64_t>(kClockSkewWarnFromSeconds)) {
    return std::nullopt;
  }
  // Warns the first time, after re-arming, or once the repeat interval has passed; otherwise an
  // ongoing skew stays silent.
  if (!last_warning_at_ || now - *last_warning_at_ >= kClockSkewRepeatAfter || !warning_active_) {
    warning_active_ = true;
    last_warning_at_ = now;
    return median;
  }
  return std::nullopt;
}

// Built on first use; the language makes that initialisation happen once even when threads race to
// it.
ClockSkewStore& ClockSkewStore::process() {
  static ClockSkewStore store(core::SystemClock::instance());
  return store;
}

void clock_skew_source_label(std::string_view url, system_clock::time_point sent_at,
                             nanoseconds round_trip, std::optional<std::string_view> date_header) {
  ClockSkewStore::process().clock_skew_source_label(url, sent_at, round_trip, date_header);
}

std::optional<std::int64_t> clock_skew_check() {
  return ClockSkewStore::process().clock_skew_check();
}

}  // namespace halvo::p2p
