/*
 * Reads and writes STUN messages as raw bytes in network order. StunMessage::parse checks the
 * framing and the fingerprint, copies the datagram and records attributes as offsets into that
 * copy; the find functions and the integrity checks then work from those offsets. It does not
 * check integrity, because that needs a key: the caller must do so with one of the verify
 * functions before relying on the contents. StunBuilder appends attributes to one buffer and keeps
 * the header length current after each, with integrity added after the ordinary attributes and
 * FINGERPRINT at the end.
 */
#include "turn/stun_message.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "crypto/random.h"
#include "crypto/secret.h"

namespace halvo::turn {

namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554e;
constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha256Size = 32;

std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 as a signed
// int would not fit.
std::uint32_t read_u32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

void put_u16(core::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(core::Bytes& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}

// Rounds up to the 4-byte boundary on which attributes start: 0 stays 0, 5 becomes 8 and 8 stays
// 8.
std::size_t padded(std::size_t length) {
  return (length + 3) & ~static_cast<std::size_t>(3);
}

// The comprehension-required attributes this reader understands: those of STUN, TURN and the
// ICE attributes a STUN message may carry. Knowing one means the probe may safely ignore it.
bool known_required(std::uint16_t type) {
  switch (type) {
    case stun_attr::kMappedAddress:
    case 0x0003:  // CHANGE-REQUEST (RFC 5780)
    case stun_attr::kUsername:
    case stun_attr::kMessageIntegrity:
    case stun_attr::kErrorCode:
    case stun_attr::kUnknownAttributes:
    case stun_attr::kChannelNumber:
    case stun_attr::kLifetime:
    case stun_attr::kXorPeerAddress:
    case stun_attr::kData:
    case stun_attr::kRealm:
    case stun_attr::kNonce:
    case stun_attr::kXorRelayedAddress:
    case stun_attr::kRequestedAddressFamily:
    case stun_attr::kEvenPort:
    case stun_attr::kRequestedTransport:
    case stun_attr::kDontFragment:
    case stun_attr::kMessageIntegritySha256:
    case stun_attr::kPasswordAlgorithm:
    case stun_attr::kUserhash:
    case stun_attr::kXorMappedAddress:
    case stun_attr::kReservationToken:
    case 0x0024:  // PRIORITY (ICE)
    case 0x0025:  // USE-CANDIDATE (ICE)
    case 0x0026:  // PADDING (RFC 5780)
    case 0x0027:  // RESPONSE-PORT (RFC 5780)
      return true;
    default:
      return false;
  }
}

// Entry i is the CRC remainder of the single byte i, worked out bit by bit from the lowest bit up.
// The constexpr object below has it computed at compile time, so crc32 needs one lookup per byte
// and no set-up at run time.
struct Crc32Table {
  std::array<std::uint32_t, 256> entries{};
  constexpr Crc32Table() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) {
        c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      }
      entries[i] = c;
    }
  }
};
constexpr Crc32Table kCrcTable;

// The message bytes up to `end` with the header length set as if the message ended after an
// attribute of `attribute_size` bytes starting at `end` (RFC 8489 sections 14.5, 14.6, 14.7).
core::Bytes covered_prefix(const core::Bytes& bytes, std::size_t end, std::size_t attribute_size) {
  core::Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
  // The length excludes the header, so end must not be below kStunHeaderSize. With 8 bytes of
  // attributes before a SHA-1 integrity attribute of 4 + 20 bytes, the length is 8 + 24 = 32, even
  // if a FINGERPRINT follows and the received header says 40.
  const std::size_t length = end - kStunHeaderSize + attribute_size;
  prefix[2] = static_cast<std::uint8_t>(length >> 8);
  prefix[3] = static_cast<std::uint8_t>(length);
  return prefix;
}

core::Bytes hmac(const EVP_MD* md, core::ByteView key, core::ByteView data) {
  // The buffer starts at the largest digest size and is cut to the real one afterwards; an empty
  // result means that the HMAC failed.
  core::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  // A key of length zero still needs a non-null pointer for OpenSSL.
  static const std::uint8_t kEmpty = 0;
  if (HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(),
           data.size(), out.data(), &size) == nullptr) {
    return {};
  }
  out.resize(size);
  return out;
}

}  // namespace

std::string_view describe(StunParseError error) {
  switch (error) {
    case StunParseError::TooShort:
      return "shorter than a STUN header";
    case StunParseError::NotStun:
      return "not a STUN message";
    case StunParseError::BadMagicCookie:
      return "wrong magic cookie";
    case StunParseError::BadLength:
      return "message length does not match the datagram";
    case StunParseError::AttributePastEnd:
      return "attribute runs past the end of the message";
    case StunParseError::UnknownRequired:
      return "unknown comprehension-required attribute";
    case StunParseError::FingerprintNotLast:
      return "FINGERPRINT is not the last attribute";
    case StunParseError::BadFingerprint:
      return "FINGERPRINT does not match";
  }
  return "unreadable STUN message";
}

