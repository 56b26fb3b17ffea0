/*
 * Turns a row's creation time into an age, then age and retry count into a wait; an unreadable
 * time gives an unknown age, which still gets a wait and is not stale.
 */
#include "p2p/delivery/retry_schedule.h"

#include <algorithm>

#include "core/time.h"

namespace halvo::p2p {

std::optional<std::int64_t> outbox_row_age_seconds(std::string_view created_at,
                                                   std::chrono::system_clock::time_point now) {
  auto created = core::parse_rfc3339(created_at);
  if (!created)
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *created).count();
}

std::int64_t outbox_retry_cap_seconds(std::optional<std::int64_t> age) noexcept {
  if (!age)
    return 300;
  if (*age <= 1800)
    return 30;
  if (*age < 7201)
    return 300;
  if (*age < 21601)
    return 900;
  return 1500;
}

std::int64_t outbox_retry_delay_seconds(std::int64_t retry_count,
                                        std::optional<std::int64_t> age) noexcept {
  if (retry_count <= 0)
    return 5;
  if (retry_count == 1)
    return 15;
  const std::int64_t cap = outbox_retry_cap_seconds(age);
  if (retry_count == 2)
    return std::min<std::int64_t>(60, cap);
  // Bounding the shift at 8 keeps the product at 30720 or less, so a huge count cannot overflow
  // before the cap applies; count 4 with unknown age gives min(240, 300) = 240.
  const std::int64_t shift = std::min<std::int64_t>(retry_count - 3, 8);
  return std::min<std::int64_t>(std::int64_t{120} << shift, cap);
}

bool outbox_row_is_stale(std::optional<std::int64_t> age) noexcept {
  return age && *age >= kDeferAfterSeconds;
}

}  // namespace halvo::p2p
