#include "api/tasks/decoy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/base64.h"
#include "crypto/storage_crypto.h"
#include "storage/db.h"
#include "storage/duress.h"
#include "storage/profile_registry.h"
#include "storage/text_bounds.h"

namespace halvo::api {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWipeBlock = 8192;
constexpr std::string_view kDefaultDecoyName = "User";

core::AppError io_error(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return core::AppError::internal(what + " " + path.string() + ": " + ec.message());
}

// The name sealed under the duress password: "<salt b64>:<nonce b64>:<ciphertext b64>".
std::string decoy_display_name(const std::optional<std::string>& payload,
                               std::string_view password) {
  if (!payload) {
    return std::string(kDefaultDecoyName);
  }
  std::size_t first = payload->find(':');
  std::size_t second = first == std::string::npos ? first : payload->find(':', first + 1);
  if (second == std::string::npos || payload->find(':', second + 1) != std::string::npos) {
    return std::string(kDefaultDecoyName);
  }
  auto salt = core::base64_decode(std::string_view(*payload).substr(0, first));
  if (!salt) {
    return std::string(kDefaultDecoyName);
  }
  auto key = crypto::derive_storage_key(core::as_bytes(password), *salt);
  if (!key) {
    return std::string(kDefaultDecoyName);
  }
  auto name = crypto::decrypt_field(key->view(), std::string_view(*payload).substr(first + 1));
  return name ? *name : std::string(kDefaultDecoyName);
}

// Overwrites the whole file with zeros, flushes it to disk and removes it. A file that is gone
// already is done: a completed transfer's chunk folder, moved out, may still be being deleted on
// the pool while the wipe walks the profile.
core::Result<void> wipe_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    return {};
  }
  if (fd < 0) {
    return core::fail(io_error("cannot open for wiping", path, {errno, std::generic_category()}));
  }
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  std::vector<char> zeros(kWipeBlock, 0);
  std::uintmax_t done = 0;
  while (!ec && done < size) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(kWipeBlock, size - done));
    ssize_t written = ::write(fd, zeros.data(), n);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      // A write that takes nothing would never end the loop: the file cannot be overwritten.
      ec = written < 0 ? std::error_code(errno, std::generic_category())
                       : std::make_error_code(std::errc::no_space_on_device);
      break;
    }
    done += static_cast<std::uintmax_t>(written);
  }
  if (!ec && ::fsync(fd) != 0) {
    ec = {errno, std::generic_category()};
  }
  ::close(fd);
  if (ec) {
    return core::fail(io_error("cannot wipe", path, ec));
  }
  fs::remove(path, ec);
  if (ec) {
    return core::fail(io_error("cannot remove", path, ec));
  }
  return {};
}

core::Result<void> wipe_tree(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec == std::errc::no_such_file_or_directory) {
    return {};  // gone already, as wipe_file says
  }
  if (ec) {
    return core::fail(io_error("cannot list", folder, ec));
  }
  for (const auto& entry : entries) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      HALVO_TRY(wipe_tree(entry.path()));
      fs::remove(entry.path(), ec);
      if (ec) {
        return core::fail(io_error("cannot remove", entry.path(), ec));
      }
    } else if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
      HALVO_TRY(wipe_file(entry.path()));
    } else {
      fs::remove(entry.path(), ec);  // links and special files: nothing of ours to overwrite
      if (ec) {
        return core::fail(io_error("cannot remove", entry.path(), ec));
      }
    }
  }
  return {};
}

// Every entry of the profile folder but the node identity key.
core::Result<void> wipe_profile_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) {
      return core::fail(io_error("cannot create", folder, ec));
    }
    return {};
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != kNodeIdentityKeyName) {
      entries.push_back(*it);
    }
  }
  if (ec) {
    return core::fail(io_error("cannot list", folder, ec));
  }
  for (const auto& entry : entries) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      HALVO_TRY(wipe_tree(entry.path()));
      fs::remove(entry.path(), ec);
    } else if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
      HALVO_TRY(wipe_file(entry.path()));
    } else {
      fs::remove(entry.path(), ec);
    }
    if (ec) {
      return core::fail(io_error("cannot remove", entry.path(), ec));
    }
  }
  return {};
}

}  // namespace

core::Result<storage::UnlockedSession> transform_profile_to_decoy(
    const fs::path& base_dir, const fs::path& profile_dir, std::string_view duress_password) {
  if (duress_password.empty()) {
    return core::fail(core::AppErrorKind::WeakPassword);
  }
  // Wiping the folder of a layout that keeps the profile in the data folder itself would take
  // every other profile and the registry with it.
  if (profile_dir.parent_path() != base_dir / storage::kProfilesFolderName ||
      !storage::is_profile_id(profile_dir.filename().string())) {
    return core::fail(core::AppError::internal("the active profile is not in a profile folder"));
  }
  std::optional<std::string> payload;
  {
    HALVO_TRY_ASSIGN(auto db, storage::open_db(profile_dir));
    HALVO_TRY_ASSIGN(bool initialised, storage::count_identities(db));
    if (!initialised) {
      return core::fail(core::AppErrorKind::ProfileNotInitialized);
    }
    HALVO_TRY(storage::ensure_duress_filler(db));
    HALVO_TRY_ASSIGN(bool matches, storage::duress_password_matches(db, duress_password));
    if (!matches) {
      return core::fail(core::AppErrorKind::WrongPassword);
    }
  }
  {
    HALVO_TRY_ASSIGN(auto db, storage::open_db(profile_dir));
    HALVO_TRY_ASSIGN(payload, db.get_app_meta("relay_entropy_payload"));
  }
  // Cut to the bound, so that a name stored before names were bounded cannot make the
  // creation fail after the wipe.
  std::string name = storage::clip_display_name(decoy_display_name(payload, duress_password));
  HALVO_TRY(wipe_profile_folder(profile_dir));
  HALVO_TRY(storage::migration_registry_forget(profile_dir));
  HALVO_TRY_ASSIGN(auto db, storage::open_db(profile_dir));
  return storage::create_identity(db, name, duress_password);
}

}  // namespace halvo::api
