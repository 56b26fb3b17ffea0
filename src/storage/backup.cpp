/*
 * Exports a profile as one password-encrypted archive and replaces a profile's data from such an
 * archive. Export writes the rows of every carried table into one JSON text, encrypts it, puts it
 * beside readable metadata and renames the finished archive into place. Import decrypts and checks
 * the whole payload first, copies the current data aside, stages the node key, swaps the rows in
 * one transaction and renames the key last. A marker row in app_meta ties the staged key to the
 * committed rows, and finish_interrupted_backup_import uses it at the next open to complete or
 * drop what an interruption left. Both directions share the table list in kSections.
 */
#include "storage/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/base64.h"
#include "core/hex.h"
#include "core/time.h"
#include "core/try.h"
#include "core/uuid.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "storage/duress.h"
#include "storage/migrations.h"
#include "storage/row_decoders.h"
#include "storage/settings.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;
using records::BackupPayload;
using records::BackupTable;

constexpr std::string_view kDatabaseFile = "halvo.sqlite3";
constexpr std::string_view kIdentityKeyFile = "libp2p_identity.key";
// Added to the key file's own name, so the staged key lies in the profile folder and installing it
// is a rename within one folder.
constexpr std::string_view kStagedKeySuffix = ".import-staged";
// Written in the import's transaction: the digest of the staged node key that belongs to the
// imported identity, so that a key still staged at the next open is known to be due.
constexpr std::string_view kStagedKeyMarker = "backup_import_staged_key_sha256";

// One error kind for a damaged archive, a malformed payload, an unknown backup kind, an oversized
// file and a missing overwrite confirmation; callers cannot tell these apart by it.
core::AppError integrity() {
  return core::AppError(core::AppErrorKind::BackupIntegrityFailed);
}

// Reads errno at the moment of the call, so it must run before any clean-up that could change
// errno. That is why the rename failures below build the error first and remove files afterwards.
core::AppError errno_error(const std::string& what) {
  return core::AppError::internal(fmt::format("{}: {}", what, std::strerror(errno)));
}

// One bit per backup kind, so that a section can name several kinds in one mask. A backup being
// written has exactly one of them; 0 is left free to mean an unknown kind.
enum Fill : std::uint8_t { Identity = 1, Contacts = 2, Full = 4 };

// One table of the payload: how it is read for export and written back on import. The names
// and column lists are this program's own; nothing from a backup ever becomes SQL text.
struct Section {
  std::string_view table;
  // Cells are matched with insert_columns by position alone, so both lists need the same length
  // and order. For message_attachments the literals 'unavailable', 0 and NULL stand in the places
  // of status, bytes_transferred and local_rel_path, so a restored attachment names no local file.
  std::string_view select_columns;  // may hold the literals that stand in for local state
  std::string_view insert_columns;
  // The length of both column lists. It decides how many cells an exported row has and how many
  // placeholders the insert gets, so it has to change together with the lists.
  int columns;
  BackupTable BackupPayload::*member;
  // Mask of Fill bits. With the kind identity_contacts (2), contacts has the mask 6 and is filled,
  // while chats has the mask 4 and is written as an empty array.
  std::uint8_t filled_for;
  // Export writes these rows like any others; an import in link mode passes over them, an ordinary
  // import inserts them.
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

// Looks the table up by its exact name. An unknown name ends the program, because it can only come
// from a mismatch between the lists here and never from the contents of a backup.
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

// Only the three exact texts are known. Anything else gives 0, which collect_backup_payload
// refuses before it reads a row.
std::uint8_t kind_bit(std::string_view kind) {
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

// An empty callback is allowed and skips the report. The "collect" stage is reported with a total
// of 0, since the size of the payload text is known only once it has been written.
void report(const BackupProgress& progress, std::string_view stage, std::uint64_t done,
            std::uint64_t total) {
  if (progress) {
    progress(stage, done, total);
  }
}

// Whole seconds, so a name built from it can repeat within one second; the code that makes the
// safety copies therefore replaces a file that already has the name.
std::string unix_seconds_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Owns one descriptor and closes it on every early return. A negative value means there is none,
// so the result of a failed open can be wrapped at once and tested through get(). Copying is
// forbidden, as two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes `bytes` to a new owner-only file (refusing to reuse an existing name), flushed to disk.
core::Result<void> write_new_private_file(const fs::path& file, core::ByteView bytes,
                                          const BackupProgress* progress) {
  // O_EXCL turns an existing name into an error, a symbolic link included. Callers therefore
  // either remove a leftover of the same name first or put a new UUID into the name.
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    return core::fail(errno_error("cannot create " + file.string()));
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    // Progress is reported once per block, while the inner loop gathers short writes. If a block
    // of 100 bytes gets only 60 written, in_block becomes 60 and the next call asks for the
    // remaining 40 from there. With empty input neither loop runs and an empty file results.
    const std::size_t block = std::min(kBackupWriteBlockBytes, bytes.size() - written);
    std::size_t in_block = 0;
    while (in_block < block) {
      const ssize_t n = ::write(fd.get(), bytes.data() + written + in_block, block - in_block);
      // A signal arrived before anything was written, so the same range is simply asked for again.
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return core::fail(errno_error("cannot write " + file.string()));
      }
      if (n == 0) {
        return core::fail(core::AppError::internal("failed to write whole buffer"));
      }
      in_block += static_cast<std::size_t>(n);
    }
    written += block;
    if (progress != nullptr) {
      report(*progress, "write", written, bytes.size());
    }
  }
  // The contents must be on disk before a caller renames the file; otherwise a crash could leave
  // the final name pointing at data that was never stored.
  if (::fsync(fd.get()) != 0) {
    return core::fail(errno_error("cannot flush " + file.string()));
  }
  // close can still report a failed write, so its result is checked here and not left to the
  // destructor. release() leaves -1 in the guard, which keeps it from closing the number a second
  // time.
  if (::close(fd.release()) != 0) {
    return core::fail(errno_error("cannot close " + file.string()));
  }
  return {};
}

