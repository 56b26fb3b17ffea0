#include "api/tasks/attachment_rekey.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/base64.h"
#include "crypto/blob_io.h"
#include "crypto/encrypted_blob.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_files.h"
#include "storage/attachment_layout.h"
#include "storage/removed_folder.h"

namespace halvo::api {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPiece = 262144;

core::AppError io_error(const std::string& what, const std::error_code& ec) {
  return core::AppError::internal(what + ": " + ec.message());
}

// Whether the file is in the current blob format ("HMA2", version 2): the files sealed under
// the storage key. Chunks kept in their received text form are under the file key instead.
bool is_sealed_file(const fs::path& path) {
  return storage::is_current_blob_file(path);
}

// Steps over the chunk folders moved out to be deleted (removed_folder.h): they may go while a
// walk runs, and a folder that vanishes under the iterator would end the whole walk with an
// error. True when `it` stands on that folder (its recursion is then skipped).
bool skips_removed_folders(fs::recursive_directory_iterator& it) {
  if (it.depth() == 0 && it->path().filename() == storage::kRemovedFoldersName) {
    it.disable_recursion_pending();
    return true;
  }
  return false;
}

// The files under attachments/ that the storage key seals (side and partial files excluded, and
// the chunk folders moved out to be deleted).
std::vector<fs::path> sealed_files(const fs::path& profile_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::path root = profile_dir / storage::kAttachmentsFolder;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    if (skips_removed_folders(it)) {
      continue;
    }
    if (!it->is_regular_file(ec) || name.ends_with(kRekeySuffix) ||
        name.ends_with(storage::kPartialSuffix)) {
      continue;
    }
    if (is_sealed_file(path)) {
      files.push_back(path);
    }
  }
  return files;
}

fs::path side_path(const fs::path& file) {
  return fs::path(file.string() + std::string(kRekeySuffix));
}

// Whether the blob opens under `key` (its first chunk, or the whole of an empty one).
bool opens_under(const fs::path& file, core::ByteView key) {
  auto source = crypto::FileBlobSource::open(file);
  if (!source) {
    return false;
  }
  auto size = (*source)->size();
  if (!size) {
    return false;
  }
  core::Bytes head(16);
  if (!(*source)->read(head) || !(*source)->seek(0)) {
    return false;
  }
  auto length = crypto::blob_plaintext_len(head, *size);
  if (!length) {
    return false;
  }
  if (*length == 0) {
    std::ifstream in(file, std::ios::binary);
    core::Bytes whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return crypto::decrypt_blob_bytes(key, whole).has_value();
  }
  return crypto::decrypt_blob_reader(key, **source, *size, 0, 1).has_value();
}

core::Result<void> sync_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::fail(io_error("open for sync failed", {errno, std::generic_category()}));
  }
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) {
    return core::fail(io_error("fsync failed", {errno, std::generic_category()}));
  }
  return {};
}

// Writes `file` (under old_key) anew under new_key as its side file, flushed to disk.
core::Result<void> write_side_file(const fs::path& file, core::ByteView old_key,
                                   core::ByteView new_key) {
  HALVO_TRY_ASSIGN(auto source, crypto::FileBlobSource::open(file));
  HALVO_TRY_ASSIGN(std::uint64_t size, source->size());
  core::Bytes head(16);
  HALVO_TRY(source->read(head));
  HALVO_TRY_ASSIGN(std::uint64_t length, crypto::blob_plaintext_len(head, size));
  fs::path side = side_path(file);
  HALVO_TRY_ASSIGN(auto sink, crypto::FileBlobSink::create(side));
  HALVO_TRY_ASSIGN(auto writer, crypto::blob_writer_new(new_key, std::move(sink)));
  for (std::uint64_t offset = 0; offset < length; offset += kPiece) {
    HALVO_TRY_ASSIGN(auto piece,
                     crypto::decrypt_blob_reader(old_key, *source, size, offset, kPiece));
    HALVO_TRY(crypto::blob_writer_write(writer, piece));
  }
  HALVO_TRY(crypto::blob_writer_finish(std::move(writer)));
  return sync_path(side);
}

core::Result<void> replace_with_side(const fs::path& file) {
  std::error_code ec;
  fs::rename(side_path(file), file, ec);
  if (ec) {
    return core::fail(io_error("rename of a re-sealed attachment failed", ec));
  }
  return sync_path(file.parent_path());
}

