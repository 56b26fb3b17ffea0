// Peer ids: the multihash of a peer's protobuf-encoded public key (peer-ids specification).
// Ed25519 keys are short enough for the identity multihash, so their peer ids embed the key;
// sha2-256 peer ids (of larger key types) are read and compared but carry no key.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "address/error.h"
#include "address/keys.h"
#include "core/bytes.h"

namespace halvo::address {

// The multihash is held inline, so a peer id copies as a plain 45-byte value and never
// allocates; peer ids are copied into every event, map key and connection record.
class PeerId {
 public:
  // The longest multihash a peer id holds: a one-byte code, a one-byte length and 42 bytes of
  // identity digest. Both codes and both lengths fit one varint byte, and from_bytes accepts
  // only minimal varints, so no valid multihash is longer.
  static constexpr std::size_t kMaxSize = 44;

  // The identity multihash of the key's protobuf encoding.
  [[nodiscard]] static PeerId from_public_key(const PublicKey& key);
  // A multihash: identity (code 0x00, at most 42 digest bytes) or sha2-256 (0x12, 32 bytes).
  [[nodiscard]] static Expected<PeerId> from_bytes(core::ByteView multihash);
  // The base58btc text of the multihash ("12D3KooW...", "Qm..."), or a CIDv1 with the
  // libp2p-key codec (0x72) in multibase base32 ("bafz...") or base58btc ("z...").
  [[nodiscard]] static Expected<PeerId> parse(std::string_view text);

  // The multihash, viewed inside this object: the view ends with it and does not follow a move
  // (as a vector's buffer would).
  [[nodiscard]] core::ByteView bytes() const noexcept { return {multihash_.data(), size_}; }
  // Base58btc of the multihash: the canonical text.
  [[nodiscard]] std::string to_string() const;
  // CIDv1 (libp2p-key) in multibase base32 lowercase.
  [[nodiscard]] std::string to_cid_string() const;
  // The embedded key of an identity-multihash peer id; nothing for sha2-256 ids and for
  // embedded keys that are not Ed25519.
  [[nodiscard]] std::optional<PublicKey> public_key() const;
  // True when `key` is the key this peer id was derived from.
  [[nodiscard]] bool matches(const PublicKey& key) const;

  // Lexicographic over the multihash bytes, a prefix before its extensions: the order of the
  // byte vectors peer ids were kept in before, which sorted containers rely on.
  friend bool operator==(const PeerId& a, const PeerId& b) noexcept;
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) noexcept;

 private:
  // `multihash` is at most kMaxSize bytes: the factories check it before they call (a longer
  // one aborts).
  explicit PeerId(core::ByteView multihash) noexcept;

  // Bytes past size_ stay zero.
  std::array<std::uint8_t, kMaxSize> multihash_{};
  std::uint8_t size_ = 0;
};

}  // namespace halvo::address

template <>
struct std::hash<halvo::address::PeerId> {
  std::size_t operator()(const halvo::address::PeerId& id) const noexcept;
};
