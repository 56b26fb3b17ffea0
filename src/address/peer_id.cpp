#include "address/peer_id.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "address/base58.h"
#include "address/varint.h"

namespace halvo::address {
namespace {

constexpr std::uint64_t kIdentityCode = 0x00;
constexpr std::uint64_t kSha256Code = 0x12;
constexpr std::size_t kMaxInlineKeySize = 42;
// A one-byte code and a one-byte length before the longest identity digest.
static_assert(2 + kMaxInlineKeySize == PeerId::kMaxSize);
constexpr std::uint64_t kCidVersion1 = 0x01;
constexpr std::uint64_t kLibp2pKeyCodec = 0x72;

Expected<PeerId> invalid(std::string_view why) {
  return fail(ErrorKind::InvalidInput, fmt::format("invalid peer id: {}", why));
}

Expected<PeerId> from_cid(core::ByteView cid) {
  auto version = read_uvarint(cid);
  if (!version || version->value != kCidVersion1)
    return invalid("CID is not version 1");
  cid = cid.subspan(version->size);
  auto codec = read_uvarint(cid);
  if (!codec || codec->value != kLibp2pKeyCodec)
    return invalid("CID codec is not libp2p-key");
  return PeerId::from_bytes(cid.subspan(codec->size));
}

}  // namespace

PeerId::PeerId(core::ByteView multihash) noexcept
    : size_(static_cast<std::uint8_t>(multihash.size())) {
  // The factories refuse longer multihashes; a longer one here is a broken invariant, and
  // copying it would write past the buffer.
  if (multihash.size() > kMaxSize)
    std::abort();
  std::ranges::copy(multihash, multihash_.begin());
}

PeerId PeerId::from_public_key(const PublicKey& key) {
  const core::Bytes encoded = key.to_protobuf();
  // PublicKey holds only Ed25519 keys, whose 36-byte encoding always fits the identity
  // multihash; anything longer would be a broken invariant, never a truncated id.
  if (encoded.size() > kMaxInlineKeySize)
    std::abort();
  std::array<std::uint8_t, kMaxSize> multihash{};
  multihash[0] = kIdentityCode;
  multihash[1] = static_cast<std::uint8_t>(encoded.size());
  std::ranges::copy(encoded, multihash.begin() + 2);
  return PeerId(core::ByteView(multihash).first(2 + encoded.size()));
}

Expected<PeerId> PeerId::from_bytes(core::ByteView multihash) {
  auto code = read_uvarint(multihash);
  if (!code)
    return invalid("bad multihash code");
  auto length = read_uvarint(multihash.subspan(code->size));
  if (!length)
    return invalid("bad multihash length");
  const std::size_t header = code->size + length->size;
  if (multihash.size() - header != length->value)
    return invalid("multihash length mismatch");
  if (code->value == kIdentityCode) {
    if (length->value > kMaxInlineKeySize)
      return invalid("identity multihash too long");
  } else if (code->value == kSha256Code) {
    if (length->value != 32)
      return invalid("sha2-256 digest must be 32 bytes");
  } else {
    return invalid(fmt::format("unsupported multihash code 0x{:x}", code->value));
  }
  // Both branches bound the total to kMaxSize (2 + 42 or 2 + 32 bytes).
  return PeerId(multihash);
}

Expected<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty())
    return invalid("empty text");
  // Bare base58btc multihashes start with "1" (identity) or "Qm" (sha2-256); everything else
  // is a multibase CID.
  if (text.front() == '1' || text.starts_with("Qm")) {
    auto bytes = base58btc_decode(text);
    if (!bytes)
      return invalid("not base58btc");
    return from_bytes(*bytes);
  }
  std::optional<core::Bytes> cid;
  if (text.front() == 'b') {
    cid = base32_lower_decode(text.substr(1));
  } else if (text.front() == 'z') {
    cid = base58btc_decode(text.substr(1));
  } else {
    return invalid("unknown multibase");
  }
  if (!cid)
    return invalid("bad multibase text");
  return from_cid(*cid);
}

std::string PeerId::to_string() const {
  return base58btc_encode(bytes());
}

std::string PeerId::to_cid_string() const {
  core::Bytes cid;
  append_uvarint(cid, kCidVersion1);
  append_uvarint(cid, kLibp2pKeyCodec);
  const core::ByteView multihash = bytes();
  cid.insert(cid.end(), multihash.begin(), multihash.end());
  return "b" + base32_lower_encode(cid);
}

std::optional<PublicKey> PeerId::public_key() const {
  // from_bytes guarantees a one-byte code and a one-byte length for identity ids.
  if (size_ < 2 || multihash_[0] != kIdentityCode)
    return std::nullopt;
  auto key = PublicKey::from_protobuf(bytes().subspan(2));
  if (!key)
    return std::nullopt;
  return *key;
}

bool PeerId::matches(const PublicKey& key) const {
  return *this == from_public_key(key);
}

bool operator==(const PeerId& a, const PeerId& b) noexcept {
  return a.size_ == b.size_ && std::memcmp(a.multihash_.data(), b.multihash_.data(), a.size_) == 0;
}

std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) noexcept {
  // memcmp compares as unsigned bytes; on a common prefix the shorter id sorts first, as
  // std::vector's comparison does.
  const int c = std::memcmp(a.multihash_.data(), b.multihash_.data(), std::min(a.size_, b.size_));
  if (c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size_ <=> b.size_;
}

}  // namespace halvo::address

std::size_t std::hash<halvo::address::PeerId>::operator()(
    const halvo::address::PeerId& id) const noexcept {
  return std::hash<std::string_view>{}(halvo::core::as_text(id.bytes()));
}
