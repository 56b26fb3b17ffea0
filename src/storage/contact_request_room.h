// Keeps the table of pending contact requests open to new honest contacts. The table holds at
// most kPendingContactLimit requests; strangers (an invite posted in public is enough) could
// otherwise fill it with one-message requests and shut out every later contact for good. When
// the table is full, one request that nobody answered gives way: first one that has expired
// (older than kContactRequestLifetime), else the oldest request of an identity that only ever
// sent one message. A request the user answered, or one whose sender keeps talking, stays.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

// How long an unanswered contact request is kept while newer requests need its place.
inline constexpr std::chrono::hours kContactRequestLifetime{24 * 7};

// The request removed to make room, with the attachment files of its chat (to be removed once
// the caller's transaction has committed).
struct EvictedContactRequest {
  std::string contact_id;
  std::vector<std::string> attachment_paths;
};

// Inside the caller's transaction: removes the one unanswered pending request that gives way
// (with its direct chat) and names it; none when every pending request must stay.
[[nodiscard]] core::Result<std::optional<EvictedContactRequest>> evict_stale_contact_request(
    Storage& storage, const core::Clock& clock);

}  // namespace halvo::storage