// The standard CRC-32, with the register inverted at the start and at the end: the text
// "123456789" gives 0xCBF43926.
std::uint32_t crc32(core::ByteView data) {
  std::uint32_t c = 0xFFFFFFFFU;
  for (std::uint8_t byte : data) {
    c = kCrcTable.entries[(c ^ byte) & 0xFFU] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFU;
}

TransactionId new_transaction_id() {
  TransactionId id{};
  crypto::random_bytes(id);
  return id;
}

// Returns a message only when the whole datagram is one well-formed STUN message; otherwise
// nullopt, with the reason in `error` when that is not null. On success `error` is left untouched,
// so it says nothing by itself.
std::optional<StunMessage> StunMessage::parse(core::ByteView datagram, StunParseError* error) {
  auto fail = [error](StunParseError e) -> std::optional<StunMessage> {
    if (error != nullptr) {
      *error = e;
    }
    return std::nullopt;
  };
  if (datagram.size() < kStunHeaderSize) {
    return fail(StunParseError::TooShort);
  }
  const std::uint8_t* p = datagram.data();
  const std::uint16_t type = read_u16(p);
  // The top two bits of a STUN message are zero, which tells it apart from other traffic on the
  // same socket, such as TURN ChannelData.
  if ((type & 0xC000) != 0) {
    return fail(StunParseError::NotStun);
  }
  if (read_u32(p + 4) != kMagicCookie) {
    return fail(StunParseError::BadMagicCookie);
  }
  // The length counts the body alone and must account for the datagram exactly, so trailing bytes
  // are refused as well as truncation.
  const std::size_t length = read_u16(p + 2);
  if (length % 4 != 0 || kStunHeaderSize + length != datagram.size()) {
    return fail(StunParseError::BadLength);
  }

  StunMessage message;
  // The message owns a copy, so the attribute offsets stay usable after the caller's buffer is
  // gone.
  message.bytes_.assign(datagram.begin(), datagram.end());
  // The two class bits sit inside the method bits, at positions 4 and 8, and have to be picked
  // out. Type 0x0113 gives method 0x003 and class 3, an error response to Allocate.
  message.method_ =
      static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  message.class_ = static_cast<StunClass>(((type >> 4) & 0x1) | ((type >> 7) & 0x2));
  std::memcpy(message.transaction_.data(), p + 8, message.transaction_.size());

  std::size_t at = kStunHeaderSize;
  bool after_integrity = false;
  bool after_integrity_sha256 = false;
  while (at < datagram.size()) {
    if (datagram.size() - at < 4) {
      return fail(StunParseError::AttributePastEnd);
    }
    const std::uint16_t attr_type = read_u16(p + at);
    const std::size_t attr_length = read_u16(p + at + 2);
    // At least 4 bytes remain at this point, so the subtraction cannot wrap. The padding has to
    // fit as well, because the next attribute is looked for after it.
    const std::size_t room = datagram.size() - at - 4;
    if (attr_length > room || padded(attr_length) > room) {
      return fail(StunParseError::AttributePastEnd);
    }
    const StunAttribute attribute{attr_type, at, attr_length};
    at += 4 + padded(attr_length);

    // This comes before the skip rules below, so the fingerprint is checked even after an
    // integrity attribute. The CRC covers all bytes before the attribute, including a header
    // length that already counts it. A message without FINGERPRINT is accepted, and one that has
    // it does not list it among the attributes.
    if (attr_type == stun_attr::kFingerprint) {
      if (at != datagram.size()) {
        return fail(StunParseError::FingerprintNotLast);
      }
      if (attr_length != 4) {
        return fail(StunParseError::BadFingerprint);
      }
      const std::uint32_t expected =
          crc32(core::ByteView(datagram.data(), attribute.offset)) ^ kFingerprintXor;
      if (read_u32(p + attribute.offset + 4) != expected) {
        return fail(StunParseError::BadFingerprint);
      }
      continue;
    }
    // From here on the order of the checks decides what is kept. Attributes behind an integrity
    // attribute are not covered by it, so they are dropped rather than recorded, and the find
    // functions cannot return them. An unknown required type there is ignored too instead of
    // failing the message.
    if (after_integrity_sha256) {
      continue;  // only FINGERPRINT may follow MESSAGE-INTEGRITY-SHA256
    }
    if (attr_type == stun_attr::kMessageIntegritySha256) {
      message.integrity_sha256_ = attribute;
      after_integrity_sha256 = true;
      continue;
    }
    if (after_integrity) {
      continue;  // only the SHA-256 integrity and FINGERPRINT may follow MESSAGE-INTEGRITY
    }
    if (attr_type == stun_attr::kMessageIntegrity) {
      message.integrity_ = attribute;
      after_integrity = true;
      continue;
    }
    // Types below 0x8000 are comprehension-required, so an unknown one makes the message unusable.
    // Unknown types from 0x8000 up are optional and are kept, so that find can still return them.
    if (attr_type < 0x8000 && !known_required(attr_type)) {
      return fail(StunParseError::UnknownRequired);
    }
    message.attributes_.push_back(attribute);
  }
  return message;
}

// Returns the first attribute of the type; later duplicates are not seen. The view skips the
// 4-byte attribute header, leaves out the padding and points into this message's buffer, so it
// must not outlive the message.
std::optional<core::ByteView> StunMessage::find(std::uint16_t type) const {
  for (const auto& attribute : attributes_) {
    if (attribute.type == type) {
      return core::ByteView(bytes_.data() + attribute.offset + 4, attribute.length);
    }
  }
  return std::nullopt;
}

// Unlike find, this hands out a copy, which may outlive the message.
std::optional<std::string> StunMessage::find_text(std::uint16_t type) const {
  auto value = find(type);
  if (!value) {
    return std::nullopt;
  }
  return std::string(core::as_text(*value));
}

std::optional<std::uint32_t> StunMessage::find_u32(std::uint16_t type) const {
  auto value = find(type);
  if (!value || value->size() != 4) {
    return std::nullopt;
  }
  return read_u32(value->data());
}

std::optional<TransportAddress> StunMessage::find_xor_address(std::uint16_t type) const {
  auto value = find(type);
  if (!value || value->size() < 4) {
    return std::nullopt;
  }
  const std::uint8_t* v = value->data();
  TransportAddress address;
  const std::uint8_t family = v[1];
  std::size_t ip_size = 0;
  if (family == 0x01) {
    ip_size = 4;
  } else if (family == 0x02) {
    ip_size = 16;
    address.ipv6 = true;
  } else {
    return std::nullopt;
  }
  // The size must be exactly 8 for IPv4 or 20 for IPv6; this is what keeps the loop below inside
  // the value.
  if (value->size() != 4 + ip_size) {
    return std::nullopt;
  }
  // The port is XORed with the upper half of the magic cookie: port 3478 (0x0D96) travels as
  // 0x2C84, and the same XOR brings it back.
  address.port = static_cast<std::uint16_t>(read_u16(v + 2) ^ (kMagicCookie >> 16));
  // The address is XORed with the magic cookie and, for IPv6, the transaction id after it.
  std::array<std::uint8_t, 16> mask{};
  mask[0] = 0x21;
  mask[1] = 0x12;
  mask[2] = 0xA4;
  mask[3] = 0x42;
  std::memcpy(mask.data() + 4, transaction_.data(), transaction_.size());
  for (std::size_t i = 0; i < ip_size; ++i) {
    address.ip[i] = static_cast<std::uint8_t>(v[4 + i] ^ mask[i]);
  }
  return address;
}

std::optional<std::pair<int, std::string>> StunMessage::error_code() const {
  auto value = find(stun_attr::kErrorCode);
  if (!value || value->size() < 4) {
    return std::nullopt;
  }
  // The class is in the low three bits of the third byte and the rest of the code in the fourth,
  // so 04 26 in hex reads as 4 * 100 + 38 = 438. Results outside 300 to 699 are refused, and the
  // reason phrase after them may be empty.
  const int code_class = (*value)[2] & 0x07;
  const int number = (*value)[3];
  if (code_class < 3 || code_class > 6 || number > 99) {
    return std::nullopt;
  }
  return std::pair{code_class * 100 + number, std::string(core::as_text(value->subspan(4)))};
}

// The MAC is recomputed over the bytes before the attribute, with the header length adjusted to
// end at it, because a sender computes it before adding anything behind it. A message without the
// attribute fails.
bool StunMessage::verify_integrity(core::ByteView key) const {
  if (!integrity_ || integrity_->length != kSha1Size) {
    return false;
  }
  const auto prefix = covered_prefix(bytes_, integrity_->offset, 4 + kSha1Size);
  const auto mac = hmac(EVP_sha1(), key, prefix);
  return crypto::constant_time_equal(
      mac, core::ByteView(bytes_.data() + integrity_->offset + 4, kSha1Size));
}

bool StunMessage::verify_integrity_sha256(core::ByteView key) const {
  // RFC 8489 section 14.6: 16 to 32 bytes, a multiple of 4, a prefix of the HMAC.
  if (!integrity_sha256_ || integrity_sha256_->length < 16 ||
      integrity_sha256_->length > kSha256Size || integrity_sha256_->length % 4 != 0) {
    return false;
  }
  const std::size_t size = integrity_sha256_->length;
  // The length used is that of the attribute as received: a MAC cut to 16 bytes counts as 4 + 16 =
  // 20, not 36.
  const auto prefix = covered_prefix(bytes_, integrity_sha256_->offset, 4 + size);
  auto mac = hmac(EVP_sha256(), key, prefix);
  if (mac.size() < size) {
    return false;
  }
  // Only as many leading bytes are compared as the sender sent, hence the cut before the
  // comparison.
  mac.resize(size);
  return crypto::constant_time_equal(
      mac, core::ByteView(bytes_.data() + integrity_sha256_->offset + 4, size));
}

// Writes the 20-byte header, spreading method and class bits as parse gathers them: method 0x003
// with class 2 becomes 0x0103. The length stays 0 until the first attribute is added. The
// transaction id is also stored, since add_xor_address needs it for its mask.
StunBuilder::StunBuilder(std::uint16_t method, StunClass message_class,
                         const TransactionId& transaction)
    : transaction_(transaction) {
  const auto c = static_cast<std::uint16_t>(message_class);
  const auto type =
      static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                 ((method & 0x0F80) << 2) | ((c & 0x1) << 4) | ((c & 0x2) << 7));
  put_u16(bytes_, type);
  put_u16(bytes_, 0);
  put_u32(bytes_, kMagicCookie);
  bytes_.insert(bytes_.end(), transaction.begin(), transaction.end());
}

