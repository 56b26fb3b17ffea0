/*
 * Stores and lists the times until which peers count as online. The writer checks the order of the
 * two times, limits them against the clock and the longest lifetime, and upserts one row per peer;
 * the reader selects by expiry and parses the texts back into time points.
 */
#include "storage/presence_leases.h"

#include <algorithm>

#include "core/time.h"
#include "storage/detail/query.h"

namespace halvo::storage {

core::Result<void> upsert_presence_lease(Storage& storage, std::string_view peer_id,
                                         std::string_view observed_at, std::string_view expires_at,
                                         const core::Clock& clock) {
  auto observed = core::parse_rfc3339(observed_at);
  if (!observed) {
    return core::fail(core::AppError::internal("invalid presence observed_at"));
  }
  auto expires = core::parse_rfc3339(expires_at);
  if (!expires) {
    return core::fail(core::AppError::internal("invalid presence expires_at"));
  }
  // Must look at the times as given, before they are limited. With the clock at 12:00:00, an
  // observation at 12:10:00 and an expiry at 12:05:00, the limited observation of 12:00:30 would
  // make the pair look ordered.
  if (*expires <= *observed) {
    return core::fail(core::AppError::internal("presence lease must expire after observation"));
  }
  // An observation claimed further ahead than clock skew allows counts as made now.
  const auto latest_observation = clock.wall_now() + kMaxPresenceClockSkew;
  observed = std::min(*observed, latest_observation);
  // Uses the observation as already limited, so the order of these two lines matters. With the
  // clock at 12:00:00, times of 12:10:00 and 12:40:00 become 12:00:30 and 12:20:30.
  expires = std::min(*expires, *observed + kMaxPresenceLeaseLifetime);
  if (*expires <= *observed) {
    return core::fail(core::AppError::internal("presence lease must expire after observation"));
  }
  // An equal expiry still replaces the row and so refreshes observed_at. An earlier one changes no
  // row, which is not an error, hence the unused count. The comparison in SQL is between formatted
  // times, so their text order has to match their time order.
  HALVO_TRY_ASSIGN(
      auto changed,
      storage.execute(
          "INSERT INTO contact_presence_leases (peer_id, observed_at, expires_at) VALUES "
          "(?1, ?2, ?3) ON CONFLICT (peer_id) DO UPDATE SET observed_at = "
          "excluded.observed_at, expires_at = excluded.expires_at WHERE "
          "excluded.expires_at >= contact_presence_leases.expires_at",
          {peer_id, core::format_rfc3339(*observed), core::format_rfc3339(*expires)}));
  (void)changed;
  return {};
}

core::Result<std::vector<PresenceLease>> list_live_presence_leases(
    Storage& storage, std::chrono::system_clock::time_point instant) {
  struct Row {
    std::string peer, observed, expires;
  };
  // A lease that expires exactly at the instant is no longer live. The callback hands the times on
  // as text, so that one that does not parse costs its own row below and not the whole list.
  HALVO_TRY_ASSIGN(
      auto rows, detail::query_rows(
                     storage,
                     "SELECT peer_id, observed_at, expires_at FROM "
                     "contact_presence_leases WHERE expires_at > ?1 ORDER BY peer_id "
                     "ASC",
                     {core::format_rfc3339(instant)}, [](const Statement& s) -> core::Result<Row> {
                       HALVO_TRY_ASSIGN(auto peer, s.column_text(0));
                       HALVO_TRY_ASSIGN(auto observed, s.column_text(1));
                       HALVO_TRY_ASSIGN(auto expires, s.column_text(2));
                       return Row{std::move(peer), std::move(observed), std::move(expires)};
                     }));
  std::vector<PresenceLease> leases;
  for (auto& row : rows) {
    const auto observed = core::parse_rfc3339(row.observed);
    const auto expires = core::parse_rfc3339(row.expires);
    if (observed && expires) {
      leases.push_back({std::move(row.peer), *observed, *expires});
    }
  }
  return leases;
}

}  // namespace halvo::storage
