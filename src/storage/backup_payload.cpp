// The payload of a backup: the profile's rows written straight from their statements into the
// payload text at export, and the tables replaced from that text at import. Which tables travel,
// with which columns, for which backup kind, is this file's own table; the sealing around the
// payload is in backup_file.cpp, the safety steps around an import in backup_restore.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "core/base64.h"
#include "core/try.h"
#include "core/uuid.h"
#include "storage/backup_internal.h"
#include "storage/duress.h"

namespace halvo::storage::detail {
namespace {

namespace fs = std::filesystem;
using records::BackupPayload;
using records::BackupTable;

// One bit per backup kind. An export carries a single bit as its kind, while a section holds the
// set of kinds it is filled for, and the two meet in a bitwise AND. Contacts has 2 | 4 = 6: an
// "identity" export gives 6 & 1 = 0 and writes an empty array, a "full" one gives 6 & 4 = 4 and
// writes the rows.
enum Fill : std::uint8_t { Identity = 1, Contacts = 2, Full = 4 };

// One table of the payload: how it is read for export and written back on import. The names
// and column lists are this program's own; nothing from a backup ever becomes SQL text.
struct Section {
  // Serves as the SQL table name and as the section's key in the payload text, so renaming it
  // changes the backup format as well as the queries.
  std::string_view table;
  std::string_view select_columns;  // may hold the literals that stand in for local state
  // Pairs with select_columns by position, not by name: cell i of an exported row is bound to
  // column i here. In message_attachments the 13th, 14th and 16th cells are the literals
  // 'unavailable', 0 and NULL, which land in status, bytes_transferred and local_rel_path.
  // Reordering one list without the other would put values in the wrong columns.
  std::string_view insert_columns;
  // Must equal the length of both lists. It sets how many cells an export writes per row and how
  // many placeholders the INSERT gets; a number too small would silently drop the last columns
  // from the export.
  int columns;
  BackupTable BackupPayload::*member;
  // Bits of Fill. Each set includes Full, which is why the kind "full" needs only its own bit and
  // not all three.
  std::uint8_t filled_for;
  // Rows of such a section are exported like the others, but an import in link mode drops them.
  // Since the tables are emptied first, outbox, contact_peer_routes and relay_reservations then
  // end up empty.
  bool restore_only;
};

constexpr std::uint8_t kEvery = Identity | Contacts | Full;

// In payload order; the import inserts in the order of kInsertOrder.
const Section kSections[] = {
    {"identities",
     "id, display_name_encrypted, public_id, public_key, encrypted_private_key, fingerprint, "
     "created_at, avatar_jpeg_encrypted, avatar_content_version, profile_extensions_encrypted, "
     "profile_extensions_content_version",
     "id, display_name_encrypted, public_id, public_key, encrypted_private_key, fingerprint, "
     "created_at, avatar_jpeg_encrypted, avatar_content_version, profile_extensions_encrypted, "
     "profile_extensions_content_version",
     11, &BackupPayload::identities, kEvery, false},
    {"contacts",
     "id, display_name_encrypted, peer_id, public_key, fingerprint, known_multiaddrs, "
     "trust_status, created_at, updated_at, last_seen_at, peer_avatar_jpeg_encrypted, "
     "peer_avatar_content_version, peer_avatar_sha256, peer_avatar_updated_at, "
     "peer_profile_extensions_encrypted, peer_profile_content_version, peer_profile_sha256, "
     "peer_profile_updated_at, attachment_denied_kinds",
     "id, display_name_encrypted, peer_id, public_key, fingerprint, known_multiaddrs, "
     "trust_status, created_at, updated_at, last_seen_at, peer_avatar_jpeg_encrypted, "
     "peer_avatar_content_version, peer_avatar_sha256, peer_avatar_updated_at, "
     "peer_profile_extensions_encrypted, peer_profile_content_version, peer_profile_sha256, "
     "peer_profile_updated_at, attachment_denied_kinds",
     19, &BackupPayload::contacts, Contacts | Full, false},
    {"chats",
     "id, chat_type, title_encrypted, group_id, encrypted_group_key, created_at, updated_at, "
     "last_opened_at, pinned_at",
     "id, chat_type, title_encrypted, group_id, encrypted_group_key, created_at, updated_at, "
     "last_opened_at, pinned_at",
     9, &BackupPayload::chats, Full, false},
    {"chat_members", "id, chat_id, contact_id, public_key, role, created_at",
     "id, chat_id, contact_id, public_key, role, created_at", 6, &BackupPayload::chat_members, Full,
     false},
    {"messages",
     "id, message_id, chat_id, sender_public_key, recipient_public_key, direction, "
     "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
     "created_at, sent_at, delivered_at, received_at, read_at, quoted_message_id, "
     "quoted_excerpt_encrypted, quoted_author_public_key, edited_at, deleted_at",
     "id, message_id, chat_id, sender_public_key, recipient_public_key, direction, "
     "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
     "created_at, sent_at, delivered_at, received_at, read_at, quoted_message_id, "
     "quoted_excerpt_encrypted, quoted_author_public_key, edited_at, deleted_at",
     21, &BackupPayload::messages, Full, false},
    {"message_attachments",
     "id, message_id, transfer_id, direction, file_name_encrypted, mime_type, media_kind, "
     "size_bytes, sha256_b64, file_key_b64_encrypted, chunk_size, chunk_count, 'unavailable', 0, "
     "total_bytes, NULL, created_at, updated_at",
     "id, message_id, transfer_id, direction, file_name_encrypted, mime_type, media_kind, "
     "size_bytes, sha256_b64, file_key_b64_encrypted, chunk_size, chunk_count, status, "
     "bytes_transferred, total_bytes, local_rel_path, created_at, updated_at",
     18, &BackupPayload::message_attachments, Full, false},
    {"outbox",
     "id, message_id, chat_id, recipient_public_key, envelope_json, status, retry_count, "
     "next_retry_at, created_at, updated_at",
     "id, message_id, chat_id, recipient_public_key, envelope_json, status, retry_count, "
     "next_retry_at, created_at, updated_at",
     10, &BackupPayload::outbox, Full, true},
    {"backup_meta", "id, last_backup_at, last_restore_at, backup_format_version",
     "id, last_backup_at, last_restore_at, backup_format_version", 4, &BackupPayload::backup_meta,
     kEvery, false},
    {"bootstrap_nodes",
     "id, peer_id, node_name, multiaddrs_json, trust_level, source, source_peer_id, "
     "descriptor_json, signature, created_at, updated_at, last_seen_at, expires_at, "
     "success_count, failure_count, blocked_at",
     "id, peer_id, node_name, multiaddrs_json, trust_level, source, source_peer_id, "
     "descriptor_json, signature, created_at, updated_at, last_seen_at, expires_at, "
     "success_count, failure_count, blocked_at",
     16, &BackupPayload::bootstrap_nodes, kEvery, false},
    {"contact_peer_routes",
     "id, contact_id, peer_id, multiaddr, source, success_count, failure_count, last_success_at, "
     "last_failure_at, last_error, blocked_until, created_at, updated_at",
     "id, contact_id, peer_id, multiaddr, source, success_count, failure_count, last_success_at, "
     "last_failure_at, last_error, blocked_until, created_at, updated_at",
     13, &BackupPayload::contact_peer_routes, Contacts | Full, true},
    {"access_bundle_imports",
     "id, imported_at, bundle_expires_at, network_id, issuer_fingerprint, local_comment, status, "
     "bridges_accepted, bridges_rejected, catalog_accepted, catalog_rejected, "
     "encrypted_payload_b64",
     "id, imported_at, bundle_expires_at, network_id, issuer_fingerprint, local_comment, status, "
     "bridges_accepted, bridges_rejected, catalog_accepted, catalog_rejected, "
     "encrypted_payload_b64",
     12, &BackupPayload::access_bundle_imports, kEvery, false},
    {"bootstrap_catalog_sources", "id, source_peer_id, received_at, accepted_count, rejected_count",
     "id, source_peer_id, received_at, accepted_count, rejected_count", 5,
     &BackupPayload::bootstrap_catalog_sources, Full, false},
    {"relay_reservations", "id, relay_peer_id, reserved_at, expires_at, status, last_error",
     "id, relay_peer_id, reserved_at, expires_at, status, last_error", 6,
     &BackupPayload::relay_reservations, Full, true},
    {"call_log",
     "call_id, chat_id, peer_public_key, direction, started_at, answered_at, ended_at, "
     "end_reason, duration_seconds",
     "call_id, chat_id, peer_public_key, direction, started_at, answered_at, ended_at, "
     "end_reason, duration_seconds",
     9, &BackupPayload::call_log, Full, false},
};

// Linear search over the small table above. The returned reference points into static data, so
// callers may keep it. A name that is not found ends the process, so a table added to the list in
// section_of needs its entry in kSections too.
const Section& section(std::string_view table) {
  for (const auto& s : kSections) {
    if (s.table == table) {
      return s;
    }
  }
  std::abort();  // a name from this file's own lists
}

// Emptied in this order before the insert (children before parents).
constexpr std::string_view kClearOrder[] = {
    "call_log",
    "relay_reservations",
    "bootstrap_catalog_sources",
    "access_bundle_imports",
    "contact_peer_routes",
    "delivery_receipts",
    "outbox",
    "attachment_chunks",
    "message_attachments",
    "messages",
    "chat_members",
    "chats",
    "contacts",
    "identities",
    "backup_meta",
    "bootstrap_nodes",
    "app_meta",
    "local_device",
    "account_devices",
    "chat_device_affinity",
    "outbox_device_attempts",
    "sync_journal",
    // Not carried: which other devices' journal events were applied belongs to the replaced
    // history; kept, it would count events whose messages the import removed as applied.
    "sync_applied_events",
};

// Settings that belong to this installation and never travel in a backup.
constexpr std::string_view kLocalOnlyMeta[] = {"proxy_enabled", "installation_id",
                                               "proxy_active_id", kStagedKeyMarker};

// A missing file is not an error: the export then writes null for the key. A file that exists but
// cannot be read does fail the export, so a backup does not silently lose its node key.
core::Result<std::optional<std::string>> read_identity_key_b64(const fs::path& dir) {
  const fs::path file = dir / kIdentityKeyFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    return std::optional<std::string>();
  }
  HALVO_TRY_ASSIGN(auto bytes, read_backup_file_bytes(file));
  return std::optional<std::string>(core::base64_encode(bytes));
}

// Writes one section's rows from its statement as a JSON array of rows, a cell per column
// (NULL as null, or as the empty text when `nulls_as_empty`).
core::Result<void> write_rows(Storage& storage, std::string_view sql, int columns,
                              bool nulls_as_empty, codec::JsonWriter& w) {
  // The SQL text is built by the callers from this file's own names. On a failure part-way the
  // writer is left inside an open array; write_payload_text then returns the error and its
  // unfinished text is discarded.
  HALVO_TRY_ASSIGN(auto statement, storage.prepare(sql));
  // Checked before the array is opened. The statement may have more columns than are asked for,
  // but not fewer: 5 asked of a 4-column statement fails with "invalid column index 4".
  if (columns > statement.column_count()) {
    return core::fail(
        core::AppError::internal(fmt::format("invalid column index {}", columns - 1)));
  }
  w.begin_array();
  while (true) {
    HALVO_TRY_ASSIGN(bool row, statement.step());
    if (!row) {
      break;
    }
    w.begin_array();
    for (int i = 0; i < columns; ++i) {
      // Cells leave as text whatever their type in the database, so an integer 0 travels as the
      // string "0", and only a missing value can become null.
      HALVO_TRY_ASSIGN(auto cell, statement.cell_to_text(i));
      if (cell) {
        w.write_string(*cell);
      } else if (nulls_as_empty) {
        w.write_string("");
      } else {
        w.write_null();
      }
    }
    w.end_array();
  }
  w.end_array();
  return {};
}

// Inserts the payload's rows as the reader hands them over, one prepared statement per table.
// Old backups may lack the two identity version columns (NOT NULL, default 0); every other row
// is brought to its table's column count, missing cells NULL, extra ones dropped. A delivery
// receipt must have exactly its five texts.
class RowInserter {
 public:
  // The storage is kept by pointer and not owned, so it must outlive the inserter and the
  // statements prepared on it.
  RowInserter(Storage& storage, bool link_mode) : storage_(&storage), link_mode_(link_mode) {}

