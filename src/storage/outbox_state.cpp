/*
 * Turns the aggregates of a message's open outbox rows into one state word with its counts.
 * outbox_state_for_message runs the query and passes the four columns to outbox_state_view, which
 * decides from its arguments alone and reads no database.
 */
#include "storage/outbox_state.h"

#include "storage/detail/query.h"

namespace halvo::storage {

std::optional<OutboxStateView> outbox_state_view(
    std::optional<std::int64_t> retry_count, std::optional<std::string> next_retry_at,
    std::optional<std::int64_t> pending_recipient_count,
    std::optional<std::int64_t> deferred_recipient_count) {
  if (!pending_recipient_count) {
    return std::nullopt;
  }
  const std::int64_t deferred = deferred_recipient_count.value_or(0);
  const std::int64_t retries = retry_count.value_or(0);
  OutboxStateView view;
  // Tested first, so a retry time on the rows does not matter once all of them are deferred. With
  // 3 open rows of which 1 is deferred, the retry values decide instead.
  if (deferred > 0 && deferred == *pending_recipient_count) {
    view.state = "deferred";
  } else if (!next_retry_at) {
    view.state = "queued";
  } else if (retries == 0) {
    // A retry time without a failed attempt: parked because no route was found.
    view.state = "no_route";
  } else {
    view.state = "retrying";
  }
  view.retry_count = retries;
  view.next_retry_at = std::move(next_retry_at);
  view.pending_recipient_count = *pending_recipient_count;
  return view;
}

core::Result<std::optional<OutboxStateView>> outbox_state_for_message(Storage& storage,
                                                                      std::string_view message_id) {
  // GROUP BY makes a message without open rows yield no row at all. Without it the aggregates
  // would give one row with a count of 0, which outbox_state_view would report as "queued".
  HALVO_TRY_ASSIGN(
      auto view,
      detail::query_optional_row(
          storage,
          "SELECT MAX(retry_count), MIN(next_retry_at), COUNT(*), SUM(CASE WHEN status = "
          "'deferred' "
          "THEN 1 ELSE 0 END) FROM outbox WHERE status IN ('pending', 'mailbox_wait', 'deferred') "
          "AND message_id = ?1 GROUP BY message_id",
          {message_id}, [](const Statement& row) -> core::Result<std::optional<OutboxStateView>> {
            HALVO_TRY_ASSIGN(auto retries, row.column_optional_int(0));
            HALVO_TRY_ASSIGN(auto next, row.column_optional_text(1));
            HALVO_TRY_ASSIGN(auto count, row.column_optional_int(2));
            HALVO_TRY_ASSIGN(auto deferred, row.column_optional_int(3));
            return outbox_state_view(retries, std::move(next), count, deferred);
          }));
  // The outer optional stands for the row, the inner one for the view; both kinds of none become
  // one.
  return view ? std::move(*view) : std::nullopt;
}

}  // namespace halvo::storage
