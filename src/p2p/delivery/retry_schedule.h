// How long an outbox row waits after a failed attempt, and when it stops being retried on a
// timer: the retry ladder capped by the row's age, and the 24-hour deferral.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvo::p2p {

// A row this old (whole seconds since its message was created) is deferred instead of retried:
// only a wake of its peer tries it again.
inline constexpr std::int64_t kDeferAfterSeconds = 86400;
// The recipient could not be reached and route discovery was asked for.
inline constexpr std::int64_t kShortRetrySeconds = 30;
// No live route and no mailbox route: the row waits for a strong network event.
inline constexpr std::int64_t kParkSeconds = 1800;

// Whole seconds from `created_at` (RFC 3339) to `now`, truncated towards zero (negative for a
// time in the future); none when the text does not read as a time.
[[nodiscard]] std::optional<std::int64_t> outbox_row_age_seconds(
    std::string_view created_at, std::chrono::system_clock::time_point now);

// The cap of the retry ladder for a row of this age: 300 s when unknown, 30 s up to 30 minutes,
// 300 s up to 2 hours, 900 s up to 6 hours, 1500 s beyond.
[[nodiscard]] std::int64_t outbox_retry_cap_seconds(std::optional<std::int64_t> age) noexcept;

// The wait after attempt `retry_count` failed: 5 s and 15 s uncapped for the first two, then 60 s
// and 120 s doubling (at most 2^8 times), each at most the age cap.
[[nodiscard]] std::int64_t outbox_retry_delay_seconds(std::int64_t retry_count,
                                                      std::optional<std::int64_t> age) noexcept;

// Whether a row of this age is deferred rather than given another retry time.
[[nodiscard]] bool outbox_row_is_stale(std::optional<std::int64_t> age) noexcept;

}  // namespace halvo::p2p
