-- A profile database from before the first migration step: the base tables in their creating
-- shapes, no version stamp, and rows that the upgrade must carry over.
-- Rebuild the binary fixture with: sqlite3 legacy_base.sqlite3 < legacy_base.sql
CREATE TABLE app_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE identities (id TEXT PRIMARY KEY, display_name_encrypted TEXT NOT NULL,
  public_id TEXT NOT NULL, public_key TEXT NOT NULL, encrypted_private_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE contacts (id TEXT PRIMARY KEY, display_name_encrypted TEXT NOT NULL,
  peer_id TEXT NOT NULL, public_key TEXT NOT NULL, fingerprint TEXT NOT NULL,
  known_multiaddrs TEXT NOT NULL, trust_status TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, last_seen_at TEXT);
CREATE TABLE chats (id TEXT PRIMARY KEY, chat_type TEXT NOT NULL, title_encrypted TEXT,
  group_id TEXT, encrypted_group_key TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE chat_members (id TEXT PRIMARY KEY, chat_id TEXT NOT NULL, contact_id TEXT,
  public_key TEXT NOT NULL, role TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE messages (id TEXT PRIMARY KEY, message_id TEXT NOT NULL UNIQUE,
  chat_id TEXT NOT NULL, sender_public_key TEXT NOT NULL, recipient_public_key TEXT,
  direction TEXT NOT NULL, encrypted_body TEXT NOT NULL, status TEXT NOT NULL,
  protocol_version TEXT NOT NULL, envelope_version INTEGER NOT NULL,
  crypto_suite_version TEXT NOT NULL, created_at TEXT NOT NULL, sent_at TEXT,
  delivered_at TEXT, received_at TEXT);
CREATE TABLE outbox (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, chat_id TEXT NOT NULL,
  recipient_public_key TEXT, envelope_json TEXT NOT NULL, status TEXT NOT NULL,
  retry_count INTEGER NOT NULL, next_retry_at TEXT, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE delivery_receipts (id TEXT PRIMARY KEY, message_id TEXT NOT NULL,
  from_public_key TEXT NOT NULL, receipt_type TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE backup_meta (id TEXT PRIMARY KEY, last_backup_at TEXT, last_restore_at TEXT,
  backup_format_version INTEGER NOT NULL);
CREATE TABLE bootstrap_nodes (id TEXT PRIMARY KEY, peer_id TEXT NOT NULL, node_name TEXT,
  multiaddrs_json TEXT NOT NULL, trust_level TEXT NOT NULL, source TEXT NOT NULL,
  source_peer_id TEXT, descriptor_json TEXT, signature TEXT, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, last_seen_at TEXT, expires_at TEXT,
  success_count INTEGER NOT NULL DEFAULT 0, failure_count INTEGER NOT NULL DEFAULT 0,
  blocked_at TEXT);
CREATE TABLE bootstrap_catalog_sources (id TEXT PRIMARY KEY, source_peer_id TEXT NOT NULL,
  received_at TEXT NOT NULL, accepted_count INTEGER NOT NULL, rejected_count INTEGER NOT NULL);

INSERT INTO app_meta VALUES ('created_at', '2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00');
INSERT INTO app_meta VALUES ('close_to_tray', 'false', '2025-01-02T03:04:05+00:00');
INSERT INTO identities VALUES ('id-1', 'n:c', 'fp', 'pk', 'n:k', 'fp', '2025-01-02T03:04:05+00:00');
INSERT INTO contacts VALUES ('c-addr', 'n:c', '12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA', 'pkA', 'fpA',
  '["   ", "/ip4/192.0.2.7/tcp/4001"]', 'verified', '2025-01-02T03:04:05+00:00',
  '2025-01-02T03:04:05+00:00', NULL);
INSERT INTO contacts VALUES ('c-bad', 'n:c', '12D3KooWPeerB', 'pkB', 'fpB', 'not json',
  'verified', '2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00', NULL);
INSERT INTO messages VALUES ('m1', 'mid-1', 'chat-1', 'pkA', NULL, 'inbound', 'n:c', 'received',
  'halvo-p2pmsg/1.0', 1, 'v1', '2025-01-02T03:04:05+00:00', NULL, NULL,
  '2025-01-02T03:04:09+00:00');
INSERT INTO messages VALUES ('m2', 'mid-2', 'chat-1', 'pkA', NULL, 'inbound', 'n:c', 'received',
  'halvo-p2pmsg/1.0', 1, 'v1', '2025-01-02T03:04:06+00:00', NULL, NULL, NULL);
INSERT INTO messages VALUES ('m3', 'mid-3', 'chat-1', 'me', 'pkA', 'outbound', 'n:c', 'sent',
  'halvo-p2pmsg/1.0', 1, 'v1', '2025-01-02T03:04:07+00:00', '2025-01-02T03:04:08+00:00', NULL,
  '2025-01-02T03:04:10+00:00');
