// The store's own additions to the profile schema: indexes and maintained counts that the hot
// paths read instead of scanning. They are not a migration step (the schema version stays 27, as
// other programs reading the profile expect): run_migrations applies them on every first open of
// a database in a process, whatever its stored version, so new and existing databases alike get
// them.
//
// Maintained counts live in tables of their own and are kept by triggers, so every writer of
// the counted tables (the store's paths, sync, restore, a raw statement) keeps them right:
// - chat_unread_counts(chat_id, unread_count): per chat id, the number of its inbound messages
//   whose COALESCE(received_at, created_at) is later than COALESCE(chats.last_opened_at, '')
//   of the chat row with that id (or than '' when there is none). A chat without a row counts 0.
// - sync_journal_totals(conversation_key, row_count, payload_bytes): per conversation key, the
//   COUNT(*) and SUM(MAX(payload_bytes, 0)) of its journal rows; a key without rows has no row.
// - route_failure_runs(peer_id, multiaddr, failures): per contact route, its dial failures since
//   its last success (the route back-off doubles with it); a route without a current run of
//   failures has no row.
// Beside the counts, sync_applied_events(origin_device_id, sequence, target, settled_at) is the
// ledger of the own devices' journal events applied here (storage/sync_merge.h); a message row's
// deletion drops the entries about it and its conversation (trg_sync_ledger_message_delete).
#pragma once

#include <array>
#include <string_view>

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::storage {

// Our tables, indexes and triggers, by name.
inline constexpr std::array<std::string_view, 4> kOwnTables = {
    "chat_unread_counts", "sync_journal_totals", "route_failure_runs", "sync_applied_events"};
inline constexpr std::array<std::string_view, 7> kOwnIndexes = {
    "idx_messages_chat_direction_received",  // messages(chat_id, direction, received_at,
                                             // created_at)
    "idx_messages_chat_outbound_display",    // messages(chat_id, display_at), outbound rows
    "idx_sync_journal_conversation_id",      // sync_journal(conversation_key, id, payload_bytes)
    "idx_outbox_message_id",                 // outbox(message_id)
    "idx_outbox_parked_pending",             // outbox(status, chat_id), parked rows
    "idx_messages_chat_unread_inbound",      // messages(chat_id, direction, read_at), unread
                                             // inbound rows
    "idx_sync_applied_events_target",        // sync_applied_events(target)
};
inline constexpr std::array<std::string_view, 14> kOwnTriggers = {
    "trg_unread_message_insert", "trg_unread_message_delete",      "trg_unread_message_update",
    "trg_unread_chat_insert",    "trg_unread_chat_update",         "trg_unread_chat_rename",
    "trg_unread_chat_delete",    "trg_journal_totals_insert",      "trg_journal_totals_delete",
    "trg_journal_totals_update", "trg_route_runs_failure",         "trg_route_runs_success",
    "trg_route_runs_delete",     "trg_sync_ledger_message_delete",
};

// Creates what is missing, in one transaction (the caller must not hold one). A count table
// that is new, or one of whose triggers is missing, is filled again from the counted rows.
// Errors: DatabaseMigrationFailed (no detail) when a statement fails.
[[nodiscard]] core::Result<void> apply_store_additions(Storage& storage);

// The maintained counts recomputed from the counted rows (the same fill the additions use).
// For tests and repair; inside the caller's transaction, if any.
[[nodiscard]] core::Result<void> rebuild_maintained_counts(Storage& storage);

}  // namespace halvo::storage
