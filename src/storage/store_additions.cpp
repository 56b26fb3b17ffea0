#include "storage/store_additions.h"

#include <span>
#include <string>

#include <fmt/format.h>

#include "storage/detail/outbox_parked.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

core::AppError migration_failed() {
  return core::AppError(core::AppErrorKind::DatabaseMigrationFailed);
}

// The outbound display-time index is partial: only an outbound row is written to it, so that
// storing an inbound message (the hot path that reads it) writes one index page fewer. It
// replaces an earlier full index over (chat_id, direction, display_at), dropped where present.
constexpr std::string_view kIndexes =
    R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_chat_direction_received
  ON messages(chat_id, direction, received_at, created_at);
DROP INDEX IF EXISTS idx_messages_chat_direction_display;
CREATE INDEX IF NOT EXISTS idx_messages_chat_outbound_display
  ON messages(chat_id, display_at) WHERE direction = 'outbound';
CREATE INDEX IF NOT EXISTS idx_sync_journal_conversation_id
  ON sync_journal(conversation_key, id, payload_bytes);
CREATE INDEX IF NOT EXISTS idx_outbox_message_id ON outbox(message_id);
)sql"
    // Only the inbound rows not yet read, which opening a chat looks up and marks: without it
    // that lookup reads every inbound row of the chat (about 70 ms in a chat of 100 000
    // messages) to find none on most openings. All three columns are in the key, so the
    // lookup's three terms pick it over idx_messages_chat_direction_received; a row leaves it
    // when it is marked read.
    "CREATE INDEX IF NOT EXISTS idx_messages_chat_unread_inbound "
    "ON messages(chat_id, direction, read_at) WHERE direction = 'inbound' AND read_at IS NULL;"
    // Only the parked rows, which a delivered message wakes for its peer; fresh pending rows
    // never enter it. Led by status, so that the wake's status term picks it over
    // idx_outbox_status, which holds every pending row.
    "CREATE INDEX IF NOT EXISTS idx_outbox_parked_pending ON outbox(status, chat_id) "
    "WHERE " HALVO_OUTBOX_PARKED_PENDING ";";

// Whether a message row counts as unread for its chat: inbound, and later than the opening time
// of the chat row with its id as it stands when the trigger runs.
#define HALVO_UNREAD(row)                                             \
  row ".direction = 'inbound' AND COALESCE(" row ".received_at, " row \
      ".created_at) > COALESCE((SELECT last_opened_at FROM chats WHERE id = " row ".chat_id), '')"

// The unread count of chat id `id` recomputed against the threshold `after`: two range reads of
// idx_messages_chat_direction_received (COALESCE(r, c) > t is r > t, or r IS NULL and c > t).
#define HALVO_UNREAD_RECOMPUTE(id, after)                                      \
  "INSERT INTO chat_unread_counts(chat_id, unread_count) VALUES (" id          \
  ", (SELECT COUNT(*) FROM messages WHERE chat_id = " id                       \
  " AND direction = 'inbound' AND received_at > " after                        \
  ") + (SELECT COUNT(*) FROM messages WHERE chat_id = " id                     \
  " AND direction = 'inbound' AND received_at IS NULL AND created_at > " after \
  ")) ON CONFLICT(chat_id) DO UPDATE SET unread_count = excluded.unread_count;"