// Makes the folder entry of a rename durable.
void sync_folder(const fs::path& dir) {
  // Best effort: the rename has already taken effect when this is called, so a folder that cannot
  // be opened or flushed is not reported as a failure.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// A missing key file gives none, not an error; the payload then holds null and an import of it
// leaves the key file on disk alone. A file that is found but cannot be read fails the whole
// export.
core::Result<std::optional<std::string>> read_identity_key_b64(const fs::path& dir) {
  const fs::path file = dir / kIdentityKeyFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    return std::optional<std::string>();
  }
  HALVO_TRY_ASSIGN(auto bytes, read_backup_file_bytes(file));
  return std::optional<std::string>(core::base64_encode(bytes));
}

// Copies the open database into `file` with SQLite's backup API: a consistent snapshot that
// includes the pages still in the write-ahead log. The copy is created owner-only.
core::Result<void> copy_database(sqlite3* source, const fs::path& file) {
  {
    // The file is created here and not by SQLite, so that it has mode 0600 from the start; fchmod
    // also narrows a file that already existed, whose mode open leaves alone. The scope closes
    // this descriptor before SQLite opens the file, because closing any descriptor of a file drops
    // the POSIX locks the process holds on it.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0600) != 0) {
      return core::fail(errno_error("cannot create " + file.string()));
    }
  }
  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &dest, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still hand back a connection, which knows the more exact message and has
    // to be closed. The text is copied first because it belongs to the connection; sqlite3_close
    // accepts null.
    std::string text = dest != nullptr ? sqlite3_errmsg(dest) : sqlite3_errstr(rc);
    sqlite3_close(dest);
    return core::fail(core::AppError::internal(std::move(text)));
  }
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
  if (backup == nullptr) {
    std::string text = sqlite3_errmsg(dest);
    sqlite3_close(dest);
    return core::fail(core::AppError::internal(std::move(text)));
  }
  // -1 copies all pages in one step, and success is SQLITE_DONE, not SQLITE_OK. There is no retry
  // for a busy database: the import then stops before it has changed anything.
  rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  std::string text = rc == SQLITE_DONE ? std::string() : std::string(sqlite3_errstr(rc));
  sqlite3_close(dest);
  if (rc != SQLITE_DONE) {
    return core::fail(core::AppError::internal(std::move(text)));
  }
  return {};
}

