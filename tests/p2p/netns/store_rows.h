// Rows of a profile's store as the namespace node tests compare them: one text line per row,
// read straight from the tables so that the tests see what the node wrote and nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_error.h"

namespace halvo::test {

// "<address> <source> <successes> <failures> <blocked|unblocked>" per stored route of the peer
// (contact_peer_routes), by address.
[[nodiscard]] core::Result<std::vector<std::string>> stored_route_rows(
    const std::filesystem::path& profile, const std::string& peer_id);

// "<relay peer id> <status>" per relay reservation row, by relay.
[[nodiscard]] core::Result<std::vector<std::string>> relay_reservation_rows(
    const std::filesystem::path& profile);

// "<status> <retry count> <seconds from now to the retry time, or ->" per outbox row of the
// message.
[[nodiscard]] core::Result<std::vector<std::string>> outbox_rows(
    const std::filesystem::path& profile, const std::string& message_id);

// The number of outbox rows in the status.
[[nodiscard]] core::Result<std::int64_t> outbox_status_count(const std::filesystem::path& profile,
                                                             const std::string& status);

// "<message id> <direction> <status>" per message, by message id.
[[nodiscard]] core::Result<std::vector<std::string>> message_rows(
    const std::filesystem::path& profile);

}  // namespace halvo::test