  // False, with the error kept, when the row could not be inserted.
  bool insert(records::BackupMember member, records::BackupRow& row) {
    // The payload visitor's callback can answer only with a bool, so the reason for a failure is
    // stored here and picked up by replace_tables once the read has ended.
    auto done = insert_row(member, row);
    if (!done) {
      error_ = done.error();
      return false;
    }
    return true;
  }
  [[nodiscard]] const std::optional<core::AppError>& error() const noexcept { return error_; }

 private:
  core::Result<void> insert_row(records::BackupMember member, records::BackupRow& row) {
    using records::BackupMember;
    // The member's numeric value is also its slot in statements_, which gives each table a
    // prepared statement of its own for the whole read.
    const auto index = static_cast<std::size_t>(member);
    if (member == BackupMember::AppMeta) {
      HALVO_TRY_ASSIGN(auto* statement,
                       statement_ptr(index,
                                     "INSERT INTO app_meta(key, value, updated_at) "
                                     "VALUES (?1, ?2, ?3)"));
      return bind_and_run(*statement, row, 3);
    }
    if (member == BackupMember::DeliveryReceipts) {
      // Checked here because bind_and_run would otherwise hide a wrong length, filling missing
      // cells with NULL and ignoring extra ones.
      if (row.size() != 5) {
        return core::fail(core::AppError::internal(fmt::format(
            "Wrong number of parameters passed to query. Got {}, needed 5", row.size())));
      }
      HALVO_TRY_ASSIGN(auto* statement,
                       statement_ptr(index,
                                     "INSERT INTO delivery_receipts (id, message_id, "
                                     "from_public_key, receipt_type, created_at) VALUES "
                                     "(?,?,?,?,?)"));
      return bind_and_run(*statement, row, 5);
    }
    const Section& s = section_of(member);
    // Success is returned so that the read goes on to the next row; an error here would abort the
    // whole import.
    if (s.restore_only && link_mode_) {
      return {};
    }
    if (member == BackupMember::Identities) {
      // Cells 8 and 10 are avatar_content_version and profile_extensions_content_version. The
      // INSERT names every column, so the schema's default would not apply and a bound NULL would
      // break NOT NULL; hence the explicit "0". A row of 7 cells grows to 11, with 7 and 9 left
      // NULL and 8 and 10 set to "0".
      row.resize(11);
      for (std::size_t i : {std::size_t{8}, std::size_t{10}}) {
        if (!row[i]) {
          row[i] = "0";
        }
      }
    }
    // Rows of one member give the same text each time, so the statement prepared for the first row
    // fits the later ones. For chat_members, with 6 columns, the list ends up as (?,?,?,?,?,?).
    std::string sql = fmt::format("INSERT INTO {} ({}) VALUES (", s.table, s.insert_columns);
    for (int i = 0; i < s.columns; ++i) {
      sql += i == 0 ? "?" : ",?";
    }
    sql += ")";
    HALVO_TRY_ASSIGN(auto* statement, statement_ptr(index, sql));
    return bind_and_run(*statement, row, s.columns);
  }