// Puts the safety copy back into the live database through the open connection. Waits for
// other connections' locks for up to the usual busy time.
core::Result<void> restore_database(sqlite3* live, const fs::path& copy) {
  sqlite3* source = nullptr;
  int rc = sqlite3_open_v2(copy.c_str(), &source, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(source);
    return core::fail(core::AppError::internal(sqlite3_errstr(rc)));
  }
  // The live connection is the destination here, so its whole main database is overwritten. SQLite
  // refuses this while the destination has a transaction open, so the import's transaction must be
  // over before this is called.
  sqlite3_backup* backup = sqlite3_backup_init(live, "main", source, "main");
  if (backup == nullptr) {
    std::string text = sqlite3_errmsg(live);
    sqlite3_close(source);
    return core::fail(core::AppError::internal(std::move(text)));
  }
  // Up to 100 tries with 50 ms between them, about 5 seconds of sleeping in all. BUSY and LOCKED
  // leave the backup object usable, so the next step can go on; any other result ends the loop. If
  // the last try is still refused, rc keeps that code and is returned as the error below.
  for (int attempt = 0; attempt < 100; ++attempt) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  sqlite3_backup_finish(backup);
  sqlite3_close(source);
  if (rc != SQLITE_DONE) {
    return core::fail(core::AppError::internal(sqlite3_errstr(rc)));
  }
  return {};
}

