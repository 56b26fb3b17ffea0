// Importing a backup over the open profile: the safety copies of the database and the node key,
// the checks made before anything changes, the one transaction that replaces the tables
// (backup_payload.cpp), the staged node key moved into place after it (or the database put back
// when that fails), and the finishing of an import that a killed process left half done.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "core/hex.h"
#include "core/try.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "storage/backup.h"
#include "storage/backup_internal.h"
#include "storage/migrations.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;
using detail::errno_error;
using detail::integrity;
using detail::kIdentityKeyFile;
using detail::kStagedKeyMarker;
using detail::replace_tables;
using detail::sync_folder;
using detail::write_new_private_file;

constexpr std::string_view kDatabaseFile = "halvo.sqlite3";
constexpr std::string_view kStagedKeySuffix = ".import-staged";

std::string unix_seconds_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Copies the open database into `file` with SQLite's backup API: a consistent snapshot that
// includes the pages still in the write-ahead log. The copy is created owner-only.
core::Result<void> copy_database(sqlite3* source, const fs::path& file) {
  {
    core::UniqueFd fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0600) != 0) {
      return core::fail(errno_error("cannot create " + file.string()));
    }
  }
  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &dest, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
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
  sqlite3_backup* backup = sqlite3_backup_init(live, "main", source, "main");
  if (backup == nullptr) {
    std::string text = sqlite3_errmsg(live);
    sqlite3_close(source);
    return core::fail(core::AppError::internal(std::move(text)));
  }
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

core::Result<void> check_metadata(const records::BackupMetadata& m) {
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

}  // namespace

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
    fs::remove(key_copy, ec);
    HALVO_TRY(write_new_private_file(key_copy, bytes, nullptr));
  }
  return db_copy;
}

namespace detail {

core::Result<void> replace_profile_data_held(Storage& storage, const fs::path& profile_dir,
                                             core::ByteView backup_bytes,
                                             std::string_view backup_password,
                                             bool confirm_overwrite, bool link_mode) {
  if (!confirm_overwrite) {
    return core::fail(integrity());
  }
  HALVO_TRY_ASSIGN(auto json, read_backup_json(backup_bytes));
  auto doc = records::read_backup_document(json);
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
  if (!link_mode && key_b64) {
    HALVO_TRY_ASSIGN(node_key, crypto::decode_base64_std(*key_b64));
  }
  HALVO_TRY_ASSIGN(auto installation_id, storage.get_app_meta("installation_id"));

  // Nothing has changed so far.
  HALVO_TRY_ASSIGN(const fs::path db_copy, make_restore_safety_copies(storage, profile_dir));

  const fs::path key_file = profile_dir / kIdentityKeyFile;
  fs::path staged_key = key_file;
  staged_key += kStagedKeySuffix;
  std::error_code ec;
  if (node_key) {
    fs::remove(staged_key, ec);
    HALVO_TRY(write_new_private_file(staged_key, *node_key, nullptr));
  }
  auto drop_staged = [&] {
    if (node_key) {
      fs::remove(staged_key, ec);
    }
  };

  {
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
    if (::rename(staged_key.c_str(), key_file.c_str()) != 0) {
      auto error = errno_error("cannot install " + key_file.string());
      drop_staged();
      // The database must not name an identity whose node key is not the one on disk.
      if (!db_copy.empty()) {
        auto restored = restore_database(storage.raw(), db_copy);
        // The copy's pages came in past the commit hook: readers that keep what they read at
        // the imported state must read again.
        storage.note_write_outside_hook();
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

}  // namespace detail

core::Result<void> replace_profile_data(Storage& storage, const fs::path& profile_dir,
                                        core::ByteView backup_bytes,
                                        std::string_view backup_password, bool confirm_overwrite,
                                        bool link_mode) {
  const auto reading = detail::hold_backup_reading();
  return detail::replace_profile_data_held(storage, profile_dir, backup_bytes, backup_password,
                                           confirm_overwrite, link_mode);
}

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
      if (::rename(staged.c_str(), key_file.c_str()) != 0) {
        return core::fail(errno_error("cannot install " + key_file.string()));
      }
      sync_folder(profile_dir);
    } else {
      fs::remove(staged, ec);
    }
  }
  HALVO_TRY(storage.execute("DELETE FROM app_meta WHERE key = ?1", {kStagedKeyMarker}));
  return {};
}

core::Result<void> import_backup_file(Storage& storage, const fs::path& profile_dir,
                                      const fs::path& path, std::string_view backup_password,
                                      bool confirm_overwrite, bool link_mode) {
  const auto reading = detail::hold_backup_reading();
  HALVO_TRY_ASSIGN(auto bytes, read_backup_file_bytes(path));
  return detail::replace_profile_data_held(storage, profile_dir, bytes, backup_password,
                                           confirm_overwrite, link_mode);
}

}  // namespace halvo::storage
