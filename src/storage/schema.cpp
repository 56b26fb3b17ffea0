/*
 * Holds the SQL scripts that create the store's tables and indexes, and tells whether a name is in
 * the schema's table list. Nothing is executed here; whoever runs the scripts must create a table
 * before a script that only adds an index to it. Every statement uses IF NOT EXISTS, which looks
 * at the name alone, so a changed definition does not reach a database that already has the table
 * or index.
 */
#include "storage/schema.h"

#include <algorithm>

namespace halvo::storage {

// Compares case-sensitively, although SQLite itself ignores case in table names.
bool is_schema_table(std::string_view name) noexcept {
  return std::find(kSchemaTables.begin(), kSchemaTables.end(), name) != kSchemaTables.end();
}

namespace schema_sql {

// No foreign keys are declared, so SQLite neither refuses a message of an unknown chat nor removes
// dependent rows; code that deletes a chat must clear them itself. messages.message_id is UNIQUE,
// so a repeated message cannot get a second row. The index on chat, created_at and message_id
// gives a chat's messages newest first without a sort. Times are TEXT and sort by characters,
// which matches time order only while writers keep to one format.
const std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS app_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS identities (
  id TEXT PRIMARY KEY,
  display_name_encrypted TEXT NOT NULL,
  public_id TEXT NOT NULL,
  public_key TEXT NOT NULL,
  encrypted_private_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS contacts (
  id TEXT PRIMARY KEY,
  display_name_encrypted TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  public_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  known_multiaddrs TEXT NOT NULL,
  trust_status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_seen_at TEXT
);
CREATE TABLE IF NOT EXISTS chats (
  id TEXT PRIMARY KEY,
  chat_type TEXT NOT NULL,
  title_encrypted TEXT,
  group_id TEXT,
  encrypted_group_key TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_members (
  id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL,
  contact_id TEXT,
  public_key TEXT NOT NULL,
  role TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL UNIQUE,
  chat_id TEXT NOT NULL,
  sender_public_key TEXT NOT NULL,
  recipient_public_key TEXT,
  direction TEXT NOT NULL,
  encrypted_body TEXT NOT NULL,
  status TEXT NOT NULL,
  protocol_version TEXT NOT NULL,
  envelope_version INTEGER NOT NULL,
  crypto_suite_version TEXT NOT NULL,
  created_at TEXT NOT NULL,
  sent_at TEXT,
  delivered_at TEXT,
  received_at TEXT
);
CREATE TABLE IF NOT EXISTS outbox (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  recipient_public_key TEXT,
  envelope_json TEXT NOT NULL,
  status TEXT NOT NULL,
  retry_count INTEGER NOT NULL,
  next_retry_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS delivery_receipts (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  from_public_key TEXT NOT NULL,
  receipt_type TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS backup_meta (
  id TEXT PRIMARY KEY,
  last_backup_at TEXT,
  last_restore_at TEXT,
  backup_format_version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS bootstrap_nodes (
  id TEXT PRIMARY KEY,
  peer_id TEXT NOT NULL,
  node_name TEXT,
  multiaddrs_json TEXT NOT NULL,
  trust_level TEXT NOT NULL,
  source TEXT NOT NULL,
  source_peer_id TEXT,
  descriptor_json TEXT,
  signature TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_seen_at TEXT,
  expires_at TEXT,
  success_count INTEGER NOT NULL DEFAULT 0,
  failure_count INTEGER NOT NULL DEFAULT 0,
  blocked_at TEXT
);
CREATE TABLE IF NOT EXISTS bootstrap_catalog_sources (
  id TEXT PRIMARY KEY,
  source_peer_id TEXT NOT NULL,
  received_at TEXT NOT NULL,
  accepted_count INTEGER NOT NULL,
  rejected_count INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_chat_id ON messages(chat_id);
CREATE INDEX IF NOT EXISTS idx_messages_created_at ON messages(created_at);
CREATE INDEX IF NOT EXISTS idx_messages_message_id ON messages(message_id);
CREATE INDEX IF NOT EXISTS idx_messages_chat_created_message
  ON messages(chat_id, created_at DESC, message_id DESC);
CREATE INDEX IF NOT EXISTS idx_outbox_status ON outbox(status);
CREATE INDEX IF NOT EXISTS idx_outbox_next_retry_at ON outbox(next_retry_at);
CREATE INDEX IF NOT EXISTS idx_contacts_peer_id ON contacts(peer_id);
CREATE INDEX IF NOT EXISTS idx_contacts_fingerprint ON contacts(fingerprint);
CREATE INDEX IF NOT EXISTS idx_chats_updated_at ON chats(updated_at);
CREATE INDEX IF NOT EXISTS idx_bootstrap_nodes_peer_id ON bootstrap_nodes(peer_id);
CREATE INDEX IF NOT EXISTS idx_bootstrap_nodes_trust_level ON bootstrap_nodes(trust_level);
)sql";

// relay_peer_id is indexed but not UNIQUE, so one relay may have several rows, and a reader must
// choose by status or expires_at.
const std::string_view kRelayReservations = R"sql(
CREATE TABLE IF NOT EXISTS relay_reservations (
  id TEXT PRIMARY KEY,
  relay_peer_id TEXT NOT NULL,
  reserved_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  status TEXT NOT NULL,
  last_error TEXT
);
CREATE INDEX IF NOT EXISTS idx_relay_reservations_status ON relay_reservations(status);
CREATE INDEX IF NOT EXISTS idx_relay_reservations_relay_peer_id
  ON relay_reservations(relay_peer_id);
)sql";

// UNIQUE(peer_id, multiaddr) compares text, so two spellings of one address would count as two
// routes; writers must normalise first, as the dial-outcome functions do.
const std::string_view kContactPeerRoutes = R"sql(
CREATE TABLE IF NOT EXISTS contact_peer_routes (
  id TEXT PRIMARY KEY,
  contact_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  multiaddr TEXT NOT NULL,
  source TEXT NOT NULL,
  success_count INTEGER NOT NULL DEFAULT 0,
  failure_count INTEGER NOT NULL DEFAULT 0,
  last_success_at TEXT,
  last_failure_at TEXT,
  last_error TEXT,
  blocked_until TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(peer_id, multiaddr)
);
CREATE INDEX IF NOT EXISTS idx_contact_peer_routes_peer_id ON contact_peer_routes(peer_id);
CREATE INDEX IF NOT EXISTS idx_contact_peer_routes_blocked_until
  ON contact_peer_routes(blocked_until);
)sql";

// The bridge counts default to 0, but the catalog counts may be NULL, which keeps "no count" apart
// from a count of 0.
const std::string_view kAccessBundleImports = R"sql(
CREATE TABLE IF NOT EXISTS access_bundle_imports (
  id TEXT PRIMARY KEY,
  imported_at TEXT NOT NULL,
  bundle_expires_at TEXT NOT NULL,
  network_id TEXT NOT NULL,
  issuer_fingerprint TEXT,
  local_comment TEXT,
  status TEXT NOT NULL,
  bridges_accepted INTEGER NOT NULL DEFAULT 0,
  bridges_rejected INTEGER NOT NULL DEFAULT 0,
  catalog_accepted INTEGER,
  catalog_rejected INTEGER,
  encrypted_payload_b64 TEXT
);
CREATE INDEX IF NOT EXISTS idx_access_bundle_imports_status ON access_bundle_imports(status);
CREATE INDEX IF NOT EXISTS idx_access_bundle_imports_expires
  ON access_bundle_imports(bundle_expires_at);
)sql";

// decode_call_log_entry reads these columns by position, from call_id at 0 to duration_seconds at
// 8, so a new column belongs at the end. ended_at is NOT NULL: a call can be stored only with its
// end time. answered_at alone may be NULL.
const std::string_view kCallLog = R"sql(
CREATE TABLE IF NOT EXISTS call_log (
  call_id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL,
  peer_public_key TEXT NOT NULL,
  direction TEXT NOT NULL CHECK (direction IN ('outbound', 'inbound')),
  started_at TEXT NOT NULL,
  answered_at TEXT,
  ended_at TEXT NOT NULL,
  end_reason TEXT NOT NULL,
  duration_seconds INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_call_log_chat_started ON call_log(chat_id, started_at DESC);
)sql";

// Needs a column expires_at, which kContactPeerRoutes does not declare; it must be added before
// this runs, or SQLite rejects the statement.
const std::string_view kContactRoutesExpiresIdx = R"sql(
CREATE INDEX IF NOT EXISTS idx_contact_peer_routes_expires_at ON contact_peer_routes(expires_at);
)sql";

// UNIQUE(message_id) allows one attachment per message. local_rel_path may be NULL, as for an
// attachment known by its manifest only. UNIQUE(attachment_id, chunk_index) keeps a chunk that
// arrives twice from being recorded twice. Deleting an attachment leaves its chunk rows behind
// unless they are deleted as well.
const std::string_view kAttachments = R"sql(
CREATE TABLE IF NOT EXISTS message_attachments (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL UNIQUE,
  transfer_id TEXT NOT NULL UNIQUE,
  direction TEXT NOT NULL,
  file_name_encrypted TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  media_kind TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  sha256_b64 TEXT NOT NULL,
  file_key_b64_encrypted TEXT NOT NULL,
  chunk_size INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  status TEXT NOT NULL,
  bytes_transferred INTEGER NOT NULL DEFAULT 0,
  total_bytes INTEGER NOT NULL,
  local_rel_path TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_message_attachments_message_id ON message_attachments(message_id);
CREATE INDEX IF NOT EXISTS idx_message_attachments_transfer_id
  ON message_attachments(transfer_id);
CREATE INDEX IF NOT EXISTS idx_message_attachments_status ON message_attachments(status);
CREATE TABLE IF NOT EXISTS attachment_chunks (
  id TEXT PRIMARY KEY,
  attachment_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  rel_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE(attachment_id, chunk_index)
);
CREATE INDEX IF NOT EXISTS idx_attachment_chunks_attachment_id
  ON attachment_chunks(attachment_id);
)sql";

// Has an effect only where kBaseSchema has not already made this index. Keep the two definitions
// equal, since the first to run wins.
const std::string_view kMessagesChatCreatedIdx = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_chat_created_message
  ON messages(chat_id, created_at DESC, message_id DESC);
)sql";

// One lease per peer, so a renewal must update or replace the row. An expired row stays until it
// is deleted, so readers must compare expires_at themselves.
const std::string_view kPresenceLeases = R"sql(
CREATE TABLE IF NOT EXISTS contact_presence_leases (
  peer_id TEXT PRIMARY KEY,
  observed_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_contact_presence_leases_expires
  ON contact_presence_leases(expires_at);
)sql";

// CHECK (id = 1) limits local_device to one row. In account_devices, device id and peer id are
// unique only within an account, and a device whose peer id changes needs its row updated, because
// a second row with its device id is refused. chat_device_affinity holds one preferred device per
// conversation and account, while outbox_device_attempts may hold many attempts for one message
// and device.
const std::string_view kDevices = R"sql(
CREATE TABLE IF NOT EXISTS local_device (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  device_id TEXT NOT NULL,
  device_signing_public_key TEXT NOT NULL,
  encrypted_device_private_key TEXT NOT NULL,
  device_peer_id TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS account_devices (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_signing_public_key TEXT NOT NULL,
  device_peer_id TEXT NOT NULL,
  descriptor_version INTEGER NOT NULL,
  descriptor_expires_at TEXT NOT NULL,
  registry_epoch INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active',
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  last_route_hint TEXT,
  UNIQUE(account_id, device_id),
  UNIQUE(account_id, device_peer_id)
);
CREATE INDEX IF NOT EXISTS idx_account_devices_account ON account_devices(account_id);
CREATE INDEX IF NOT EXISTS idx_account_devices_peer ON account_devices(device_peer_id);
CREATE TABLE IF NOT EXISTS chat_device_affinity (
  conversation_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  preferred_device_id TEXT NOT NULL,
  preferred_device_peer_id TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (conversation_id, account_id)
);
CREATE TABLE IF NOT EXISTS outbox_device_attempts (
  attempt_id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  state TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  reason TEXT
);
CREATE INDEX IF NOT EXISTS idx_outbox_device_attempts_message
  ON outbox_device_attempts(message_id);
)sql";

// AUTOINCREMENT keeps ids from being reused after deletes. UNIQUE(kind, message_id) holds across
// devices: a message has one entry of a kind, whichever device it came from. created_hlc is TEXT,
// so the conversation index orders it by characters.
const std::string_view kSyncJournal = R"sql(
CREATE TABLE IF NOT EXISTS sync_journal (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  origin_device_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  conversation_key TEXT NOT NULL,
  kind TEXT NOT NULL,
  message_id TEXT NOT NULL,
  payload_encrypted TEXT NOT NULL,
  payload_bytes INTEGER NOT NULL,
  created_hlc TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE(origin_device_id, sequence),
  UNIQUE(kind, message_id)
);
CREATE INDEX IF NOT EXISTS idx_sync_journal_conversation
  ON sync_journal(conversation_key, created_hlc);
)sql";

// last_test_ok has no default, so a proxy without a test result holds NULL and differs from one
// that stored 0.
const std::string_view kProxies = R"sql(
CREATE TABLE IF NOT EXISTS proxies (
  id TEXT PRIMARY KEY,
  label_encrypted TEXT NOT NULL,
  kind TEXT NOT NULL,
  host_encrypted TEXT NOT NULL,
  port INTEGER NOT NULL,
  username_encrypted TEXT,
  password_encrypted TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_test_at TEXT,
  last_test_ok INTEGER,
  last_error_code TEXT
);
)sql";

// kBaseSchema creates messages without display_at, so that column must be added before this runs.
// message_id settles equal times, and SQLite can walk the index backward for newest-first reading.
const std::string_view kMessagesDisplayAtIdx = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_chat_display_at ON messages(chat_id, display_at, message_id);
)sql";

}  // namespace schema_sql
}  // namespace halvo::storage