// Writes one section's rows from its statement as a JSON array of rows, a cell per column
// (NULL as null, or as the empty text when `nulls_as_empty`).
core::Result<void> write_rows(Storage& storage, std::string_view sql, int columns,
                              bool nulls_as_empty, codec::JsonWriter& w) {
  HALVO_TRY_ASSIGN(auto statement, storage.prepare(sql));
  // Catches a column count that is larger than what the SELECT yields, before any output for the
  // table. With 11 expected and 10 selected the message names column 10, the last index that would
  // have been read.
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
      // Every cell travels as text, whatever its type in the database. NULL needs a form of its
      // own to stay distinct from an empty text; only the delivery receipts give up that
      // difference.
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

// The compact payload text of a backup of `kind`: its members in the payload's order, the
// sections the kind leaves out as empty arrays.
core::Result<std::string> write_payload_text(Storage& storage, const fs::path& profile_dir,
                                             std::uint8_t kind) {
  std::string out;
  codec::JsonWriter w(out, codec::JsonStyle::Compact);
  w.begin_object();
  w.key("app_meta");
  {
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
      // Tested before the row's array is opened, so a skipped entry leaves no trace in the output.
      // Without it a backup would carry this installation's id and proxy choice along, and a
      // marker for a staged key that the receiving profile does not have.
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
    if ((sec.filled_for & kind) == 0) {
      w.begin_array();
      w.end_array();
    } else {
      HALVO_TRY(write_rows(storage, fmt::format("SELECT {} FROM {}", sec.select_columns, sec.table),
                           sec.columns, false, w));
    }
    // The receipts have no section of their own, because their NULLs become empty texts and their
    // rows are checked strictly on import. Their place in the payload is directly after outbox,
    // whatever the kind.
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

core::Result<void> check_metadata(const records::BackupMetadata& m) {
  // Both ranges include their ends: older backups down to the minimum schema pass, anything newer
  // than this program is refused. This runs before the password is used, so a version problem is
  // not reported as a wrong password.
  if (m.backup_format_version < 1 || m.backup_format_version > kBackupFormatVersionNumber ||
      m.database_schema_version < kMinBackupSchemaVersion ||
      m.database_schema_version > kCurrentSchemaVersion) {
    return core::fail(core::AppErrorKind::IncompatibleBackupVersion);
  }
  if (m.crypto_suite_version != kCryptoSuiteVersion) {
    return core::fail(core::AppErrorKind::InvalidCryptoSuite);
  }
  // The key is always derived with this program's fixed Argon2id cost and a 16-byte salt. A
  // header that asks for another derivation cannot be honoured (and must not make the program
  // spend what it asks for): refused before any key is derived.
  if (m.kdf != kBackupKdf) {
    return core::fail(core::AppErrorKind::IncompatibleBackupVersion);
  }
  const auto& params = m.kdf_params;
  if (params.kind() != codec::Value::Kind::Map) {
    return core::fail(core::AppErrorKind::IncompatibleBackupVersion);
  }
  // An empty map passes. Otherwise each entry must be salt_bytes with the unsigned value 16: a
  // value of 32 is refused, and so is any further key, even beside a correct salt_bytes.
  for (const auto& entry : params.as_map()) {
    const bool salt_16 = entry.key.kind() == codec::Value::Kind::Text &&
                         entry.key.as_text() == "salt_bytes" &&
                         entry.value.kind() == codec::Value::Kind::Unsigned &&
                         entry.value.as_unsigned() == crypto::kKdfSaltSize;
    if (!salt_16) {
      return core::fail(core::AppErrorKind::IncompatibleBackupVersion);
    }
  }
  return {};
}

// Inserts the payload's rows as the reader hands them over, one prepared statement per table.
// Old backups may lack the two identity version columns (NOT NULL, default 0); every other row
// is brought to its table's column count, missing cells NULL, extra ones dropped. A delivery
// receipt must have exactly its five texts.
class RowInserter {
 public:
  RowInserter(Storage& storage, bool link_mode) : storage_(&storage), link_mode_(link_mode) {}

  // False, with the error kept, when the row could not be inserted.
  bool insert(records::BackupMember member, records::BackupRow& row) {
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
    const auto index = static_cast<std::size_t>(member);
    if (member == BackupMember::AppMeta) {
      HALVO_TRY_ASSIGN(auto* statement,
                       statement_ptr(index,
                                     "INSERT INTO app_meta(key, value, updated_at) "
                                     "VALUES (?1, ?2, ?3)"));
      return bind_and_run(*statement, row, 3);
    }
    if (member == BackupMember::DeliveryReceipts) {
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
    // Link mode leaves out outbox, contact_peer_routes and relay_reservations. Skipping counts as
    // success, so the read goes on, and these tables stay empty because replace_tables has cleared
    // them. Delivery receipts were handled above and are inserted in both modes.
    if (s.restore_only && link_mode_) {
      return {};
    }
    if (member == BackupMember::Identities) {
      // Positions 8 and 10 are avatar_content_version and profile_extensions_content_version. A
      // row of 8 cells is stretched to 11, then cells 8 and 10 become "0" while 9 stays NULL; a
      // NULL written explicitly in 8 or 10 is replaced too. These numbers must follow any change
      // to the column list of identities.
      row.resize(11);
      for (std::size_t i : {std::size_t{8}, std::size_t{10}}) {
        if (!row[i]) {
          row[i] = "0";
        }
      }
    }
    std::string sql = fmt::format("INSERT INTO {} ({}) VALUES (", s.table, s.insert_columns);
    // Only the number of placeholders varies: 4 columns give "?,?,?,?". The cells themselves are
    // bound and never become part of the text.
    for (int i = 0; i < s.columns; ++i) {
      sql += i == 0 ? "?" : ",?";
    }
    sql += ")";
    HALVO_TRY_ASSIGN(auto* statement, statement_ptr(index, sql));
    return bind_and_run(*statement, row, s.columns);
  }

  // The enum value is the index, so this list must keep the order of BackupMember. The empty names
  // hold the places of members that insert_row deals with before it comes here; looking one up
  // would abort in section().
  static const Section& section_of(records::BackupMember member) {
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

  // Prepares on the first row of a table and afterwards returns the kept statement without looking
  // at `sql`. That works because a member yields the same text each time. The pointer stays valid
  // for the life of the inserter, since the array never moves its elements.
  core::Result<Statement*> statement_ptr(std::size_t index, std::string_view sql) {
    if (!statements_[index].valid()) {
      HALVO_TRY_ASSIGN(statements_[index], storage_->prepare(sql));
    }
    return &statements_[index];
  }
  // Binds exactly `columns` values. With 9 columns, a row of 7 cells gets two NULLs at the end and
  // a row of 12 loses its last three. The list is cleared but kept between rows to reuse its
  // memory.
  core::Result<void> bind_and_run(Statement& statement, const records::BackupRow& row,
                                  int columns) {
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
    // Makes the kept statement ready for the next row. A failed row does not get here, and needs
    // no reset for a next one, as the import is then rolled back.
    statement.reset();
    return {};
  }

  Storage* storage_;
  bool link_mode_;
  std::array<Statement, 17> statements_;
  std::vector<SqlParam> params_;
  std::optional<core::AppError> error_;
};

// Everything between BEGIN and COMMIT of an import: the tables emptied, the payload's rows
// inserted in document order, then this installation's own settings.
core::Result<void> replace_tables(Storage& storage, std::string_view payload_text, bool link_mode,
                                  const std::optional<std::string>& installation_id,
                                  const std::optional<std::string>& staged_key_digest) {
  // This also empties tables that no backup carries, such as attachment_chunks, local_device and
  // sync_journal, so their rows do not outlive the history they were recorded against.
  for (auto table : kClearOrder) {
    HALVO_TRY(storage.execute(fmt::format("DELETE FROM {}", table), {}));
  }
  RowInserter inserter(storage, link_mode);
  // Needed by the reader but not used here: replace_profile_data took the key from its first read
  // and has staged it if it is to be installed.
  std::optional<std::string> key;
  auto read = records::visit_backup_payload(
      payload_text,
      [&](records::BackupMember member, records::BackupRow& row) {
        return inserter.insert(member, row);
      },
      key);
  // The inserter's error comes first. A read that stopped because the database refused a row would
  // otherwise be reported as a damaged backup and hide the real cause.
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
  // Removes an id that came in with the payload, should there be one. An ordinary import then puts
  // back the id this profile had before; if it had none, none is left.
  HALVO_TRY(storage.execute("DELETE FROM app_meta WHERE key = ?1", {"installation_id"}));
  if (!link_mode) {
    if (installation_id) {
      HALVO_TRY(storage.set_app_meta("installation_id", *installation_id));
    }
  } else {
    // Link mode does not keep the previous id but makes a new one, replaces the duress record by a
    // random one and leaves a flag that a salt rotation is still due. All three are in the
    // import's transaction, so they appear only together with the imported rows.
    HALVO_TRY(storage.set_app_meta("installation_id", core::new_uuid_v4()));
    HALVO_TRY(write_random_duress_record(storage));
    HALVO_TRY(storage.set_app_meta("link_import_pending_salt_rotation", "1"));
  }
  // Committed together with the rows, so a marker found at the next open means that the identity
  // in the database is the imported one. Without a node key to install, as in link mode, none is
  // written.
  if (staged_key_digest) {
    HALVO_TRY(storage.set_app_meta(kStagedKeyMarker, *staged_key_digest));
  }
  return {};
}

}  // namespace

core::Result<SealedBackup> encrypt_with_backup_password(std::string_view password,
                                                        core::ByteView plaintext) {
  // A new salt for each call gives each backup its own key, even under the same password. It is
  // returned beside the nonce and ciphertext because decryption must derive the key from the same
  // salt.
  const auto salt = crypto::random_salt16();
  const core::ByteView password_bytes(reinterpret_cast<const std::uint8_t*>(password.data()),
                                      password.size());
  HALVO_TRY_ASSIGN(auto key, crypto::derive_storage_key(password_bytes, salt));
  HALVO_TRY_ASSIGN(auto parts, crypto::encrypt_field_parts(key.view(), plaintext));
  return SealedBackup{core::base64_encode(salt), std::move(parts.nonce),
                      std::move(parts.ciphertext)};
}

// A malformed salt, a failed derivation and a failed decryption all give WrongBackupPassword, so a
// damaged ciphertext cannot be told from a mistyped password.
core::Result<core::Bytes> decrypt_with_backup_password(std::string_view password,
                                                       std::string_view salt,
                                                       std::string_view nonce,
                                                       std::string_view ciphertext) {
  auto salt_bytes = crypto::decode_base64_std(salt);
  if (!salt_bytes || salt_bytes->size() != crypto::kKdfSaltSize) {
    return core::fail(core::AppErrorKind::WrongBackupPassword);
  }
  const core::ByteView password_bytes(reinterpret_cast<const std::uint8_t*>(password.data()),
                                      password.size());
  auto key = crypto::derive_storage_key(password_bytes, *salt_bytes);
  if (!key) {
    return core::fail(core::AppErrorKind::WrongBackupPassword);
  }
  auto plain = crypto::decrypt_field_parts(key->view(), nonce, ciphertext);
  if (!plain) {
    return core::fail(core::AppErrorKind::WrongBackupPassword);
  }
  return std::move(*plain);
}

core::Result<core::Bytes> collect_backup_payload(Storage& storage, const fs::path& profile_dir,
                                                 std::string_view backup_password,
                                                 const BackupOwner& owner,
                                                 std::string_view backup_kind,
                                                 const BackupProgress& progress) {
  report(progress, "collect", 0, 0);
  const std::uint8_t kind = kind_bit(backup_kind);
  if (kind == 0) {
    return core::fail(integrity());
  }
  // The rows go straight from each statement into the payload text, so only the text is held.
  HALVO_TRY_ASSIGN(std::string plain, write_payload_text(storage, profile_dir, kind));
  report(progress, "encrypt", 0, plain.size());
  auto sealed = encrypt_with_backup_password(
      backup_password,
      core::ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  // Overwritten before the result is looked at, so a failed encryption takes this path as well.
  std::fill(plain.begin(), plain.end(), '\0');
  plain.clear();
  plain.shrink_to_fit();
  if (!sealed) {
    return core::fail(sealed.error());
  }

  // The metadata goes beside the ciphertext, not into it. That lets read_backup_file return it
  // without a password, and lets an import check the versions and the key derivation before it
  // derives a key.
  records::BackupDocument doc;
  doc.metadata.backup_format_version = kBackupFormatVersionNumber;
  doc.metadata.app_version = std::string(kAppVersion);
  doc.metadata.created_at = core::format_rfc3339(std::chrono::system_clock::now());
  doc.metadata.database_schema_version = kCurrentSchemaVersion;
  doc.metadata.crypto_suite_version = std::string(kCryptoSuiteVersion);
  doc.metadata.profile_public_id = owner.public_id;
  doc.metadata.backup_kind = std::string(backup_kind);
  doc.metadata.profile_display_name = owner.display_name;
  doc.metadata.kdf = std::string(kBackupKdf);
  codec::Value::Map params;
  // Has to keep the exact form that check_metadata accepts, or this program would refuse its own
  // backups.
  params.push_back({codec::Value("salt_bytes"), codec::Value(std::uint64_t{crypto::kKdfSaltSize})});
  doc.metadata.kdf_params = codec::Value(std::move(params));
  doc.salt = std::move(sealed->salt);
  doc.nonce = std::move(sealed->nonce);
  doc.ciphertext = std::move(sealed->ciphertext);
  auto json = records::write_backup_document(doc);
  if (!json) {
    return core::fail(core::AppError::internal(json.error().text()));
  }
  // Frees the document's copy of the ciphertext before the archive is built, so that both are not
  // held at once.
  doc = {};
  return zip_backup_json(*json, progress);
}

core::Result<void> export_backup_file(Storage& storage, const fs::path& profile_dir,
                                      const fs::path& target, std::string_view backup_password,
                                      const BackupOwner& owner, std::string_view backup_kind,
                                      const BackupProgress& progress) {
  std::error_code ec;
  // Both the name itself and what a link there leads to are tested, before the costly collecting
  // starts. A link to a file passes, and the rename below then replaces the link, not the file it
  // points to.
  if (fs::is_directory(fs::symlink_status(target, ec)) ||
      fs::is_directory(fs::status(target, ec))) {
    return core::fail(core::AppErrorKind::BackupPathMustBeFile);
  }
  HALVO_TRY_ASSIGN(auto archive, collect_backup_payload(storage, profile_dir, backup_password,
                                                        owner, backup_kind, progress));
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) {
      return core::fail(core::AppError::internal(ec.message()));
    }
  }
  report(progress, "write", 0, archive.size());
  // The partial file lies beside the target, so the rename stays within one file system and
  // replaces an older backup in a single step. A failure before that leaves the older backup as it
  // was.
  fs::path partial = target;
  partial += fmt::format(".partial-{}", core::new_uuid_v4());
  if (auto written = write_new_private_file(partial, archive, &progress); !written) {
    fs::remove(partial, ec);
    return written;
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    auto error = errno_error("cannot write " + target.string());
    fs::remove(partial, ec);
    return core::fail(std::move(error));
  }
  // A bare file name has an empty parent, which stands for the current folder.
  sync_folder(parent.empty() ? fs::path(".") : parent);
  report(progress, "done", archive.size(), archive.size());
  return {};
}

core::Result<core::Bytes> read_backup_file_bytes(const fs::path& path) {
  // O_NONBLOCK keeps open from waiting on a named pipe without a writer; the type checks below
  // then refuse it. They use the open descriptor, so the file that is checked is the one that is
  // read, even if the name is replaced meanwhile.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return core::fail(errno_error("cannot read " + path.string()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return core::fail(errno_error("cannot read " + path.string()));
  }
  if (S_ISDIR(st.st_mode)) {
    return core::fail(core::AppErrorKind::BackupPathMustBeFile);
  }
  if (!S_ISREG(st.st_mode)) {
    return core::fail(
        core::AppError::internal("cannot read " + path.string() + ": not a regular file"));
  }
  // Tested before the buffer is allocated, so the limit also bounds the memory used; a file of
  // exactly the limit passes. The node key and the staged key are read through here too.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBackupFileBytes) {
    return core::fail(integrity());
  }
  core::Bytes bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return core::fail(errno_error("cannot read " + path.string()));
    }
    if (n == 0) {
      break;  // the file shrank meanwhile: what is there is checked like any other content
    }
    got += static_cast<std::size_t>(n);
  }
  // Cuts the buffer to what was really read: 700 bytes of an expected 1000 leave 700, without a
  // tail of zeros. Bytes added to the file after fstat are not read.
  bytes.resize(got);
  return bytes;
}