  static const Section& section_of(records::BackupMember member) {
    // Indexed by the numeric value of BackupMember, so the order must follow that enum. The two
    // blanks stand at the places of app_meta and delivery_receipts in the payload order;
    // insert_row handles both before it gets here, and looking up a blank would abort.
    static constexpr std::string_view kTables[] = {
        "",
        "identities",
        "contacts",
        "chats",
        "chat_members",
        "messages",
        "message_attachments",
        "outbox",
        "",
        "backup_meta",
        "bootstrap_nodes",
        "contact_peer_routes",
        "access_bundle_imports",
        "bootstrap_catalog_sources",
        "relay_reservations",
        "call_log",
    };
    return section(kTables[static_cast<std::size_t>(member)]);
  }

  // Prepares on the first use of a slot and afterwards ignores `sql`, so a slot must not be used
  // with two different texts. The pointer leads into statements_ and stays valid as long as the
  // inserter does.
  core::Result<Statement*> statement_ptr(std::size_t index, std::string_view sql) {
    if (!statements_[index].valid()) {
      HALVO_TRY_ASSIGN(statements_[index], storage_->prepare(sql));
    }
    return &statements_[index];
  }
  core::Result<void> bind_and_run(Statement& statement, const records::BackupRow& row,
                                  int columns) {
    // Binds exactly `columns` values: cells past that count are not looked at, and missing ones
    // are bound as NULL. A 4-cell row for a 6-column table gets two NULLs at its end.
    params_.clear();
    for (int i = 0; i < columns; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (at < row.size()) {
        params_.emplace_back(row[at]);
      } else {
        params_.emplace_back(nullptr);
      }
    }
    HALVO_TRY(statement.bind_all(params_));
    HALVO_TRY(statement.run());
    // Readies the cached statement for the next row of the same table. A failed bind or run skips
    // this, and insert then tells the reader that the row failed.
    statement.reset();
    return {};
  }

