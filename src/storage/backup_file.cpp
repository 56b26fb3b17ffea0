// The sealed backup file: the payload sealed with a key derived from the backup password, put in
// its document behind the clear header and packed (backup_archive.h); the archive written to an
// owner-only file that replaces the target only when whole; a backup file read back for its
// header. The payload itself is made in backup_payload.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/base64.h"
#include "core/time.h"
#include "core/try.h"
#include "core/uuid.h"
#include "crypto/random.h"
#include "crypto/storage_crypto.h"
#include "storage/backup.h"
#include "storage/backup_internal.h"
#include "storage/migrations.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

// Calling an empty std::function throws, so callers without a progress display are filtered here.
void report(const BackupProgress& progress, std::string_view stage, std::uint64_t done,
            std::uint64_t total) {
  if (progress) {
    progress(stage, done, total);
  }
}

}  // namespace

namespace detail {

// Creates the file, writes all bytes and flushes them to disk. A null `progress` means no reports.
// After a failure the partly written file stays, and removing it is the caller's task.
core::Result<void> write_new_private_file(const fs::path& file, core::ByteView bytes,
                                          const BackupProgress* progress) {
  core::UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    return core::fail(errno_error("cannot create " + file.string()));
  }
  std::size_t written = 0;
  // Ten MiB are reported at 4, 8 and 10 MiB. Empty input skips the loop without a report but still
  // creates the file.
  while (written < bytes.size()) {
    const std::size_t block = std::min(kBackupWriteBlockBytes, bytes.size() - written);
    std::size_t in_block = 0;
    // write may take fewer bytes than asked or be interrupted by a signal, so the block is retried
    // from where it stopped.
    while (in_block < block) {
      const ssize_t n = ::write(fd.get(), bytes.data() + written + in_block, block - in_block);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return core::fail(errno_error("cannot write " + file.string()));
      }
      // Without this a write that makes no progress would repeat forever.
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
  // The data must be on disk before the caller renames the file, or a power loss could leave the
  // final name on incomplete contents.
  if (::fsync(fd.get()) != 0) {
    return core::fail(errno_error("cannot flush " + file.string()));
  }
  // Releasing first keeps the destructor from closing the descriptor again; closing by hand lets a
  // late write error be seen.
  if (::close(fd.release()) != 0) {
    return core::fail(errno_error("cannot close " + file.string()));
  }
  return {};
}

// One lock for the whole process: callers that hold it read backups one after another, so their
// large buffers do not add up. The mutex is not recursive, so a holder must not call a function
// that takes it again. The lock lasts as long as the returned object.
std::unique_lock<std::mutex> hold_backup_reading() {
  static std::mutex reading;
  return std::unique_lock<std::mutex>(reading);
}

// Makes a rename in the folder durable. Failure is ignored, since by then the rename has already
// taken effect.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

}  // namespace detail

core::Result<SealedBackup> encrypt_with_backup_password(std::string_view password,
                                                        core::ByteView plaintext) {
  // The salt travels with the result, because decrypt_with_backup_password needs the same one to
  // derive the same key.
  const auto salt = crypto::random_salt16();
  const core::ByteView password_bytes(reinterpret_cast<const std::uint8_t*>(password.data()),
                                      password.size());
  HALVO_TRY_ASSIGN(auto key, crypto::derive_storage_key(password_bytes, salt));
  HALVO_TRY_ASSIGN(auto parts, crypto::encrypt_field_parts(key.view(), plaintext));
  return SealedBackup{core::base64_encode(salt), std::move(parts.nonce),
                      std::move(parts.ciphertext)};
}