// Opens only the outer layer: nothing is decrypted and check_metadata is not called. A result
// therefore says nothing about the password or the payload, and may describe a version that an
// import would refuse.
core::Result<records::BackupMetadata> read_backup_file(core::ByteView bytes) {
  HALVO_TRY_ASSIGN(auto json, read_backup_json(bytes));
  auto doc = records::read_backup_document(json);
  if (!doc) {
    return core::fail(integrity());
  }
  return std::move(doc->metadata);
}

core::Result<records::BackupMetadata> inspect_backup(const fs::path& path) {
  HALVO_TRY_ASSIGN(auto bytes, read_backup_file_bytes(path));
  return read_backup_file(bytes);
}

// Returns the path of the database copy, or an empty path when the folder holds no database file;
// replace_profile_data tests for that before it restores. It leaves both copies in place, also
// after a successful import.
core::Result<fs::path> make_restore_safety_copies(Storage& storage, const fs::path& profile_dir) {
  std::error_code ec;
  fs::path db_copy;
  if (fs::exists(profile_dir / kDatabaseFile, ec)) {
    db_copy = profile_dir / fmt::format("{}.safety-{}", kDatabaseFile, unix_seconds_text());
    HALVO_TRY(copy_database(storage.raw(), db_copy));
  }
  const fs::path key = profile_dir / kIdentityKeyFile;
  if (fs::is_regular_file(fs::symlink_status(key, ec))) {
    const fs::path key_copy =
        profile_dir / fmt::format("{}.safety-{}", kIdentityKeyFile, unix_seconds_text());
    HALVO_TRY_ASSIGN(auto bytes, read_backup_file_bytes(key));
    // write_new_private_file refuses an existing name, so a copy made within the same second has
    // to go first.
    fs::remove(key_copy, ec);
    HALVO_TRY(write_new_private_file(key_copy, bytes, nullptr));
  }
  return db_copy;
}

