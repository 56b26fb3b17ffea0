// Peer ids: the multihash of a peer's protobuf-encoded public key (peer-ids specification).
// Ed25519 keys are short enough for the identity multihash, so their peer ids embed the key;
// sha2-256 peer ids (of larger key types) are read and compared but carry no key.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "address/error.h"
#include "address/keys.h"
#include "core/bytes.h"

namespace halvo::address {

class PeerId {
 public:
  // The identity multihash of the key's protobuf encoding.
  [[nodiscard]] static PeerId from_public_key(const PublicKey& key);
  // A multihash: identity (code 0x00, at most 42 digest bytes) or sha2-256 (0x12, 32 bytes).
  [[nodiscard]] static Expected<PeerId> from_bytes(core::ByteView multihash);
  // The base58btc text of the multihash ("12D3KooW...", "Qm..."), or a CIDv1 with the
  // libp2p-key codec (0x72) in multibase base32 ("bafz...") or base58btc ("z...").
  [[nodiscard]] static Expected<PeerId> parse(std::string_view text);

  [[nodiscard]] const core::Bytes& bytes() const noexcept { return multihash_; }
  // Base58btc of the multihash: the canonical text.
  [[nodiscard]] std::string to_string() const;
  // CIDv1 (libp2p-key) in multibase base32 lowercase.
  [[nodiscard]] std::string to_cid_string() const;
  // The embedded key of an identity-multihash peer id; nothing for sha2-256 ids and for
  // embedded keys that are not Ed25519.
  [[nodiscard]] std::optional<PublicKey> public_key() const;
  // True when `key` is the key this peer id was derived from.
  [[nodiscard]] bool matches(const PublicKey& key) const;

  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  explicit PeerId(core::Bytes multihash) : multihash_(std::move(multihash)) {}
  core::Bytes multihash_;
};

}  // namespace halvo::address

template <>
struct std::hash<halvo::address::PeerId> {
  std::size_t operator()(const halvo::address::PeerId& id) const noexcept;
};
