/*
 * Turns peer-id text into multihash bytes and back, and builds the multihash of an encoded public
 * key. Reading picks a decoder from the first character, strips the CID version and codec where
 * the form has them, and sends either result through the same multihash check. The varint reader
 * moves a position the caller owns, so successive calls must follow the byte layout. Malformed
 * text yields an empty optional.
 */
#include "records/detail/peer_id_text.h"

#include <array>
#include <string>

#include "crypto/sha256.h"

namespace halvo::records::detail {
namespace {

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::uint64_t kIdentityHash = 0x00;
constexpr std::uint64_t kSha256Hash = 0x12;
constexpr std::uint64_t kLibp2pKeyCodec = 0x72;
constexpr std::size_t kMaxInlineKey = 42;
// Bounds the base58 work, which grows with the square of the text length because each character
// walks all bytes produced so far.
constexpr std::size_t kMaxPeerIdText = 128;

std::optional<core::Bytes> base58btc_decode(std::string_view text) {
  if (text.empty() || text.size() > kMaxPeerIdText) {
    return std::nullopt;
  }
  core::Bytes out;  // little-endian big number
  for (char c : text) {
    const auto digit = kBase58.find(c);
    if (digit == std::string_view::npos) {
      return std::nullopt;
    }
    std::uint32_t carry = static_cast<std::uint32_t>(digit);
    for (auto& b : out) {
      carry += static_cast<std::uint32_t>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      out.push_back(static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  // Digit 0 adds nothing to an empty number, so the loop above drops leading '1's. Zeros appended
  // here stand in front once the bytes are reversed: "12" gives 00 01.
  for (char c : text) {  // each leading '1' is a leading zero byte
    if (c != '1') {
      break;
    }
    out.push_back(0);
  }
  return core::Bytes(out.rbegin(), out.rend());
}

std::optional<core::Bytes> base32_lower_decode(std::string_view text) {
  if (text.size() > kMaxPeerIdText) {
    return std::nullopt;
  }
  core::Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    }
    if (v < 0) {
      return std::nullopt;
    }
    // Old bits are not cleared but shift out at the top; only the low `bits` bits count, at most
    // 12 after the addition below.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  // "ae" is 10 bits: it emits 01 and leaves two zero bits, so it passes. "af" leaves a set bit and
  // is refused, as is a lone character with its 5 bits.
  if (bits >= 5 || (buffer & ((1U << bits) - 1)) != 0) {
    return std::nullopt;  // unused bits must be zero and fewer than one character
  }
  return out;
}

// An unsigned LEB128 varint of at most 9 bytes (multiformats unsigned-varint).
std::optional<std::uint64_t> read_varint(core::ByteView bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  // Nine groups of 7 bits end at bit 62, so the shift stays in range; a ninth byte with its high
  // bit still set means failure.
  for (int shift = 0; shift < 63; shift += 7) {
    if (pos >= bytes.size()) {
      return std::nullopt;
    }
    const std::uint8_t b = bytes[pos++];
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

bool valid_multihash(core::ByteView mh) {
  std::size_t pos = 0;
  const auto code = read_varint(mh, pos);
  const auto length = read_varint(mh, pos);
  if (!code || !length || pos + *length != mh.size()) {
    return false;
  }
  return (*code == kIdentityHash && *length <= kMaxInlineKey) ||
         (*code == kSha256Hash && *length == crypto::kSha256Size);
}

// 300 is written as AC 02; values below 128, zero included, take one byte.
void write_varint(std::uint64_t value, core::Bytes& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

std::optional<core::Bytes> peer_id_multihash(std::string_view text) {
  std::optional<core::Bytes> mh;
  if (!text.empty() && text.front() == 'b') {
    auto cid = base32_lower_decode(text.substr(1));
    if (!cid) {
      return std::nullopt;
    }
    std::size_t pos = 0;
    const auto version = read_varint(*cid, pos);
    const auto codec = read_varint(*cid, pos);
    // An empty optional compares unequal to any number, so a failed varint read is refused here
    // too.
    if (version != 1 || codec != kLibp2pKeyCodec) {
      return std::nullopt;
    }
    mh = core::Bytes(cid->begin() + static_cast<long>(pos), cid->end());
  } else if (!text.empty() && (text.front() == '1' || text.front() == 'Q')) {
    mh = base58btc_decode(text);
  }
  if (!mh || !valid_multihash(*mh)) {
    return std::nullopt;
  }
  return mh;
}

std::optional<Libp2pPublicKey> decode_libp2p_public_key(core::ByteView encoded) {
  std::size_t pos = 0;
  Libp2pPublicKey key;
  if (pos >= encoded.size() || encoded[pos++] != 0x08) {  // field 1, varint
    return std::nullopt;
  }
  const auto type = read_varint(encoded, pos);
  if (!type || pos >= encoded.size() || encoded[pos++] != 0x12) {  // field 2, bytes
    return std::nullopt;
  }
  const auto length = read_varint(encoded, pos);
  // `pos` never passes the end, so the subtraction cannot wrap; equality refuses both truncated
  // and trailing bytes.
  if (!length || *length != encoded.size() - pos) {
    return std::nullopt;
  }
  key.key_type = *type;
  key.data.assign(encoded.begin() + static_cast<long>(pos), encoded.end());
  return key;
}

core::Bytes peer_id_multihash_of_key(core::ByteView encoded_public_key) {
  core::Bytes mh;
  // An Ed25519 key encodes to 36 bytes (two tags, type, length, 32 key bytes), so it is embedded
  // whole behind 00 24.
  if (encoded_public_key.size() <= kMaxInlineKey) {
    write_varint(kIdentityHash, mh);
    write_varint(encoded_public_key.size(), mh);
    mh.insert(mh.end(), encoded_public_key.begin(), encoded_public_key.end());
  } else {
    const auto digest = crypto::sha256(encoded_public_key);
    write_varint(kSha256Hash, mh);
    write_varint(digest.size(), mh);
    mh.insert(mh.end(), digest.begin(), digest.end());
  }
  return mh;
}

// Multiplies by 256 and adds, the mirror of the decoder: the single byte 3A (58) leaves the digits
// 0, 1 and reads "21".
std::string base58btc_encode(core::ByteView bytes) {
  std::string digits;  // little-endian base-58 digits
  for (std::uint8_t b : bytes) {
    std::uint32_t carry = b;
    for (auto& d : digits) {
      carry += static_cast<std::uint32_t>(d) << 8;
      d = static_cast<char>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<char>(carry % 58));
      carry /= 58;
    }
  }
  std::string text;
  for (std::uint8_t b : bytes) {
    if (b != 0) {
      break;
    }
    text.push_back('1');
  }
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    text.push_back(kBase58[static_cast<std::size_t>(*it)]);
  }
  return text;
}

}  // namespace halvo::records::detail
