// The read and outcome side of a contact's peer routes: the dial order of a peer's stored
// routes, its full dial list, the most recent good route, and the cool-down written by each dial
// outcome (a jittered exponential back-off on failure, cleared on success).
//
// Times come from the given clock (wall time), so tests drive the back-off without sleeping.
// Rows whose address has no canonical form, whose times do not parse or that are cooling down
// are skipped, never reported or deleted. Database failures are Internal with SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

// One stored route as read for ranking.
struct ContactRoute {
  std::string multiaddr;
  std::string source;
  std::int64_t success_count = 0;
  std::int64_t failure_count = 0;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_failure_at;
  std::optional<std::string> blocked_until;
  std::optional<std::string> expires_at;
};

// 0 private LAN (not relayed), 1 relayed, 2 public with quic-v1, 3 other direct.
[[nodiscard]] std::int64_t route_address_class(std::string_view multiaddr);

// The score of a usable route at `now` (lower dials first).
[[nodiscard]] std::int64_t score_contact_route(const ContactRoute& route,
                                               std::chrono::system_clock::time_point now);

// The peer's stored routes that are usable now, best first (ties by text); with `lan_only` only
// private-LAN ones.
[[nodiscard]] core::Result<std::vector<std::string>> rank_contact_routes(
    Storage& storage, std::string_view peer_id, bool lan_only,
    const core::Clock& clock = core::SystemClock::instance());

// The ranked routes, then the canonical forms of `extras` in order, without duplicates.
[[nodiscard]] core::Result<std::vector<std::string>> dial_addrs_for_peer(
    Storage& storage, std::string_view peer_id, std::span<const std::string> extras, bool lan_only,
    const core::Clock& clock = core::SystemClock::instance());

// The canonical text of the route with the latest success that has not failed since and is
// usable now; none when no route qualifies.
[[nodiscard]] core::Result<std::optional<std::string>> most_recent_successful_route(
    Storage& storage, std::string_view peer_id, bool lan_only,
    const core::Clock& clock = core::SystemClock::instance());

// True while the route's cool-down runs; false for an address without a canonical form.
[[nodiscard]] core::Result<bool> is_route_blocked(
    Storage& storage, std::string_view peer_id, std::string_view multiaddr,
    const core::Clock& clock = core::SystemClock::instance());

// The cool-down after a failure: 10 s doubled per earlier failure of the route's current run
// (its failures since it last worked; at most 2^8), capped at 3600 s, with a jitter of -10..+10 %
// taken from the nanosecond part of `now`, at least 1 s.
[[nodiscard]] std::int64_t route_failure_delay_seconds(std::optional<std::int64_t> failure_run,
                                                       std::chrono::system_clock::time_point now);

// Counts a failed dial and starts the cool-down. An address that is not stored is stored for a
// contact's peer with the lowest-ranked placeholder source, so that a failure never creates a
// route that dials first. An address without a canonical form writes nothing.
[[nodiscard]] core::Result<void> record_route_dial_failure(
    Storage& storage, std::string_view peer_id, std::string_view multiaddr,
    std::string_view error_text, const core::Clock& clock = core::SystemClock::instance());

// Counts a successful dial, makes the source "dial_success" and ends any cool-down; stores the
// route first when needed.
[[nodiscard]] core::Result<void> record_route_dial_success(
    Storage& storage, std::string_view peer_id, std::string_view multiaddr,
    const core::Clock& clock = core::SystemClock::instance());

[[nodiscard]] core::Result<std::int64_t> count_contact_routes(Storage& storage);

// Ends every route's cool-down (the failure runs stay, so a route that fails again waits as
// long as before): the own network changed, and dials that failed before say nothing of the
// routes now. Returns the routes changed.
[[nodiscard]] core::Result<std::int64_t> end_route_cooldowns(
    Storage& storage, const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
