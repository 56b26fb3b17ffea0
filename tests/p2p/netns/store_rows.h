// Rows of a profile's store as the namespace node tests compare them: one text line per row,
// read straight from the tables so that the tests see what the node wrote and nothing else.
#pragma once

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

}  // namespace halvo::test