core::Result<core::Bytes> decrypt_with_backup_password(std::string_view password,
                                                       std::string_view salt,
                                                       std::string_view nonce,
                                                       std::string_view ciphertext) {
  auto salt_bytes = crypto::decode_base64_std(salt);
  // The size is checked before the key derivation, which is slow by design, so a malformed salt
  // costs nothing.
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
  // No bits means an unknown kind; stopping here keeps it from reaching the payload writer.
  const std::uint8_t kind = detail::payload_kind_bits(backup_kind);
  if (kind == 0) {
    return core::fail(detail::integrity());
  }
  // The rows go straight from each statement into the payload text, so only the text is held.
  HALVO_TRY_ASSIGN(std::string plain, detail::write_payload_text(storage, profile_dir, kind));
  report(progress, "encrypt", 0, plain.size());
  // The result is kept and checked only after the plain text is overwritten, so that happens on
  // failure too.
  auto sealed = encrypt_with_backup_password(
      backup_password,
      core::ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  // Overwriting has to come before clear(), which only sets the length to 0 and leaves the
  // characters in the buffer. Shrinking then asks for the memory back before the document is
  // built.
  std::fill(plain.begin(), plain.end(), '\0');
  plain.clear();
  plain.shrink_to_fit();
  if (!sealed) {
    return core::fail(sealed.error());
  }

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
  params.push_back({codec::Value("salt_bytes"), codec::Value(std::uint64_t{crypto::kKdfSaltSize})});
  doc.metadata.kdf_params = codec::Value(std::move(params));
  doc.salt = std::move(sealed->salt);
  doc.nonce = std::move(sealed->nonce);
  doc.ciphertext = std::move(sealed->ciphertext);
  auto json = records::write_backup_document(doc);
  if (!json) {
    return core::fail(core::AppError::internal(json.error().text()));
  }
  // The JSON text already contains the ciphertext, so the document's own copy is dropped before
  // packing to lower the peak memory use.
  doc = {};
  return zip_backup_json(*json, progress);
}

core::Result<void> export_backup_file(Storage& storage, const fs::path& profile_dir,
                                      const fs::path& target, std::string_view backup_password,
                                      const BackupOwner& owner, std::string_view backup_kind,
                                      const BackupProgress& progress) {
  std::error_code ec;
  // Errors are ignored here: a target that does not exist yet is the normal case. status follows
  // links, so a link to a folder is refused as well.
  if (fs::is_directory(fs::symlink_status(target, ec)) ||
      fs::is_directory(fs::status(target, ec))) {
    return core::fail(core::AppErrorKind::BackupPathMustBeFile);
  }
  // Runs before any folder is created, so a failed collection or sealing leaves nothing on disk.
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
  // The partial file sits in the target's own folder because rename replaces a file atomically
  // only within one file system. For "a.zip" it is "a.zip.partial-" plus a new UUID, which keeps
  // simultaneous exports apart.
  fs::path partial = target;
  partial += fmt::format(".partial-{}", core::new_uuid_v4());
  if (auto written = detail::write_new_private_file(partial, archive, &progress); !written) {
    fs::remove(partial, ec);
    return written;
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    // The error is built before the cleanup, which could overwrite errno.
    auto error = detail::errno_error("cannot write " + target.string());
    fs::remove(partial, ec);
    return core::fail(std::move(error));
  }
  // A bare file name has an empty parent path, which stands for the current folder.
  detail::sync_folder(parent.empty() ? fs::path(".") : parent);
  report(progress, "done", archive.size(), archive.size());
  return {};
}

core::Result<core::Bytes> read_backup_file_bytes(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; such a file is then
  // refused by the type check below.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return core::fail(detail::errno_error("cannot read " + path.string()));
  }
  struct stat st {};
  // Type and size are taken from the open descriptor, not the path, so they describe the very file
  // being read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return core::fail(detail::errno_error("cannot read " + path.string()));
  }
  if (S_ISDIR(st.st_mode)) {
    return core::fail(core::AppErrorKind::BackupPathMustBeFile);
  }
  if (!S_ISREG(st.st_mode)) {
    return core::fail(
        core::AppError::internal("cannot read " + path.string() + ": not a regular file"));
  }
  // Checked before the buffer is allocated; exactly 256 MiB still passes.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBackupFileBytes) {
    return core::fail(detail::integrity());
  }
  core::Bytes bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // Reads up to the size seen at fstat; bytes appended to the file later are not picked up.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return core::fail(detail::errno_error("cannot read " + path.string()));
    }
    if (n == 0) {
      break;  // the file shrank meanwhile: what is there is checked like any other content
    }
    got += static_cast<std::size_t>(n);
  }
  // Drops the unread tail when the file turned out shorter than its stated size.
  bytes.resize(got);
  return bytes;
}

namespace {

// The caller must already hold the reading lock. Parser errors are replaced by the general
// integrity error, so their detail does not reach the caller.
core::Result<records::BackupMetadata> read_header_held(core::ByteView bytes) {
  HALVO_TRY_ASSIGN(auto json, read_backup_json(bytes));
  auto metadata = records::read_backup_document_metadata(json);
  if (!metadata) {
    return core::fail(detail::integrity());
  }
  return std::move(*metadata);
}

}  // namespace

core::Result<records::BackupMetadata> read_backup_file(core::ByteView bytes) {
  const auto reading = detail::hold_backup_reading();
  return read_header_held(bytes);
}

core::Result<records::BackupMetadata> inspect_backup(const fs::path& path) {
  // Taken before the file is read, so the file's bytes are covered as well as the unpacked text.
  // Calling read_backup_file from here would lock the same mutex twice, which is why both share
  // read_header_held.
  const auto reading = detail::hold_backup_reading();
  HALVO_TRY_ASSIGN(auto bytes, read_backup_file_bytes(path));
  return read_header_held(bytes);
}

}  // namespace halvo::storage