  Storage* storage_;
  bool link_mode_;
  // One slot per BackupMember value, filled on first use. The index is not range-checked, so the
  // array must grow along with the enum.
  std::array<Statement, 17> statements_;
  // Scratch list, cleared for each row and kept as a member so that its storage is reused over a
  // long payload.
  std::vector<SqlParam> params_;
  std::optional<core::AppError> error_;
};

}  // namespace

// Gives one bit, not a union: "full" is 4. A caller must refuse 0 before exporting, because
// write_payload_text with 0 would leave the sections empty yet still write app_meta and the node
// key.
std::uint8_t payload_kind_bits(std::string_view kind) {
  if (kind == "full") {
    return Full;
  }
  if (kind == "identity_contacts") {
    return Contacts;
  }
  if (kind == "identity") {
    return Identity;
  }
  return 0;
}

// Opens no transaction of its own. The tables are read by separate statements one after another,
// so they are sure to show the same state only if the caller keeps writers out or holds a read
// transaction.
core::Result<std::string> write_payload_text(Storage& storage, const fs::path& profile_dir,
                                             std::uint8_t kind) {
  std::string out;
  codec::JsonWriter w(out, codec::JsonStyle::Compact);
  w.begin_object();
  w.key("app_meta");
  {
    // app_meta does not go through write_rows because rows have to be dropped by their key. It is
    // written for each kind of backup, and a NULL cell becomes the empty text.
    HALVO_TRY_ASSIGN(auto statement,
                     storage.prepare("SELECT key, value, updated_at FROM app_meta"));
    w.begin_array();
    while (true) {
      HALVO_TRY_ASSIGN(bool row, statement.step());
      if (!row) {
        break;
      }
      std::array<std::string, 3> entry;
      for (int i = 0; i < 3; ++i) {
        HALVO_TRY_ASSIGN(auto cell, statement.cell_to_text(i));
        entry[static_cast<std::size_t>(i)] = cell.value_or("");
      }
      // Tested before the row's array is opened, so a skipped setting leaves no trace in the text.
      // The staged-key marker is among them: it describes a file in this profile's folder and
      // would mean nothing in another one.
      if (std::find(std::begin(kLocalOnlyMeta), std::end(kLocalOnlyMeta), entry[0]) !=
          std::end(kLocalOnlyMeta)) {
        continue;
      }
      w.begin_array();
      for (const auto& text : entry) {
        w.write_string(text);
      }
      w.end_array();
    }
    w.end_array();
  }
  for (const auto& sec : kSections) {
    w.key(sec.table);
    // A section left out still gets its key with an empty array, so the payload has the same
    // members for each kind.
    if ((sec.filled_for & kind) == 0) {
      w.begin_array();
      w.end_array();
    } else {
      HALVO_TRY(write_rows(storage, fmt::format("SELECT {} FROM {}", sec.select_columns, sec.table),
                           sec.columns, false, w));
    }
    // Receipts have their fixed place right after outbox in the payload but no entry in kSections:
    // their NULLs are written as empty text, since the import wants five texts per row. They
    // travel only in a full backup.
    if (sec.table == "outbox") {
      w.key("delivery_receipts");
      if ((kind & Full) == 0) {
        w.begin_array();
        w.end_array();
      } else {
        HALVO_TRY(write_rows(storage,
                             "SELECT id, message_id, from_public_key, receipt_type, created_at "
                             "FROM delivery_receipts",
                             5, true, w));
      }
    }
  }
  // Written whatever the kind. Whether the key is used is decided at import, where link mode
  // ignores it.
  HALVO_TRY_ASSIGN(auto key, read_identity_key_b64(profile_dir));
  w.key("libp2p_identity_key_b64");
  if (key) {
    w.write_string(*key);
  } else {
    w.write_null();
  }
  w.end_object();
  return out;
}