// Until the commit, a failure leaves the live tables and the key file as they were; at most safety
// copies and a staged key stay behind, and the next open removes the latter. After the commit only
// the key's rename can still fail the import, and that is answered by copying the old database
// back.
core::Result<void> replace_profile_data(Storage& storage, const fs::path& profile_dir,
                                        core::ByteView backup_bytes,
                                        std::string_view backup_password, bool confirm_overwrite,
                                        bool link_mode) {
  if (!confirm_overwrite) {
    return core::fail(integrity());
  }
  HALVO_TRY_ASSIGN(auto json, read_backup_json(backup_bytes));
  auto doc = records::read_backup_document(json);
  // The document has its own copy of the text, so the JSON can go now. Together with dropping the
  // ciphertext after decryption, this keeps the large copies from piling up in memory.
  json.clear();
  json.shrink_to_fit();
  if (!doc) {
    return core::fail(integrity());
  }
  HALVO_TRY(check_metadata(doc->metadata));
  HALVO_TRY_ASSIGN(auto plain, decrypt_with_backup_password(backup_password, doc->salt, doc->nonce,
                                                            doc->ciphertext));
  doc->ciphertext.clear();
  doc->ciphertext.shrink_to_fit();
  // The plaintext is wiped however this ends.
  struct Wipe {
    // A reference, so `plain` must not be moved from while this lives; payload_text points into
    // the same buffer. Being declared after `plain`, it is destroyed first, when the buffer still
    // exists.
    core::Bytes& bytes;
    ~Wipe() { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); }
  } wipe{plain};
  const std::string_view payload_text(reinterpret_cast<const char*>(plain.data()), plain.size());
  // A first read checks the whole payload before anything changes; the rows are inserted on a
  // second read inside the transaction, so they are never all held in memory at once.
  std::optional<std::string> key_b64;
  if (!records::visit_backup_payload(
          payload_text, [](records::BackupMember, records::BackupRow&) { return true; }, key_b64)) {
    return core::fail(integrity());
  }
  std::optional<core::Bytes> node_key;
  // In link mode, or when the payload holds null, node_key stays empty, each later key step is
  // skipped and the key file on disk remains. Decoding happens here so that malformed base64 is
  // found before anything changes.
  if (!link_mode && key_b64) {
    HALVO_TRY_ASSIGN(node_key, crypto::decode_base64_std(*key_b64));
  }
  // Must be read before replace_tables, which empties app_meta and later writes this value back.
  HALVO_TRY_ASSIGN(auto installation_id, storage.get_app_meta("installation_id"));

  // Nothing has changed so far.
  HALVO_TRY_ASSIGN(const fs::path db_copy, make_restore_safety_copies(storage, profile_dir));

  const fs::path key_file = profile_dir / kIdentityKeyFile;
  fs::path staged_key = key_file;
  staged_key += kStagedKeySuffix;
  std::error_code ec;
  if (node_key) {
    // A staged file left by an earlier import would make the exclusive create fail. The new one is
    // flushed to disk before the transaction starts, so a committed marker has its key on disk.
    fs::remove(staged_key, ec);
    HALVO_TRY(write_new_private_file(staged_key, *node_key, nullptr));
  }
  auto drop_staged = [&] {
    if (node_key) {
      fs::remove(staged_key, ec);
    }
  };

  {
    // Immediate takes the write lock at once, so another writer stops the import here, before the
    // first table is emptied.
    auto transaction = storage.begin(TransactionKind::Immediate);
    if (!transaction) {
      drop_staged();
      return core::fail(transaction.error());
    }
    std::optional<std::string> digest;
    if (node_key) {
      digest = core::hex_encode(crypto::sha256(*node_key));
    }
    auto replaced = replace_tables(storage, payload_text, link_mode, installation_id, digest);
    if (!replaced) {
      transaction->rollback();
      drop_staged();
      return replaced;
    }
    if (auto committed = transaction->commit(); !committed) {
      drop_staged();
      return committed;
    }
  }

  if (node_key) {
    // Comes after the commit on purpose. In the other order, a crash in between would leave the
    // old identity with the new key and nothing to show it. A crash between commit and rename is
    // covered by the marker and the staged file.
    if (::rename(staged_key.c_str(), key_file.c_str()) != 0) {
      auto error = errno_error("cannot install " + key_file.string());
      drop_staged();
      // The database must not name an identity whose node key is not the one on disk.
      if (!db_copy.empty()) {
        // The copy dates from before the import, so the marker that this import set goes away
        // along with its rows.
        auto restored = restore_database(storage.raw(), db_copy);
        // The copy's pages came in past the commit hook: readers that keep what they read at
        // the imported state must read again.
        storage.note_write_outside_hook();
        // With the old data not back in place, the message names the safety copy, so that it can
        // be found and used by hand.
        if (!restored) {
          return core::fail(core::AppError::internal(
              fmt::format("{}; the previous data is in {}", error.detail(), db_copy.string())));
        }
      }
      return core::fail(std::move(error));
    }
    sync_folder(profile_dir);
    // The key is in place; a marker left by a failure here is cleared at the next open.
    (void)storage.execute("DELETE FROM app_meta WHERE key = ?1", {kStagedKeyMarker});
  }
  return {};
}

