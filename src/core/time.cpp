/*
 * Converts between clock instants and date-time text through a signed count of nanoseconds since
 * 1970. Writing splits the count into a day, a second of the day and a fraction, then fills a
 * fixed buffer field by field. Reading takes the fields up to the seconds from fixed positions,
 * moves a cursor over the optional fraction and the offset, and rebuilds the count with overflow
 * checks. Both directions correct for instants before 1970, where the count is negative.
 */
#include "core/time.h"

#include <cstdint>

namespace halvo::core {
namespace {

using std::chrono::system_clock;

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> read_digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Text that ends too early gives nullopt here, so a successful read also proves that every
  // position before its end exists.
  if (pos + count > text.size())
    return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string format_rfc3339(system_clock::time_point time) {
  using namespace std::chrono;
  // Plain integer arithmetic: converting whole days back to nanoseconds would overflow near the
  // ends of the clock's range.
  const std::int64_t ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t nanos = ns % 1'000'000'000;
  // Division truncates towards zero, so a negative remainder borrows a second: -1 ns becomes
  // second -1 with 999,999,999 ns. The day split below borrows likewise, giving day -1, second
  // 86,399, which is 1969-12-31T23:59:59.999999999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::int64_t day_count = secs / 86'400;
  std::int64_t secs_of_day = secs % 86'400;
  if (secs_of_day < 0) {
    secs_of_day += 86'400;
    day_count -= 1;
  }
  const year_month_day date{sys_days{days{day_count}}};
  const hh_mm_ss<seconds> clock_time{seconds{secs_of_day}};

  // Written digit by digit: this runs once per stored time, and fmt's general machinery costs
  // several times more than the text itself.
  char buffer[40];
  // The longest text takes 35 characters: 19 up to the seconds, 10 for the fraction and 6 for the
  // offset.
  char* out = buffer;
  const auto put = [&out](std::int64_t value, int digits) {
    // Fills the field from its last digit backwards, which pads with zeros: 7 in two digits gives
    // "07". The value must not be negative.
    for (int i = digits - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    out += digits;
  };
  put(static_cast<int>(date.year()), 4);
  *out++ = '-';
  put(static_cast<unsigned>(date.month()), 2);
  *out++ = '-';
  put(static_cast<unsigned>(date.day()), 2);
  *out++ = 'T';
  put(clock_time.hours().count(), 2);
  *out++ = ':';
  put(clock_time.minutes().count(), 2);
  *out++ = ':';
  put(clock_time.seconds().count(), 2);
  if (nanos != 0) {
    *out++ = '.';
    if (nanos % 1'000'000 == 0) {
      put(nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      put(nanos / 1'000, 6);
    } else {
      put(nanos, 9);
    }
  }
  for (char c : std::string_view("+00:00"))
    *out++ = c;
  return std::string(buffer, out);
}

std::optional<system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  // date-fullyear "-" date-month "-" date-mday
  auto y = read_digits(text, 0, 4);
  auto mo = read_digits(text, 5, 2);
  auto d = read_digits(text, 8, 2);
  // The digit reads are tested before the separators: once the day has been read, the text has at
  // least 10 characters and both indexes exist.
  if (!y || !mo || !d || text[4] != '-' || text[7] != '-')
    return std::nullopt;
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
    return std::nullopt;
  }
  // partial-time: time-hour ":" time-minute ":" time-second [time-secfrac]
  auto h = read_digits(text, 11, 2);
  auto mi = read_digits(text, 14, 2);
  auto s = read_digits(text, 17, 2);
  if (!h || !mi || !s || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  if (*h > 23 || *mi > 59 || *s > 60)
    return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // ".25" adds 2 * 100,000,000 and 5 * 10,000,000, giving 250,000,000 ns. After the ninth
      // digit the scale is 0, so further digits are consumed but add nothing.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first)
      return std::nullopt;
  }

  // time-offset: "Z" / time-numoffset
  if (pos >= text.size())
    return std::nullopt;
  int offset_minutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    auto oh = read_digits(text, pos + 1, 2);
    auto om = read_digits(text, pos + 4, 2);
    if (!oh || !om || text[pos + 3] != ':' || *oh > 23 || *om > 59)
      return std::nullopt;
    // The sign goes on the whole offset, minutes included: "-05:30" gives -330. Subtracting it
    // below turns local time into UTC.
    offset_minutes = (*oh * 60 + *om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size())
    return std::nullopt;

  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  if (!date.ok())
    return std::nullopt;

  int second = *s;
  // Replaces any fraction that was read, so 23:59:60.5 also stays within its minute.
  if (second == 60) {
    second = 59;
    nanos = 999'999'999;
  }
  const std::int64_t day_count = sys_days{date}.time_since_epoch().count();
  const std::int64_t total_seconds = day_count * 86'400 + *h * 3'600 + *mi * 60 + second -
                                     static_cast<std::int64_t>(offset_minutes) * 60;
  // Borrow a second for a negative instant with a fraction, so that the earliest representable
  // instant does not overflow on the way.
  std::int64_t whole = total_seconds;
  std::int64_t part = nanos;
  // The earliest instant reads as -9,223,372,037 s plus 145,224,192 ns, and that many seconds
  // overflow when multiplied. After the borrow it is -9,223,372,036 s minus 854,775,808 ns, which
  // fits exactly.
  if (whole < 0 && part > 0) {
    whole += 1;
    part -= 1'000'000'000;
  }
  std::int64_t total_nanos = 0;
  if (__builtin_mul_overflow(whole, std::int64_t{1'000'000'000}, &total_nanos) ||
      __builtin_add_overflow(total_nanos, part, &total_nanos)) {
    return std::nullopt;
  }
  return system_clock::time_point(
      duration_cast<system_clock::duration>(std::chrono::nanoseconds(total_nanos)));
}

}  // namespace halvo::core
