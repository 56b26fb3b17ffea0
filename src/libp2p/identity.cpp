#include "libp2p/identity.h"

#include <algorithm>

#include <fmt/format.h>

#include "address/key_message.h"
#include "core/try.h"

namespace halvo::libp2p {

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

}  // namespace halvo::libp2p
