#include "libp2p/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "address/key_message.h"
#include "core/try.h"

namespace halvo::libp2p {
namespace {

std::unexpected<Error> io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return fail(ErrorKind::Io, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

}  // namespace

Keypair::Keypair(crypto::Ed25519KeyPair pair)
    : pair_(std::move(pair)),
      public_key_(PublicKey::from_ed25519(pair_.public_key())),
      peer_id_(PeerId::from_public_key(public_key_)) {}

Keypair Keypair::generate() {
  return Keypair(crypto::Ed25519KeyPair::generate());
}

Keypair Keypair::from_seed(crypto::Ed25519SeedView seed) {
  return Keypair(crypto::Ed25519KeyPair::from_seed(seed));
}

Expected<Keypair> Keypair::from_protobuf(core::ByteView encoded) {
  // The message's data is read in place, so no copy of the seed is left to wipe.
  HALVO_TRY_ASSIGN(const address::KeyMessage message,
                   address::read_key_message(encoded, "private key"));
  if (message.type != address::KeyType::Ed25519) {
    return fail(ErrorKind::Unsupported, fmt::format("unsupported private key type {}",
                                                    address::key_type_name(message.type)));
  }
  const core::ByteView bytes = message.data;
  if (bytes.size() != address::kEd25519SeedSize + address::kEd25519PublicKeySize) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("Ed25519 private key must be 64 bytes, got {}", bytes.size()));
  }
  Keypair pair = from_seed(crypto::Ed25519SeedView(bytes.data(), address::kEd25519SeedSize));
  // A stored public half that does not belong to the seed would give the node a peer id it
  // cannot prove in a handshake.
  if (!std::ranges::equal(bytes.subspan(address::kEd25519SeedSize), pair.public_key().ed25519())) {
    return fail(ErrorKind::InvalidInput, "Ed25519 private key: public half does not match seed");
  }
  return pair;
}

crypto::SecretBytes Keypair::to_protobuf() const {
  crypto::SecretBytes out(4 + address::kEd25519SeedSize + address::kEd25519PublicKeySize);
  auto span = out.span();
  const std::uint8_t header[] = {0x08, 0x01, 0x12, 0x40};
  std::ranges::copy(header, span.begin());
  std::ranges::copy(pair_.seed().view(), span.begin() + 4);
  std::ranges::copy(pair_.public_key(), span.begin() + 4 + address::kEd25519SeedSize);
  return out;
}

Expected<Keypair> read_identity_key_file(const std::filesystem::path& path) {
  // Plain descriptors: a stream's buffer throws when the read fails (a folder at the path).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return io_error("cannot open", path, errno);
  std::uint8_t buffer[512];
  core::Bytes content;
  content.reserve(sizeof buffer);  // a key file fits, so no copy is left behind by growth
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      crypto::secure_wipe(content);
      return io_error("cannot read", path, err);
    }
    if (n == 0)
      break;
    content.insert(content.end(), buffer, buffer + n);
  }
  ::close(fd);
  crypto::secure_wipe(std::span<std::uint8_t>(buffer));
  auto pair = Keypair::from_protobuf(content);
  crypto::secure_wipe(content);
  return pair;
}

Expected<void> write_identity_key_file(const std::filesystem::path& path, const Keypair& keypair) {
  const crypto::SecretBytes encoded = keypair.to_protobuf();
  std::filesystem::path temp = path;
  temp += fmt::format(".tmp-{}", ::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return io_error("cannot create", temp, errno);
  std::size_t written = 0;
  while (written < encoded.size()) {
    const ssize_t n = ::write(fd, encoded.data() + written, encoded.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return io_error("cannot write", temp, err);
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const int sync_err = errno;
  if (::close(fd) != 0 || !synced) {
    const int err = synced ? errno : sync_err;
    ::unlink(temp.c_str());
    return io_error("cannot sync", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return io_error("cannot rename into", path, err);
  }
  return {};
}

}  // namespace halvo::libp2p
