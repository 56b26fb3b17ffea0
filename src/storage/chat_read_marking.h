// Marking a direct chat's received messages read when the user opens it, recording the read
// position in the sync journal and returning where to send the read receipt.
//
// The unread messages are selected and marked in one transaction, so every message marked read
// is in the returned list (none is marked without being reported). A journal failure is logged
// and ignored. Database failures are Internal with SQLite's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

struct ReadReceiptTarget {
  std::string peer_id;
  std::vector<std::string> dial_addrs;   // best first
  std::vector<std::string> message_ids;  // marked read by this call

  friend bool operator==(const ReadReceiptTarget&, const ReadReceiptTarget&) = default;
};

// None when the chat is not a direct chat, nothing was unread, or no other member is a contact.
[[nodiscard]] core::Result<std::optional<ReadReceiptTarget>> mark_chat_read(
    Storage& storage, core::ByteView storage_key, std::string_view chat_id,
    std::string_view own_public_key, const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
