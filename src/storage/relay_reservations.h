// The relay_reservations rows: one row per relay peer written by the node, holding the times,
// status and last error of its newest reservation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::storage {

// Reuses the id of the relay's newest row (by reserved_at) or makes a new one, then inserts the
// row or updates reserved_at, expires_at (the renew-at time), status and last_error.
[[nodiscard]] core::Result<void> upsert_relay_reservation(
    Storage& storage, std::string_view relay_peer_id, std::string_view reserved_at,
    std::string_view expires_at, std::string_view status,
    const std::optional<std::string>& last_error);

}  // namespace halvo::storage
