// STUN messages (RFC 8489) with the TURN methods and attributes (RFC 8656) that the relay probe
// uses: a bounded reader, a writer, MESSAGE-INTEGRITY (HMAC-SHA1), MESSAGE-INTEGRITY-SHA256 and
// FINGERPRINT.
//
// The reader takes one whole datagram and never reads past it: the header's length must match
// the datagram exactly, every attribute and its padding must fit, and a FINGERPRINT, when
// present, must be the last attribute and must match. Attributes after MESSAGE-INTEGRITY are
// ignored except MESSAGE-INTEGRITY-SHA256 and FINGERPRINT, and after MESSAGE-INTEGRITY-SHA256
// except FINGERPRINT (RFC 8489 section 14.5), so nothing unauthenticated is read from an
// authenticated message. An unknown comprehension-required attribute (type below 0x8000) makes
// the message unreadable, as a client must treat such an answer as a failed transaction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "turn/transport_address.h"

namespace halvo::turn {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderSize = 20;

enum class StunClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace stun_method {
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kChannelBind = 0x009;
}  // namespace stun_method

namespace stun_attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t kEvenPort = 0x0018;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kDontFragment = 0x001A;
inline constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t kPasswordAlgorithm = 0x001D;
inline constexpr std::uint16_t kUserhash = 0x001E;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kReservationToken = 0x0022;
inline constexpr std::uint16_t kPasswordAlgorithms = 0x8002;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
}  // namespace stun_attr

using TransactionId = std::array<std::uint8_t, 12>;

// Why a datagram is not a readable STUN message.
enum class StunParseError {
  TooShort,            // shorter than the 20-byte header
  NotStun,             // the two leading bits are not zero
  BadMagicCookie,      // bytes 4-7 are not 0x2112A442
  BadLength,           // the length is not a multiple of 4 or does not match the datagram
  AttributePastEnd,    // an attribute header, value or padding runs past the message
  UnknownRequired,     // an unknown comprehension-required attribute
  FingerprintNotLast,  // FINGERPRINT followed by another attribute
  BadFingerprint,      // FINGERPRINT does not match the message
};
[[nodiscard]] std::string_view describe(StunParseError error);

struct StunAttribute {
  std::uint16_t type = 0;
  std::size_t offset = 0;  // of the attribute's header in the message bytes
  std::size_t length = 0;  // of the value, without padding
};

// A read message. It owns a copy of the datagram; views it hands out live as long as it does.
class StunMessage {
 public:
  [[nodiscard]] static std::optional<StunMessage> parse(core::ByteView datagram,
                                                        StunParseError* error = nullptr);

  [[nodiscard]] std::uint16_t method() const { return method_; }
  [[nodiscard]] StunClass message_class() const { return class_; }
  [[nodiscard]] const TransactionId& transaction_id() const { return transaction_; }
  [[nodiscard]] const core::Bytes& bytes() const { return bytes_; }
  // The attributes that count, in order (see the header comment for those left out).
  [[nodiscard]] const std::vector<StunAttribute>& attributes() const { return attributes_; }

  // The value of the first attribute of that type.
  [[nodiscard]] std::optional<core::ByteView> find(std::uint16_t type) const;
  [[nodiscard]] std::optional<std::string> find_text(std::uint16_t type) const;
  [[nodiscard]] std::optional<std::uint32_t> find_u32(std::uint16_t type) const;
  // An XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS or XOR-RELAYED-ADDRESS; none when absent or
  // malformed (wrong size for its family, unknown family).
  [[nodiscard]] std::optional<TransportAddress> find_xor_address(std::uint16_t type) const;
  // ERROR-CODE as {code 300-699, reason}; none when absent or malformed.
  [[nodiscard]] std::optional<std::pair<int, std::string>> error_code() const;

  // Whether the message carries a MESSAGE-INTEGRITY (SHA-1) or MESSAGE-INTEGRITY-SHA256 that
  // matches `key`. False when the attribute is absent or of a size the RFC does not allow.
  [[nodiscard]] bool verify_integrity(core::ByteView key) const;
  [[nodiscard]] bool verify_integrity_sha256(core::ByteView key) const;
  [[nodiscard]] bool has_integrity() const { return integrity_.has_value(); }
  [[nodiscard]] bool has_integrity_sha256() const { return integrity_sha256_.has_value(); }

 private:
  core::Bytes bytes_;
  std::uint16_t method_ = 0;
  StunClass class_ = StunClass::Request;
  TransactionId transaction_{};
  std::vector<StunAttribute> attributes_;
  std::optional<StunAttribute> integrity_;
  std::optional<StunAttribute> integrity_sha256_;
};

// Writes one message: attributes in the order added, each padded with zeros to 4 bytes; the
// integrity attributes and FINGERPRINT, when wanted, last and in that order.
class StunBuilder {
 public:
  StunBuilder(std::uint16_t method, StunClass message_class, const TransactionId& transaction);

  void add(std::uint16_t type, core::ByteView value);
  void add_text(std::uint16_t type, std::string_view text) { add(type, core::as_bytes(text)); }
  void add_u32(std::uint16_t type, std::uint32_t value);
  void add_xor_address(std::uint16_t type, const TransportAddress& address);
  void add_message_integrity(core::ByteView key);
  void add_message_integrity_sha256(core::ByteView key);
  void add_fingerprint();

  [[nodiscard]] const core::Bytes& bytes() const { return bytes_; }

 private:
  void set_length(std::size_t body_length);

  core::Bytes bytes_;
  TransactionId transaction_;
};

// A fresh random transaction id.
[[nodiscard]] TransactionId new_transaction_id();
// The CRC-32 of ISO 3309 / ITU-T V.42 that FINGERPRINT is made of (before its XOR).
[[nodiscard]] std::uint32_t crc32(core::ByteView data);

}  // namespace halvo::turn