// Must run inside the caller's transaction. The tables are emptied first and any later step may
// return early, so only the caller's rollback brings the old rows back.
core::Result<void> replace_tables(Storage& storage, std::string_view payload_text, bool link_mode,
                                  const std::optional<std::string>& installation_id,
                                  const std::optional<std::string>& staged_key_digest) {
  // The list is longer than the payload: attachment_chunks, local_device, sync_journal and others
  // are not refilled, so an import leaves them empty.
  for (auto table : kClearOrder) {
    HALVO_TRY(storage.execute(fmt::format("DELETE FROM {}", table), {}));
  }
  RowInserter inserter(storage, link_mode);
  // The reader hands the node key out again on this pass, but it is not used here: the caller has
  // already taken and staged it from its first read.
  std::optional<std::string> key;
  auto read = records::visit_backup_payload(
      payload_text,
      [&](records::BackupMember member, records::BackupRow& row) {
        return inserter.insert(member, row);
      },
      key);
  // Looked at before the read's own result, so that a failed insert is reported as the database
  // error it was and not as a damaged backup.
  if (inserter.error()) {
    return core::fail(*inserter.error());
  }
  if (!read) {
    return core::fail(integrity());  // checked before; a second read cannot differ
  }
  // A backup carries no display time: it is derived as the schema step that added it derives
  // it, so the chats keep their order (without it they would be ordered by message id).
  HALVO_TRY(storage.execute_batch(
      "UPDATE messages SET display_at = CASE WHEN direction = 'inbound' "
      "THEN COALESCE(received_at, created_at) ELSE created_at END WHERE display_at IS NULL"));
  // Runs after the insert because the payload's app_meta rows may include an installation_id. An
  // ordinary import then puts this installation's earlier value back, or leaves none if there was
  // none.
  HALVO_TRY(storage.execute("DELETE FROM app_meta WHERE key = ?1", {"installation_id"}));
  if (!link_mode) {
    if (installation_id) {
      HALVO_TRY(storage.set_app_meta("installation_id", *installation_id));
    }
  } else {
    // A linked device must not share an id with the device the backup came from, nor keep its old
    // one, so `installation_id` is ignored here. The pending flag is stored in the same
    // transaction, so it becomes visible only together with the imported rows.
    HALVO_TRY(storage.set_app_meta("installation_id", core::new_uuid_v4()));
    HALVO_TRY(write_random_duress_record(storage));
    HALVO_TRY(storage.set_app_meta("link_import_pending_salt_rotation", "1"));
  }
  // Has to come after the clearing and the insert, since app_meta is emptied above and an earlier
  // marker would be lost. Committed with the rows, it lets finish_interrupted_backup_import
  // compare a leftover staged file's digest and either install or delete it. The caller passes no
  // digest when it staged no key.
  if (staged_key_digest) {
    HALVO_TRY(storage.set_app_meta(kStagedKeyMarker, *staged_key_digest));
  }
  return {};
}

}  // namespace halvo::storage::detail