constexpr std::string_view kUnreadTable = R"sql(
CREATE TABLE IF NOT EXISTS chat_unread_counts (
  chat_id TEXT PRIMARY KEY NOT NULL,
  unread_count INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

constexpr std::string_view kUnreadTriggers =
    "CREATE TRIGGER IF NOT EXISTS trg_unread_message_insert AFTER INSERT ON messages "
    "WHEN " HALVO_UNREAD("NEW") " BEGIN "
    "INSERT INTO chat_unread_counts(chat_id, unread_count) VALUES (NEW.chat_id, 1) "
    "ON CONFLICT(chat_id) DO UPDATE SET unread_count = unread_count + 1; END;"

    "CREATE TRIGGER IF NOT EXISTS trg_unread_message_delete AFTER DELETE ON messages "
    "WHEN " HALVO_UNREAD("OLD") " BEGIN "
    "UPDATE chat_unread_counts SET unread_count = unread_count - 1 WHERE chat_id = OLD.chat_id; "
    "END;"

    "CREATE TRIGGER IF NOT EXISTS trg_unread_message_update AFTER UPDATE OF chat_id, direction, "
    "received_at, created_at ON messages BEGIN "
    "UPDATE chat_unread_counts SET unread_count = unread_count - 1 WHERE chat_id = OLD.chat_id "
    "AND " HALVO_UNREAD("OLD") "; "
    "INSERT INTO chat_unread_counts(chat_id, unread_count) SELECT NEW.chat_id, 1 WHERE " HALVO_UNREAD(
        "NEW") " ON CONFLICT(chat_id) DO UPDATE SET unread_count = unread_count + 1; END;"

    "CREATE TRIGGER IF NOT EXISTS trg_unread_chat_insert AFTER INSERT ON chats BEGIN " HALVO_UNREAD_RECOMPUTE(
        "NEW.id", "COALESCE(NEW.last_opened_at, '')") " END;"

    "CREATE TRIGGER IF NOT EXISTS trg_unread_chat_update AFTER UPDATE OF last_opened_at ON chats "
    "WHEN NEW.last_opened_at IS NOT OLD.last_opened_at BEGIN " HALVO_UNREAD_RECOMPUTE(
        "NEW.id", "COALESCE(NEW.last_opened_at, '')") " END;"

    "CREATE TRIGGER IF NOT EXISTS trg_unread_chat_rename AFTER UPDATE OF id ON chats "
    "WHEN NEW.id IS NOT OLD.id BEGIN " HALVO_UNREAD_RECOMPUTE("OLD.id", "''") " " HALVO_UNREAD_RECOMPUTE(
        "NEW.id", "COALESCE(NEW.last_opened_at, '')") " END;"

    "CREATE TRIGGER IF NOT EXISTS trg_unread_chat_delete AFTER DELETE ON chats BEGIN " HALVO_UNREAD_RECOMPUTE(
        "OLD.id", "''") " DELETE FROM chat_unread_counts WHERE chat_id = OLD.id AND "
                        "unread_count = 0; END;";

#undef HALVO_UNREAD
#undef HALVO_UNREAD_RECOMPUTE

constexpr std::string_view kUnreadFill = R"sql(
DELETE FROM chat_unread_counts;
INSERT INTO chat_unread_counts(chat_id, unread_count)
  SELECT messages.chat_id, COUNT(*) FROM messages LEFT JOIN chats ON chats.id = messages.chat_id
  WHERE messages.direction = 'inbound' AND
    COALESCE(messages.received_at, messages.created_at) > COALESCE(chats.last_opened_at, '')
  GROUP BY messages.chat_id;
)sql";

constexpr std::string_view kJournalTable = R"sql(
CREATE TABLE IF NOT EXISTS sync_journal_totals (
  conversation_key TEXT PRIMARY KEY NOT NULL,
  row_count INTEGER NOT NULL,
  payload_bytes INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

constexpr std::string_view kJournalTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS trg_journal_totals_insert AFTER INSERT ON sync_journal BEGIN
  INSERT INTO sync_journal_totals(conversation_key, row_count, payload_bytes)
    VALUES (NEW.conversation_key, 1, MAX(NEW.payload_bytes, 0))
    ON CONFLICT(conversation_key) DO UPDATE SET row_count = row_count + 1,
      payload_bytes = payload_bytes + excluded.payload_bytes;
END;
CREATE TRIGGER IF NOT EXISTS trg_journal_totals_delete AFTER DELETE ON sync_journal BEGIN
  UPDATE sync_journal_totals SET row_count = row_count - 1,
    payload_bytes = payload_bytes - MAX(OLD.payload_bytes, 0)
    WHERE conversation_key = OLD.conversation_key;
  DELETE FROM sync_journal_totals WHERE conversation_key = OLD.conversation_key
    AND row_count <= 0;
END;
CREATE TRIGGER IF NOT EXISTS trg_journal_totals_update
  AFTER UPDATE OF conversation_key, payload_bytes ON sync_journal BEGIN
  UPDATE sync_journal_totals SET row_count = row_count - 1,
    payload_bytes = payload_bytes - MAX(OLD.payload_bytes, 0)
    WHERE conversation_key = OLD.conversation_key;
  DELETE FROM sync_journal_totals WHERE conversation_key = OLD.conversation_key
    AND row_count <= 0;
  INSERT INTO sync_journal_totals(conversation_key, row_count, payload_bytes)
    VALUES (NEW.conversation_key, 1, MAX(NEW.payload_bytes, 0))
    ON CONFLICT(conversation_key) DO UPDATE SET row_count = row_count + 1,
      payload_bytes = payload_bytes + excluded.payload_bytes;
END;
)sql";