void remove_side_files(const fs::path& profile_dir) {
  std::error_code ec;
  fs::path root = profile_dir / storage::kAttachmentsFolder;
  std::vector<fs::path> sides;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!skips_removed_folders(it) && it->path().filename().string().ends_with(kRekeySuffix)) {
      sides.push_back(it->path());
    }
  }
  for (const auto& side : sides) {
    fs::remove(side, ec);
  }
}

core::Result<void> remove_marker(const fs::path& profile_dir) {
  std::error_code ec;
  fs::remove(profile_dir / kRekeyMarkerName, ec);
  if (ec) {
    return core::fail(io_error("removing the re-key marker failed", ec));
  }
  return sync_path(profile_dir);
}

// The old key from the marker, when `password` opens it.
std::optional<crypto::SecretBytes> read_marker(const fs::path& marker, std::string_view password) {
  std::ifstream in(marker);
  std::string salt_text;
  std::string sealed;
  if (!std::getline(in, salt_text) || !std::getline(in, sealed)) {
    return std::nullopt;
  }
  auto salt = core::base64_decode(salt_text);
  if (!salt) {
    return std::nullopt;
  }
  auto key = crypto::derive_storage_key(core::as_bytes(password), *salt);
  if (!key) {
    return std::nullopt;
  }
  auto text = crypto::decrypt_field(key->view(), sealed);
  if (!text) {
    return std::nullopt;
  }
  auto old_key = core::base64_decode(*text);
  if (!old_key) {
    return std::nullopt;
  }
  crypto::SecretBytes out(*old_key);
  std::fill(old_key->begin(), old_key->end(), 0);
  return out;
}

}  // namespace

core::Result<void> write_rekey_marker(const fs::path& profile_dir, std::string_view new_password,
                                      core::ByteView old_key) {
  auto salt = crypto::random_salt16();
  HALVO_TRY_ASSIGN(auto key, crypto::derive_storage_key(core::as_bytes(new_password), salt));
  std::string old_text = core::base64_encode(old_key);
  auto sealed = crypto::encrypt_field(key.view(), old_text);
  std::fill(old_text.begin(), old_text.end(), '\0');
  if (!sealed) {
    return core::fail(sealed.error());
  }
  std::string content = core::base64_encode(salt) + "\n" + *sealed + "\n";
  return storage::replace_file_durably(profile_dir / kRekeyMarkerName, core::as_bytes(content));
}

void discard_rekey(const fs::path& profile_dir) {
  remove_side_files(profile_dir);
  (void)remove_marker(profile_dir);
}

core::Result<void> reseal_attachment_files(const fs::path& profile_dir, core::ByteView old_key,
                                           core::ByteView new_key, const RekeyStep& before_each) {
  for (const fs::path& file : sealed_files(profile_dir)) {
    if (before_each) {
      before_each(file);
    }
    if (!opens_under(file, old_key)) {
      continue;  // not under the old key (already re-sealed, or not this key's file)
    }
    HALVO_TRY(write_side_file(file, old_key, new_key));
    HALVO_TRY(replace_with_side(file));
  }
  return remove_marker(profile_dir);
}

core::Result<void> finish_interrupted_rekey(const fs::path& profile_dir, std::string_view password,
                                            core::ByteView current_key) {
  fs::path marker = profile_dir / kRekeyMarkerName;
  std::error_code ec;
  if (!fs::exists(marker, ec)) {
    return {};
  }
  // A side file that opens under the current key is the finished copy; any other is a copy
  // for a key change that never committed.
  std::vector<fs::path> sides;
  fs::path root = profile_dir / storage::kAttachmentsFolder;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!skips_removed_folders(it) && it->path().filename().string().ends_with(kRekeySuffix)) {
      sides.push_back(it->path());
    }
  }
  for (const fs::path& side : sides) {
    fs::path file = side.string().substr(0, side.string().size() - kRekeySuffix.size());
    if (opens_under(side, current_key)) {
      HALVO_TRY(replace_with_side(file));
    } else {
      fs::remove(side, ec);
    }
  }
  std::optional<crypto::SecretBytes> old_key = read_marker(marker, password);
  if (!old_key) {
    // The password is not the one the change was for: the database kept its old key, and so
    // did every file.
    return remove_marker(profile_dir);
  }
  return reseal_attachment_files(profile_dir, old_key->view(), current_key);
}

}  // namespace halvo::api
