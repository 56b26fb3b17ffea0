// RFC 3339 time text: the one writer of the program and a lenient reader.
//
// The writer gives UTC with the offset "+00:00" (never "Z"), whole seconds, and a fraction only
// when the instant has one: 3, 6 or 9 digits, the fewest that hold it exactly
// ("2026-12-21T20:15:00+00:00", "2026-12-21T20:15:00.250+00:00",
// "2026-12-21T20:15:00.000001+00:00"). Because "+" sorts before every digit and the year has four
// digits, comparing two written texts byte by byte gives the order of their instants; storage
// relies on that when it compares times as text.
//
// The reader accepts RFC 3339 section 5.6 date-time text: "T", "t" or a space between date and
// time, a fraction of one or more digits (digits past the ninth are dropped, rounding towards the
// past), and "Z", "z" or any "+hh:mm"/"-hh:mm" offset. A leap second (second 60) reads as the
// last nanosecond of that minute, as the system clock has no leap seconds. Text that is not such a
// time, a date that does not exist, or an instant outside the range of system_clock::time_point
// (about the years 1678 to 2261) gives std::nullopt.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::core {

[[nodiscard]] std::string format_rfc3339(std::chrono::system_clock::time_point time);
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_rfc3339(
    std::string_view text);

}  // namespace halvo::core
