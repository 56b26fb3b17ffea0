/*
 * Writes and reads `call_log` rows with SQL on the caller's storage. record_finished_call builds a
 * row and passes it to upsert_call_log, while the two reads bind their key, step the statement and
 * decode each row from it. Storage has its own CallLogEntry type, so a decoded row is converted to
 * this namespace's type before it is returned. A storage error at any step ends the function with
 * that error.
 */
#include "p2p/calls/call_log_store.h"

#include <algorithm>

#include "core/try.h"
#include "storage/row_decoders.h"

namespace halvo::p2p {

// On conflict the new values win for the whole row: writing an entry without answered_at clears an
// answer time stored earlier for that call id.
core::Result<void> upsert_call_log(storage::Storage& storage, const CallLogEntry& entry) {
  HALVO_TRY(storage.execute(
      "INSERT INTO call_log (call_id, chat_id, peer_public_key, direction, started_at, "
      "answered_at, ended_at, end_reason, duration_seconds) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9) ON CONFLICT(call_id) DO UPDATE SET chat_id = excluded.chat_id, peer_public_key = "
      "excluded.peer_public_key, direction = excluded.direction, started_at = "
      "excluded.started_at, answered_at = excluded.answered_at, ended_at = excluded.ended_at, "
      "end_reason = excluded.end_reason, duration_seconds = excluded.duration_seconds",
      {entry.call_id, entry.chat_id, entry.peer_public_key, entry.direction, entry.started_at,
       entry.answered_at, entry.ended_at, entry.end_reason, entry.duration_seconds}));
  return {};
}

// The row is returned only after the write succeeded; when the write fails, the caller gets the
// error and no row.
core::Result<CallLogEntry> record_finished_call(storage::Storage& storage,
                                                const FinishedCall& finished) {
  CallLogEntry entry = call_log_entry(finished);
  HALVO_TRY(upsert_call_log(storage, entry));
  return entry;
}

namespace {

// Same columns in the same order as the SELECT in find_call_log, since both results go to one
// decoder; change the two together.
constexpr std::string_view kColumns =
    "call_id, chat_id, peer_public_key, direction, started_at, answered_at, ended_at, "
    "end_reason, duration_seconds";

// The initialisers are positional, so their order must follow the fields of CallLogEntry.
CallLogEntry from_row(storage::CallLogEntry stored) {
  return CallLogEntry{
      std::move(stored.call_id),   std::move(stored.chat_id),    std::move(stored.peer_public_key),
      std::move(stored.direction), std::move(stored.started_at), std::move(stored.answered_at),
      std::move(stored.ended_at),  std::move(stored.end_reason), stored.duration_seconds};
}

}  // namespace

core::Result<std::vector<CallLogEntry>> select_call_log(storage::Storage& storage,
                                                        std::string_view chat_id,
                                                        std::int64_t limit) {
  {
    // Tells an unknown chat, which fails, from a chat without calls, which gives an empty list.
    // The block ends this statement before the next one is prepared.
    HALVO_TRY_ASSIGN(auto chat, storage.prepare_cached("SELECT 1 FROM chats WHERE id = ?1"));
    HALVO_TRY(chat.bind(1, chat_id));
    HALVO_TRY_ASSIGN(bool found, chat.step());
    if (!found) {
      return core::fail(core::AppErrorKind::ChatNotFound);
    }
  }
  // A limit of 0 or -5 reads one row and 500 reads 100.
  const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, 100);
  HALVO_TRY_ASSIGN(auto select, storage.prepare_cached("SELECT " + std::string(kColumns) +
                                                       " FROM call_log WHERE chat_id = ?1 ORDER BY "
                                                       "started_at DESC, call_id DESC LIMIT ?2"));
  HALVO_TRY(select.bind(1, chat_id));
  HALVO_TRY(select.bind(2, clamped));
  std::vector<CallLogEntry> rows;
  while (true) {
    HALVO_TRY_ASSIGN(bool row, select.step());
    if (!row) {
      break;
    }
    // One row that cannot be decoded fails the whole read; rows gathered so far are not returned.
    HALVO_TRY_ASSIGN(auto stored, storage::decode_call_log_entry(select));
    rows.push_back(from_row(std::move(stored)));
  }
  return rows;
}

core::Result<std::optional<CallLogEntry>> find_call_log(storage::Storage& storage,
                                                        std::string_view call_id) {
  HALVO_TRY_ASSIGN(auto select, storage.prepare_cached("SELECT call_id, chat_id, peer_public_key, "
                                                       "direction, started_at, answered_at, "
                                                       "ended_at, end_reason, duration_seconds "
                                                       "FROM call_log WHERE call_id = ?1"));
  HALVO_TRY(select.bind(1, call_id));
  HALVO_TRY_ASSIGN(bool row, select.step());
  if (!row) {
    return std::optional<CallLogEntry>{};
  }
  HALVO_TRY_ASSIGN(auto stored, storage::decode_call_log_entry(select));
  return std::optional<CallLogEntry>(CallLogEntry{
      stored.call_id, stored.chat_id, stored.peer_public_key, stored.direction, stored.started_at,
      stored.answered_at, stored.ended_at, stored.end_reason, stored.duration_seconds});
}

}  // namespace halvo::p2p