void StunBuilder::set_length(std::size_t body_length) {
  bytes_[2] = static_cast<std::uint8_t>(body_length >> 8);
  bytes_[3] = static_cast<std::uint8_t>(body_length);
}

// The attribute's own length field leaves out the padding, while the header length includes it: a
// 5-byte value is written with length 5 and 3 zero bytes, and the body grows by 4 + 8 = 12.
void StunBuilder::add(std::uint16_t type, core::ByteView value) {
  put_u16(bytes_, type);
  put_u16(bytes_, static_cast<std::uint16_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  bytes_.resize(bytes_.size() + padded(value.size()) - value.size(), 0);
  set_length(bytes_.size() - kStunHeaderSize);
}

void StunBuilder::add_u32(std::uint16_t type, std::uint32_t value) {
  core::Bytes v;
  put_u32(v, value);
  add(type, v);
}

// Mirrors find_xor_address, since XOR with the same mask undoes itself. The mask depends on the
// transaction id for IPv6, so such an attribute can only be read back within a message of the same
// transaction.
void StunBuilder::add_xor_address(std::uint16_t type, const TransportAddress& address) {
  core::Bytes v;
  v.push_back(0);
  v.push_back(address.ipv6 ? 0x02 : 0x01);
  put_u16(v, static_cast<std::uint16_t>(address.port ^ (kMagicCookie >> 16)));
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::memcpy(mask.data() + 4, transaction_.data(), transaction_.size());
  const std::size_t size = address.ipv6 ? 16 : 4;
  for (std::size_t i = 0; i < size; ++i) {
    v.push_back(static_cast<std::uint8_t>(address.ip[i] ^ mask[i]));
  }
  add(type, v);
}

// Call this after every attribute that the MAC is to protect. The MAC is taken before the
// attribute exists, over a copy whose header length already counts its 24 bytes; add then sets
// that same length in the real buffer.
void StunBuilder::add_message_integrity(core::ByteView key) {
  const std::size_t end = bytes_.size();
  const auto mac = hmac(EVP_sha1(), key, covered_prefix(bytes_, end, 4 + kSha1Size));
  add(stun_attr::kMessageIntegrity, mac);
}

// Writes the full 32 bytes, never a shortened MAC. When it follows the SHA-1 attribute, it covers
// that one too.
void StunBuilder::add_message_integrity_sha256(core::ByteView key) {
  const std::size_t end = bytes_.size();
  const auto mac = hmac(EVP_sha256(), key, covered_prefix(bytes_, end, 4 + kSha256Size));
  add(stun_attr::kMessageIntegritySha256, mac);
}

void StunBuilder::add_fingerprint() {
  // The CRC must see the final header length, so the 8 bytes of this attribute are counted before
  // it is computed: a body of 32 is set to 40. Adding anything afterwards would make parse refuse
  // the message, as FINGERPRINT would no longer be last.
  set_length(bytes_.size() - kStunHeaderSize + 8);
  const std::uint32_t value = crc32(bytes_) ^ kFingerprintXor;
  add_u32(stun_attr::kFingerprint, value);
}

}  // namespace halvo::turn
