#include "p2p/base/identity_key.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/hex.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "crypto/random.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo::p2p::node::identity"};

core::AppError os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return core::AppError::internal(
      fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

bool write_all(int fd, core::ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Moves `from` to `to` unless `to` exists. Filesystems without RENAME_NOREPLACE get link(),
// which refuses an existing name just as well.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  if (::link(from.c_str(), to.c_str()) != 0)
    return errno;
  ::unlink(from.c_str());
  return 0;
}

enum class Presence { Missing, Present, Unknown };

Presence key_file_presence(const std::filesystem::path& path, int& err) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0)
    return Presence::Present;
  err = errno;
  // ENOTDIR: a part of the folder path is a file, so no key can be stored there.
  if (err == ENOENT || err == ENOTDIR)
    return Presence::Missing;
  return Presence::Unknown;
}

// A key file is 68 bytes; anything past this is not one.
constexpr std::size_t kMaxKeyFileSize = 4096;

// Reads the stored key with plain descriptors: the file must be a regular file (a folder or a
// device in its place is refused, not read), and the read bytes are wiped after decoding.
core::Result<NodeIdentity> read_stored(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0)
    return core::fail(os_error("cannot open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return core::fail(os_error("cannot inspect", path, errno));
  if (!S_ISREG(info.st_mode))
    return core::fail(core::AppError::internal(path.string() + " is not a regular file"));
  crypto::SecretBytes buffer(kMaxKeyFileSize + 1);
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.span().data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return core::fail(os_error("cannot read", path, errno));
    if (n == 0)
      break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kMaxKeyFileSize)
    return core::fail(core::AppError::internal(path.string() + " is too large for a key"));
  auto pair = libp2p::Keypair::from_protobuf(buffer.view().first(size));
  if (!pair)
    return core::fail(core::AppError::internal(pair.error().message()));
  return NodeIdentity{std::move(*pair), IdentitySource::Loaded};
}

}  // namespace

core::Result<InstallOutcome> install_identity_key_file(const std::filesystem::path& path,
                                                       const libp2p::Keypair& keypair) {
  const crypto::SecretBytes encoded = keypair.to_protobuf();
  // A random suffix: two nodes of one profile may start side by side in one process.
  std::filesystem::path temp = path;
  temp += fmt::format(".tmp-{}-{}", ::getpid(), core::hex_encode(crypto::random_bytes(8)));
  core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return core::fail(os_error("cannot create", temp, errno));
  // The creation mode is narrowed by the umask only; make the 0600 explicit anyway.
  if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), encoded.view()) ||
      ::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return core::fail(os_error("cannot write", temp, err));
  }
  if (!fd.close_checked()) {
    const int err = errno;
    ::unlink(temp.c_str());
    return core::fail(os_error("cannot write", temp, err));
  }
  if (const int err = rename_no_replace(temp, path); err != 0) {
    ::unlink(temp.c_str());
    if (err == EEXIST)
      return InstallOutcome::AlreadyPresent;
    return core::fail(os_error("cannot rename into", path, err));
  }
  // The rename is durable only once the folder's entry is on disk.
  core::UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0 && ::fsync(dir.get()) != 0) {
    log_warn(kLog, "identity key folder sync failed", {{"err", std::string(std::strerror(errno))}});
  }
  return InstallOutcome::Installed;
}

core::Result<NodeIdentity> load_node_identity(const std::filesystem::path& profile_dir) {
  const std::filesystem::path path = profile_dir / kIdentityKeyFile;
  std::error_code dir_error;
  std::filesystem::create_directories(profile_dir, dir_error);

  int presence_error = 0;
  switch (key_file_presence(path, presence_error)) {
    case Presence::Present:
      return read_stored(path);
    case Presence::Unknown:
      // A file that may be there but cannot be looked at is not a missing file: writing a new
      // one would replace the identity.
      return core::fail(os_error("cannot inspect", path, presence_error));
    case Presence::Missing:
      break;
  }

  libp2p::Keypair fresh = libp2p::Keypair::generate();
  core::Result<InstallOutcome> installed =
      dir_error ? core::fail(core::AppError::internal(fmt::format(
                      "cannot create {}: {}", profile_dir.string(), dir_error.message())))
                : install_identity_key_file(path, fresh);
  if (!installed) {
    log_error(kLog, "failed to load libp2p identity; using ephemeral key",
              {{"err", installed.error().message()}});
    return NodeIdentity{std::move(fresh), IdentitySource::Ephemeral};
  }
  if (*installed == InstallOutcome::AlreadyPresent) {
    // Another node of this profile wrote its key first; that one is the identity.
    return read_stored(path);
  }
  return NodeIdentity{std::move(fresh), IdentitySource::Created};
}

}  // namespace halvo::p2p