// Two facts decide: whether the marker is set and whether a staged file exists. With both and an
// equal digest, the missing rename is done now; with a different digest the file is dropped. A
// marker alone means the rename had already happened. It has to run before the node key is read,
// since it may replace that file.
core::Result<void> finish_interrupted_backup_import(Storage& storage, const fs::path& profile_dir) {
  const fs::path key_file = profile_dir / kIdentityKeyFile;
  fs::path staged = key_file;
  staged += kStagedKeySuffix;
  std::error_code ec;
  const bool have_staged = fs::is_regular_file(fs::symlink_status(staged, ec));
  HALVO_TRY_ASSIGN(auto marker, storage.get_app_meta(kStagedKeyMarker));
  if (!marker) {
    if (have_staged) {
      // The import that staged it never committed: the profile is the one before it.
      fs::remove(staged, ec);
    }
    return {};
  }
  if (have_staged) {
    HALVO_TRY_ASSIGN(auto bytes, read_backup_file_bytes(staged));
    if (core::hex_encode(crypto::sha256(bytes)) == *marker) {
      // On failure the marker and the staged file both stay, so the next open tries again.
      if (::rename(staged.c_str(), key_file.c_str()) != 0) {
        return core::fail(errno_error("cannot install " + key_file.string()));
      }
      sync_folder(profile_dir);
    } else {
      fs::remove(staged, ec);
    }
  }
  // Cleared last. If the program stops just before this, the next run finds a marker without a
  // file and has only the marker to delete.
  HALVO_TRY(storage.execute("DELETE FROM app_meta WHERE key = ?1", {kStagedKeyMarker}));
  return {};
}

// The whole archive is read into memory first, so an unreadable path is reported even when
// confirm_overwrite is false.
core::Result<void> import_backup_file(Storage& storage, const fs::path& profile_dir,
                                      const fs::path& path, std::string_view backup_password,
                                      bool confirm_overwrite, bool link_mode) {
  HALVO_TRY_ASSIGN(auto bytes, read_backup_file_bytes(path));
  return replace_profile_data(storage, profile_dir, bytes, backup_password, confirm_overwrite,
                              link_mode);
}

}  // namespace halvo::storage
