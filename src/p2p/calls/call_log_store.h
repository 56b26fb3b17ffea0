// The call log: one `call_log` row per finished call, keyed by the call id. Writing a row for a
// call id that is already logged replaces that row, so a call ended twice (locally and by the
// peer's signal) is still one row.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "p2p/base/call_manager.h"
#include "storage/db.h"

namespace halvo::p2p {

[[nodiscard]] core::Result<void> upsert_call_log(storage::Storage& storage,
                                                 const CallLogEntry& entry);
// The finished call's row (call_log_entry), written; returns the row.
[[nodiscard]] core::Result<CallLogEntry> record_finished_call(storage::Storage& storage,
                                                              const FinishedCall& finished);
// The row of one call id; none when it is not logged.
[[nodiscard]] core::Result<std::optional<CallLogEntry>> find_call_log(storage::Storage& storage,
                                                                      std::string_view call_id);

// The chat's rows, newest first (started_at, then call_id, descending), at most `limit` clamped
// to 1..100. ChatNotFound when the chat does not exist.
[[nodiscard]] core::Result<std::vector<CallLogEntry>> select_call_log(storage::Storage& storage,
                                                                      std::string_view chat_id,
                                                                      std::int64_t limit);

}  // namespace halvo::p2p
