// The node's libp2p identity: an Ed25519 key pair and its private-key encoding. The identity key
// file that holds the encoding belongs to the node (p2p/node/identity_key.h); this library never
// reads or writes key files.
#pragma once

#include "core/bytes.h"
#include "crypto/secret.h"
#include "crypto/signature.h"
#include "libp2p/address.h"

namespace halvo::libp2p {

class Keypair {
 public:
  [[nodiscard]] static Keypair generate();
  [[nodiscard]] static Keypair from_seed(crypto::Ed25519SeedView seed);

  // Reads the protobuf PrivateKey message (Type Ed25519, Data = 32-byte seed || 32-byte public
  // key). Refuses other key types (Unsupported), other lengths, non-canonical encodings and a
  // public half that is not the seed's public key (InvalidInput).
  [[nodiscard]] static Expected<Keypair> from_protobuf(core::ByteView encoded);
  // The protobuf PrivateKey message: 08 01 12 40, seed, public key.
  [[nodiscard]] crypto::SecretBytes to_protobuf() const;

  [[nodiscard]] const PublicKey& public_key() const noexcept { return public_key_; }
  [[nodiscard]] const PeerId& peer_id() const noexcept { return peer_id_; }
  [[nodiscard]] const crypto::Ed25519KeyPair& ed25519() const noexcept { return pair_; }
  [[nodiscard]] crypto::Ed25519Signature sign(core::ByteView message) const {
    return pair_.sign(message);
  }
  [[nodiscard]] Keypair clone() const { return Keypair(pair_.clone()); }

 private:
  explicit Keypair(crypto::Ed25519KeyPair pair);
  crypto::Ed25519KeyPair pair_;
  PublicKey public_key_;
  PeerId peer_id_;
};

}  // namespace halvo::libp2p