constexpr std::string_view kJournalFill = R"sql(
DELETE FROM sync_journal_totals;
INSERT INTO sync_journal_totals(conversation_key, row_count, payload_bytes)
  SELECT conversation_key, COUNT(*), COALESCE(SUM(MAX(payload_bytes, 0)), 0) FROM sync_journal
  GROUP BY conversation_key;
)sql";

// The current run of failures of each route: its dial failures since its last success. The
// route table's own failure_count is the lifetime total, which the ranking reads; the back-off
// after a failure doubles with the run instead, so that a route that failed often months ago
// and works again is not cooled for an hour after one more failure. A route whose last success
// came after its last failure has no row.
constexpr std::string_view kRouteRunTable = R"sql(
CREATE TABLE IF NOT EXISTS route_failure_runs (
  peer_id TEXT NOT NULL,
  multiaddr TEXT NOT NULL,
  failures INTEGER NOT NULL,
  PRIMARY KEY (peer_id, multiaddr)
) WITHOUT ROWID;
)sql";

constexpr std::string_view kRouteRunTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS trg_route_runs_failure
  AFTER UPDATE OF failure_count ON contact_peer_routes
  WHEN NEW.failure_count > OLD.failure_count BEGIN
  INSERT INTO route_failure_runs(peer_id, multiaddr, failures)
    VALUES (NEW.peer_id, NEW.multiaddr, NEW.failure_count - OLD.failure_count)
    ON CONFLICT(peer_id, multiaddr) DO UPDATE SET failures = failures + excluded.failures;
END;
CREATE TRIGGER IF NOT EXISTS trg_route_runs_success
  AFTER UPDATE OF success_count ON contact_peer_routes
  WHEN NEW.success_count > OLD.success_count BEGIN
  DELETE FROM route_failure_runs WHERE peer_id = NEW.peer_id AND multiaddr = NEW.multiaddr;
END;
CREATE TRIGGER IF NOT EXISTS trg_route_runs_delete AFTER DELETE ON contact_peer_routes BEGIN
  DELETE FROM route_failure_runs WHERE peer_id = OLD.peer_id AND multiaddr = OLD.multiaddr;
END;
)sql";

// Routes stored before the runs were kept: one that failed after its last success counts its
// lifetime failures as its run, as the back-off did before; a success then resets it.
constexpr std::string_view kRouteRunFill = R"sql(
DELETE FROM route_failure_runs;
INSERT INTO route_failure_runs(peer_id, multiaddr, failures)
  SELECT peer_id, multiaddr, failure_count FROM contact_peer_routes
  WHERE failure_count > 0 AND last_failure_at IS NOT NULL AND
    (last_success_at IS NULL OR last_success_at < last_failure_at);
)sql";

struct MaintainedCount {
  std::string_view table;
  std::span<const std::string_view> triggers;  // names, each kept by this count
  std::string_view table_sql;
  std::string_view triggers_sql;
  std::string_view fill_sql;
};

