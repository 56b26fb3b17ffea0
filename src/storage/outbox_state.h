// Why an outbound message is still waiting: the state word computed from the aggregates of the
// message's open outbox rows ("pending", "mailbox_wait", "deferred"). The message views compute
// the same aggregates in their own queries and call outbox_state_view, so a message shows the
// same state everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::storage {

struct OutboxStateView {
  std::string state;  // "deferred", "queued", "no_route" or "retrying"
  std::int64_t retry_count = 0;
  std::optional<std::string> next_retry_at;
  std::int64_t pending_recipient_count = 0;

  friend bool operator==(const OutboxStateView&, const OutboxStateView&) = default;
};

// The aggregates: MAX(retry_count), MIN(next_retry_at), COUNT(*) and the number of "deferred"
// rows; absent pending_recipient_count means the message has no open rows (no view).
[[nodiscard]] std::optional<OutboxStateView> outbox_state_view(
    std::optional<std::int64_t> retry_count, std::optional<std::string> next_retry_at,
    std::optional<std::int64_t> pending_recipient_count,
    std::optional<std::int64_t> deferred_recipient_count);

// The view of one message, none when it has no open rows. Internal on a SQLite failure.
[[nodiscard]] core::Result<std::optional<OutboxStateView>> outbox_state_for_message(
    Storage& storage, std::string_view message_id);

}  // namespace halvo::storage
