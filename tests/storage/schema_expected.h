// The final shape of the profile database, transcribed by hand from the schema tables (not
// from the code that creates it), for comparison with PRAGMA table_info and index_list.
#pragma once

#include <string_view>
#include <vector>

namespace halvo::storage::testing {

// One column as "name|TYPE|notnull|default|pk", notnull and pk as PRAGMA table_info gives them.
struct ExpectedTable {
  // The views here and in ExpectedIndex own no text. They point at string literals, which live as
  // long as the program; a view of a temporary std::string would dangle.
  std::string_view name;
  // Listed in table order. An empty default field means that the column has none, and a text
  // default keeps its SQL quotes, as in 'accepted'. The pk field is the position in the primary
  // key counted from 1, with 0 for columns outside it, so a two-column key shows 1 and 2.
  // "id|TEXT|0||1" is no slip: SQLite reports notnull 0 for a key column not declared NOT NULL,
  // and lets such a TEXT key hold NULL.
  std::vector<std::string_view> columns;
};

// One created index as "table|column,column DESC,...".
struct ExpectedIndex {
  std::string_view name;
  std::string_view table;
  // The order of the columns is part of the index: "chat_id,created_at DESC" serves a search by
  // chat_id, but not one by created_at alone. A column without DESC is ascending. Write no space
  // after the comma, as in the entries below. Uniqueness and a WHERE clause have no field here.
  std::string_view columns;  // "col" or "col DESC", comma separated, in key order
};

// Returns a reference to one list that is built on the first call and shared by every source file
// that includes this header, because the function is inline. The caller must not change it and
// need not copy it.
inline const std::vector<ExpectedTable>& expected_tables() {
  // Column order matters beyond this comparison: statements such as INSERT INTO call_log VALUES
  // (...) and SELECT * go by position, so moving a column changes what they write and read.
  // Nullability carries meaning too. The avatar version in identities is NOT NULL with default 0,
  // while the peer's version in contacts may be NULL, which keeps "nothing known" apart from
  // version 0. In the same way blocked_until is NULL for a route without a cool-down.
  static const std::vector<ExpectedTable> tables = {
      {"app_meta", {"key|TEXT|0||1", "value|TEXT|1||0", "updated_at|TEXT|1||0"}},
      {"identities",
       {"id|TEXT|0||1", "display_name_encrypted|TEXT|1||0", "public_id|TEXT|1||0",
        "public_key|TEXT|1||0", "encrypted_private_key|TEXT|1||0", "fingerprint|TEXT|1||0",
        "created_at|TEXT|1||0", "avatar_jpeg_encrypted|TEXT|0||0",
        "avatar_content_version|INTEGER|1|0|0", "profile_extensions_encrypted|TEXT|0||0",
        "profile_extensions_content_version|INTEGER|1|0|0"}},
      {"contacts",
       {"id|TEXT|0||1", "display_name_encrypted|TEXT|1||0", "peer_id|TEXT|1||0",
        "public_key|TEXT|1||0", "fingerprint|TEXT|1||0", "known_multiaddrs|TEXT|1||0",
        "trust_status|TEXT|1||0", "created_at|TEXT|1||0", "updated_at|TEXT|1||0",
        "last_seen_at|TEXT|0||0", "peer_avatar_jpeg_encrypted|TEXT|0||0",
        "peer_avatar_content_version|INTEGER|0||0", "peer_avatar_sha256|TEXT|0||0",
        "peer_avatar_updated_at|TEXT|0||0", "peer_profile_extensions_encrypted|TEXT|0||0",
        "peer_profile_content_version|INTEGER|0||0", "peer_profile_sha256|TEXT|0||0",
        "peer_profile_updated_at|TEXT|0||0", "attachment_denied_kinds|TEXT|0||0"}},
      {"chats",
       {"id|TEXT|0||1", "chat_type|TEXT|1||0", "title_encrypted|TEXT|0||0", "group_id|TEXT|0||0",
        "encrypted_group_key|TEXT|0||0", "created_at|TEXT|1||0", "updated_at|TEXT|1||0",
        "last_opened_at|TEXT|0||0", "pinned_at|TEXT|0||0"}},
      {"chat_members",
       {"id|TEXT|0||1", "chat_id|TEXT|1||0", "contact_id|TEXT|0||0", "public_key|TEXT|1||0",
        "role|TEXT|1||0", "created_at|TEXT|1||0"}},
      {"messages",
       {"id|TEXT|0||1",
        "message_id|TEXT|1||0",
        "chat_id|TEXT|1||0",
        "sender_public_key|TEXT|1||0",
        "recipient_public_key|TEXT|0||0",
        "direction|TEXT|1||0",
        "encrypted_body|TEXT|1||0",
        "status|TEXT|1||0",
        "protocol_version|TEXT|1||0",
        "envelope_version|INTEGER|1||0",
        "crypto_suite_version|TEXT|1||0",
        "created_at|TEXT|1||0",
        "sent_at|TEXT|0||0",
        "delivered_at|TEXT|0||0",
        "received_at|TEXT|0||0",
        "read_at|TEXT|0||0",
        "quoted_message_id|TEXT|0||0",
        "quoted_excerpt_encrypted|TEXT|0||0",
        "quoted_author_public_key|TEXT|0||0",
        "edited_at|TEXT|0||0",
        "deleted_at|TEXT|0||0",
        "display_at|TEXT|0||0"}},
      {"outbox",
       {"id|TEXT|0||1", "message_id|TEXT|1||0", "chat_id|TEXT|1||0",
        "recipient_public_key|TEXT|0||0", "envelope_json|TEXT|1||0", "status|TEXT|1||0",
        "retry_count|INTEGER|1||0", "next_retry_at|TEXT|0||0", "created_at|TEXT|1||0",
        "updated_at|TEXT|1||0", "active_delivery_path|TEXT|0||0"}},
      {"delivery_receipts",
       {"id|TEXT|0||1", "message_id|TEXT|1||0", "from_public_key|TEXT|1||0",
        "receipt_type|TEXT|1||0", "created_at|TEXT|1||0"}},
      {"backup_meta",
       {"id|TEXT|0||1", "last_backup_at|TEXT|0||0", "last_restore_at|TEXT|0||0",
        "backup_format_version|INTEGER|1||0"}},
      {"call_log",
       {"call_id|TEXT|0||1", "chat_id|TEXT|1||0", "peer_public_key|TEXT|1||0",
        "direction|TEXT|1||0", "started_at|TEXT|1||0", "answered_at|TEXT|0||0",
        "ended_at|TEXT|1||0", "end_reason|TEXT|1||0", "duration_seconds|INTEGER|1|0|0"}},
      {"message_attachments",
       {"id|TEXT|0||1",
        "message_id|TEXT|1||0",
        "transfer_id|TEXT|1||0",
        "direction|TEXT|1||0",
        "file_name_encrypted|TEXT|1||0",
        "mime_type|TEXT|1||0",
        "media_kind|TEXT|1||0",
        "size_bytes|INTEGER|1||0",
        "sha256_b64|TEXT|1||0",
        "file_key_b64_encrypted|TEXT|1||0",
        "chunk_size|INTEGER|1||0",
        "chunk_count|INTEGER|1||0",
        "status|TEXT|1||0",
        "bytes_transferred|INTEGER|1|0|0",
        "total_bytes|INTEGER|1||0",
        "local_rel_path|TEXT|0||0",
        "created_at|TEXT|1||0",
        "updated_at|TEXT|1||0",
        "chunks_acked|INTEGER|1|0|0",
        "receiver_decision|TEXT|1|'accepted'|0",
        "sender_paused|INTEGER|1|0|0",
        "receiver_paused|INTEGER|1|0|0",
        "control_seq_local|INTEGER|1|0|0",
        "control_seq_remote|INTEGER|1|0|0",
        "terminal_reason|TEXT|0||0",
        "peer_transfer_control|INTEGER|0||0"}},
      {"attachment_chunks",
       {"id|TEXT|0||1", "attachment_id|TEXT|1||0", "chunk_index|INTEGER|1||0",
        "size_bytes|INTEGER|1||0", "rel_path|TEXT|1||0", "created_at|TEXT|1||0"}},
      {"bootstrap_nodes",
       {"id|TEXT|0||1", "peer_id|TEXT|1||0", "node_name|TEXT|0||0", "multiaddrs_json|TEXT|1||0",
        "trust_level|TEXT|1||0", "source|TEXT|1||0", "source_peer_id|TEXT|0||0",
        "descriptor_json|TEXT|0||0", "signature|TEXT|0||0", "created_at|TEXT|1||0",
        "updated_at|TEXT|1||0", "last_seen_at|TEXT|0||0", "expires_at|TEXT|0||0",
        "success_count|INTEGER|1|0|0", "failure_count|INTEGER|1|0|0", "blocked_at|TEXT|0||0"}},
      {"bootstrap_catalog_sources",
       {"id|TEXT|0||1", "source_peer_id|TEXT|1||0", "received_at|TEXT|1||0",
        "accepted_count|INTEGER|1||0", "rejected_count|INTEGER|1||0"}},
      {"relay_reservations",
       {"id|TEXT|0||1", "relay_peer_id|TEXT|1||0", "reserved_at|TEXT|1||0", "expires_at|TEXT|1||0",
        "status|TEXT|1||0", "last_error|TEXT|0||0"}},
      {"contact_peer_routes",
       {"id|TEXT|0||1", "contact_id|TEXT|1||0", "peer_id|TEXT|1||0", "multiaddr|TEXT|1||0",
        "source|TEXT|1||0", "success_count|INTEGER|1|0|0", "failure_count|INTEGER|1|0|0",
        "last_success_at|TEXT|0||0", "last_failure_at|TEXT|0||0", "last_error|TEXT|0||0",
        "blocked_until|TEXT|0||0", "created_at|TEXT|1||0", "updated_at|TEXT|1||0",
        "signed_at|TEXT|0||0", "expires_at|TEXT|0||0", "received_at|TEXT|0||0"}},
      {"access_bundle_imports",
       {"id|TEXT|0||1", "imported_at|TEXT|1||0", "bundle_expires_at|TEXT|1||0",
        "network_id|TEXT|1||0", "issuer_fingerprint|TEXT|0||0", "local_comment|TEXT|0||0",
        "status|TEXT|1||0", "bridges_accepted|INTEGER|1|0|0", "bridges_rejected|INTEGER|1|0|0",
        "catalog_accepted|INTEGER|0||0", "catalog_rejected|INTEGER|0||0",
        "encrypted_payload_b64|TEXT|0||0"}},
      {"contact_presence_leases",
       {"peer_id|TEXT|0||1", "observed_at|TEXT|1||0", "expires_at|TEXT|1||0"}},
      {"local_device",
       {"id|INTEGER|0||1", "device_id|TEXT|1||0", "device_signing_public_key|TEXT|1||0",
        "encrypted_device_private_key|TEXT|1||0", "device_peer_id|TEXT|0||0",
        "created_at|TEXT|1||0", "label|TEXT|0||0"}},
      {"account_devices",
       {"id|TEXT|0||1", "account_id|TEXT|1||0", "device_id|TEXT|1||0",
        "device_signing_public_key|TEXT|1||0", "device_peer_id|TEXT|1||0",
        "descriptor_version|INTEGER|1||0", "descriptor_expires_at|TEXT|1||0",
        "registry_epoch|INTEGER|1|0|0", "status|TEXT|1|'active'|0", "first_seen_at|TEXT|1||0",
        "last_seen_at|TEXT|1||0", "last_route_hint|TEXT|0||0", "label|TEXT|0||0",
        "app_version|TEXT|0||0"}},
      {"chat_device_affinity",
       {"conversation_id|TEXT|1||1", "account_id|TEXT|1||2", "preferred_device_id|TEXT|1||0",
        "preferred_device_peer_id|TEXT|1||0", "updated_at|TEXT|1||0", "reason|TEXT|1||0"}},
      {"outbox_device_attempts",
       {"attempt_id|TEXT|0||1", "message_id|TEXT|1||0", "device_id|TEXT|1||0", "state|TEXT|1||0",
        "started_at|TEXT|1||0", "finished_at|TEXT|0||0", "reason|TEXT|0||0"}},
      {"sync_journal",
       {"id|INTEGER|0||1", "origin_device_id|TEXT|1||0", "sequence|INTEGER|1||0",
        "conversation_key|TEXT|1||0", "kind|TEXT|1||0", "message_id|TEXT|1||0",
        "payload_encrypted|TEXT|1||0", "payload_bytes|INTEGER|1||0", "created_hlc|TEXT|1||0",
        "created_at|TEXT|1||0"}},
      {"proxies",
       {"id|TEXT|0||1", "label_encrypted|TEXT|1||0", "kind|TEXT|1||0", "host_encrypted|TEXT|1||0",
        "port|INTEGER|1||0", "username_encrypted|TEXT|0||0", "password_encrypted|TEXT|0||0",
        "created_at|TEXT|1||0", "updated_at|TEXT|1||0", "last_test_at|TEXT|0||0",
        "last_test_ok|INTEGER|0||0", "last_error_code|TEXT|0||0"}},
  };
  return tables;
}

inline const std::vector<ExpectedIndex>& expected_indexes() {
  // Some columns appear here and among the unique constraints as well, such as message_id of
  // messages and transfer_id of message_attachments: the named index exists beside the automatic
  // one. relay_peer_id of relay_reservations is only indexed and not unique, so the database
  // itself accepts several rows for one relay.
  static const std::vector<ExpectedIndex> indexes = {
      {"idx_messages_chat_id", "messages", "chat_id"},
      {"idx_messages_created_at", "messages", "created_at"},
      {"idx_messages_message_id", "messages", "message_id"},
      {"idx_messages_chat_created_message", "messages", "chat_id,created_at DESC,message_id DESC"},
      {"idx_messages_chat_display_at", "messages", "chat_id,display_at,message_id"},
      {"idx_outbox_status", "outbox", "status"},
      {"idx_outbox_next_retry_at", "outbox", "next_retry_at"},
      {"idx_contacts_peer_id", "contacts", "peer_id"},
      {"idx_contacts_fingerprint", "contacts", "fingerprint"},
      {"idx_chats_updated_at", "chats", "updated_at"},
      {"idx_call_log_chat_started", "call_log", "chat_id,started_at DESC"},
      {"idx_message_attachments_message_id", "message_attachments", "message_id"},
      {"idx_message_attachments_transfer_id", "message_attachments", "transfer_id"},
      {"idx_message_attachments_status", "message_attachments", "status"},
      {"idx_attachment_chunks_attachment_id", "attachment_chunks", "attachment_id"},
      {"idx_bootstrap_nodes_peer_id", "bootstrap_nodes", "peer_id"},
      {"idx_bootstrap_nodes_trust_level", "bootstrap_nodes", "trust_level"},
      {"idx_relay_reservations_status", "relay_reservations", "status"},
      {"idx_relay_reservations_relay_peer_id", "relay_reservations", "relay_peer_id"},
      {"idx_contact_peer_routes_peer_id", "contact_peer_routes", "peer_id"},
      {"idx_contact_peer_routes_blocked_until", "contact_peer_routes", "blocked_until"},
      {"idx_contact_peer_routes_expires_at", "contact_peer_routes", "expires_at"},
      {"idx_access_bundle_imports_status", "access_bundle_imports", "status"},
      {"idx_access_bundle_imports_expires", "access_bundle_imports", "bundle_expires_at"},
      {"idx_contact_presence_leases_expires", "contact_presence_leases", "expires_at"},
      {"idx_account_devices_account", "account_devices", "account_id"},
      {"idx_account_devices_peer", "account_devices", "device_peer_id"},
      {"idx_outbox_device_attempts_message", "outbox_device_attempts", "message_id"},
      {"idx_sync_journal_conversation", "sync_journal", "conversation_key,created_hlc"},
  };
  return indexes;
}

// Our own additions beside the profile tables (src/storage/store_additions.h): outside the
// versioned schema, created on every open whatever the stored version.
inline const std::vector<ExpectedTable>& expected_own_tables() {
  // Every column is NOT NULL and has no default, the key columns included, so an insert must give
  // all values. The two-column keys match unique pairs of the profile tables: route_failure_runs
  // holds at most one run per peer_id and multiaddr, as contact_peer_routes holds one route, and
  // sync_applied_events uses origin_device_id and sequence as sync_journal does.
  static const std::vector<ExpectedTable> tables = {
      {"chat_unread_counts", {"chat_id|TEXT|1||1", "unread_count|INTEGER|1||0"}},
      {"sync_journal_totals",
       {"conversation_key|TEXT|1||1", "row_count|INTEGER|1||0", "payload_bytes|INTEGER|1||0"}},
      {"route_failure_runs", {"peer_id|TEXT|1||1", "multiaddr|TEXT|1||2", "failures|INTEGER|1||0"}},
      {"sync_applied_events",
       {"origin_device_id|TEXT|1||1", "sequence|INTEGER|1||2", "target|TEXT|1||0",
        "settled_at|TEXT|1||0"}},
  };
  return tables;
}

inline const std::vector<ExpectedIndex>& expected_own_indexes() {
  // The trailing columns count as well. With payload_bytes at the end of
  // idx_sync_journal_conversation_id, SQLite can add up the bytes of a conversation from the index
  // alone, without reading the journal rows. Dropping that column would keep the results and lose
  // the shortcut.
  static const std::vector<ExpectedIndex> indexes = {
      {"idx_messages_chat_direction_received", "messages",
       "chat_id,direction,received_at,created_at"},
      {"idx_messages_chat_outbound_display", "messages", "chat_id,display_at"},
      {"idx_sync_journal_conversation_id", "sync_journal", "conversation_key,id,payload_bytes"},
      {"idx_outbox_message_id", "outbox", "message_id"},
      {"idx_outbox_parked_pending", "outbox", "status,chat_id"},
      {"idx_messages_chat_unread_inbound", "messages", "chat_id,direction,read_at"},
      {"idx_sync_applied_events_target", "sync_applied_events", "target"},
  };
  return indexes;
}

// The triggers that keep the maintained counts, as "name|table".
inline const std::vector<std::string_view>& expected_own_triggers() {
  // The entries are in alphabetical order by name. Put a new one in its place, so that the list
  // still matches names read from the database in sorted order.
  static const std::vector<std::string_view> triggers = {
      "trg_journal_totals_delete|sync_journal",
      "trg_journal_totals_insert|sync_journal",
      "trg_journal_totals_update|sync_journal",
      "trg_route_runs_delete|contact_peer_routes",
      "trg_route_runs_failure|contact_peer_routes",
      "trg_route_runs_success|contact_peer_routes",
      "trg_sync_ledger_message_delete|messages",
      "trg_unread_chat_delete|chats",
      "trg_unread_chat_insert|chats",
      "trg_unread_chat_rename|chats",
      "trg_unread_chat_update|chats",
      "trg_unread_message_delete|messages",
      "trg_unread_message_insert|messages",
      "trg_unread_message_update|messages",
  };
  return triggers;
}

// The UNIQUE constraints besides primary keys, as "table|col,col".
inline const std::vector<std::string_view>& expected_unique_constraints() {
  // SQLite treats NULLs in a UNIQUE constraint as different from each other, but each column named
  // here is NOT NULL in expected_tables, so no duplicate gets in that way. The two pairs for
  // account_devices let the same device_id occur under another account, though not twice under
  // one. The pair kind,message_id lets one message have several journal rows as long as their
  // kinds differ.
  static const std::vector<std::string_view> uniques = {
      "messages|message_id",
      "message_attachments|message_id",
      "message_attachments|transfer_id",
      "attachment_chunks|attachment_id,chunk_index",
      "contact_peer_routes|peer_id,multiaddr",
      "account_devices|account_id,device_id",
      "account_devices|account_id,device_peer_id",
      "sync_journal|origin_device_id,sequence",
      "sync_journal|kind,message_id",
  };
  return uniques;
}

}  // namespace halvo::storage::testing