// kOwnTriggers holds the seven unread triggers, then the three journal ones, then the three of
// the route runs, then the ledger's (kept with its table, not a count).
constexpr std::span<const std::string_view> kUnreadTriggerNames(kOwnTriggers.data(), 7);
constexpr std::span<const std::string_view> kJournalTriggerNames(kOwnTriggers.data() + 7, 3);
constexpr std::span<const std::string_view> kRouteRunTriggerNames(kOwnTriggers.data() + 10, 3);

const MaintainedCount kCounts[] = {
    {"chat_unread_counts", kUnreadTriggerNames, kUnreadTable, kUnreadTriggers, kUnreadFill},
    {"sync_journal_totals", kJournalTriggerNames, kJournalTable, kJournalTriggers, kJournalFill},
    {"route_failure_runs", kRouteRunTriggerNames, kRouteRunTable, kRouteRunTriggers, kRouteRunFill},
};

core::Result<bool> schema_object_exists(Storage& storage, std::string_view type,
                                        std::string_view name) {
  return detail::query_has_row(storage, "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2",
                               {type, name});
}

// Whether the count's table and every one of its triggers exist.
core::Result<bool> count_complete(Storage& storage, const MaintainedCount& count) {
  HALVO_TRY_ASSIGN(auto table, schema_object_exists(storage, "table", count.table));
  if (!table) {
    return false;
  }
  for (const auto name : count.triggers) {
    HALVO_TRY_ASSIGN(auto trigger, schema_object_exists(storage, "trigger", name));
    if (!trigger) {
      return false;
    }
  }
  return true;
}

core::Result<void> batch(Storage& storage, std::string_view sql) {
  if (!storage.execute_batch(sql)) {
    return core::fail(migration_failed());
  }
  return {};
}

// The journal events of other own devices that were applied here, by origin device and
// sequence, so that device sync applies each event once however often it is delivered
// (storage/sync_merge.h). `target` names what the event changed: the message a message, edit or
// deletion is about, or the conversation of a read mark. When a message row goes (a cleared
// history, a deleted chat), the entries about it and about its conversation go with it, so that
// a later sync or restore brings the message back with its edits and read marks.
constexpr std::string_view kSyncLedger = R"sql(
CREATE TABLE IF NOT EXISTS sync_applied_events (
  origin_device_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  target TEXT NOT NULL,
  settled_at TEXT NOT NULL,
  PRIMARY KEY (origin_device_id, sequence)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_sync_applied_events_target ON sync_applied_events(target);
CREATE TRIGGER IF NOT EXISTS trg_sync_ledger_message_delete AFTER DELETE ON messages BEGIN
  DELETE FROM sync_applied_events WHERE target IN
    (OLD.message_id, OLD.sender_public_key, COALESCE(OLD.recipient_public_key, ''));
END;
)sql";

core::Result<void> apply_in_transaction(Storage& storage) {
  HALVO_TRY(batch(storage, kIndexes));
  HALVO_TRY(batch(storage, kSyncLedger));
  for (const auto& count : kCounts) {
    auto complete = count_complete(storage, count);
    if (!complete) {
      return core::fail(migration_failed());
    }
    if (*complete) {
      continue;
    }
    HALVO_TRY(batch(storage, count.table_sql));
    HALVO_TRY(batch(storage, count.triggers_sql));
    HALVO_TRY(batch(storage, count.fill_sql));
  }
  return {};
}

}  // namespace

core::Result<void> apply_store_additions(Storage& storage) {
  auto tx = storage.begin(TransactionKind::Immediate);
  if (!tx) {
    return core::fail(migration_failed());
  }
  HALVO_TRY(apply_in_transaction(storage));
  if (!tx->commit()) {
    return core::fail(migration_failed());
  }
  return {};
}

core::Result<void> rebuild_maintained_counts(Storage& storage) {
  for (const auto& count : kCounts) {
    HALVO_TRY(storage.execute_batch(count.fill_sql));
  }
  return {};
}

}  // namespace halvo::storage
