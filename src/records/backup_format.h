// The documents of an encrypted backup: the clear header (BackupMetadata), the file document
// that carries it beside the sealed payload (salt, nonce, ciphertext), and the payload itself
// (the profile's table rows and its node identity key).
//
// Readers accept the object form (members in any order, unknown members skipped, a member given
// twice refused) and the array form (members by position). Every text must be UTF-8; errors
// carry the reader's position. The callers report any reader failure as backup_integrity_failed
// and never show the reader's text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/error.h"
#include "codec/json_writer.h"
#include "codec/value.h"

namespace halvo::records {

// The backup kind a header that does not name one has.
inline constexpr std::string_view kDefaultBackupKind = "full";

struct BackupMetadata {
  std::int64_t backup_format_version = 0;
  std::string app_version;
  std::string created_at;
  std::int64_t database_schema_version = 0;
  std::string crypto_suite_version;
  std::string profile_public_id;
  std::string backup_kind{kDefaultBackupKind};
  std::optional<std::string> profile_display_name;
  std::string kdf;
  codec::Value kdf_params;  // any JSON value, written back unchanged
};

// The metadata object in the writer's style (members in declaration order, an absent display
// name as null). Fails only when kdf_params holds a map key that JSON cannot carry.
[[nodiscard]] codec::CodecResult<void> write_backup_metadata(codec::JsonWriter& writer,
                                                             const BackupMetadata& metadata);

// The content of "backup.json".
struct BackupDocument {
  BackupMetadata metadata;
  std::string salt;        // standard base64 of the 16-byte key-derivation salt
  std::string nonce;       // standard base64 of the 12-byte nonce
  std::string ciphertext;  // standard base64 of the sealed payload with its tag
};

// Indented (two spaces), members metadata, salt, nonce, ciphertext.
[[nodiscard]] codec::CodecResult<std::string> write_backup_document(const BackupDocument& doc);
// The whole text must be one document; only whitespace may follow it.
[[nodiscard]] codec::CodecResult<BackupDocument> read_backup_document(std::string_view text);
// The same checks, keeping only the header: the sealed members are read past, not copied.
[[nodiscard]] codec::CodecResult<BackupMetadata> read_backup_document_metadata(
    std::string_view text);

// One table row: a cell per selected column, none for SQL NULL.
using BackupRow = std::vector<std::optional<std::string>>;
using BackupTable = std::vector<BackupRow>;

struct BackupPayload {
  std::vector<std::array<std::string, 3>> app_meta;  // key, value, updated_at
  BackupTable identities;
  BackupTable contacts;
  BackupTable chats;
  BackupTable chat_members;
  BackupTable messages;
  BackupTable message_attachments;
  BackupTable outbox;
  std::vector<std::vector<std::string>> delivery_receipts;  // texts, never null
  BackupTable backup_meta;
  BackupTable bootstrap_nodes;
  BackupTable contact_peer_routes;
  BackupTable access_bundle_imports;
  BackupTable bootstrap_catalog_sources;
  BackupTable relay_reservations;
  BackupTable call_log;
  std::optional<std::string> libp2p_identity_key_b64;
};

// The payload's members by position, as the visitor below names them.
enum class BackupMember : std::uint8_t {
  AppMeta = 0,
  Identities,
  Contacts,
  Chats,
  ChatMembers,
  Messages,
  MessageAttachments,
  Outbox,
  DeliveryReceipts,
  BackupMeta,
  BootstrapNodes,
  ContactPeerRoutes,
  AccessBundleImports,
  BootstrapCatalogSources,
  RelayReservations,
  CallLog,
  Libp2pIdentityKey,
};

// Called for each row as it is read, in document order: a table row as read, an app_meta entry
// as its three texts, a delivery receipt as its texts. Returning false stops the read (the read
// then fails with "stopped").
using BackupRowSink = std::function<bool(BackupMember member, BackupRow& row)>;

// Reads the payload as read_backup_payload does, handing each row to `rows` instead of keeping
// it; the node key goes to `key` (none when absent or null).
[[nodiscard]] codec::CodecResult<void> visit_backup_payload(std::string_view text,
                                                            const BackupRowSink& rows,
                                                            std::optional<std::string>& key);

// Compact JSON, the 17 members in declaration order, every member every time.
[[nodiscard]] std::string write_backup_payload(const BackupPayload& payload);
// Requires app_meta, identities, contacts, chats, chat_members, messages, outbox,
// delivery_receipts, backup_meta and bootstrap_nodes; the other tables default to empty and the
// key to none. A member given as null fails, except the key.
[[nodiscard]] codec::CodecResult<BackupPayload> read_backup_payload(std::string_view text);

}  // namespace halvo::records
