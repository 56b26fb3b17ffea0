// The Data Channel Establishment Protocol (RFC 8832) and the payload protocol ids of WebRTC data
// channels (RFC 8831 section 8): one header shared by the writer and the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace halvo::webrtc::dcep {

// SCTP payload protocol identifiers (IANA "SCTP Payload Protocol Identifiers").
inline constexpr std::uint32_t kPpidControl = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

// Message types (RFC 8832 section 8.2.1).
inline constexpr std::uint8_t kMessageAck = 0x02;
inline constexpr std::uint8_t kMessageOpen = 0x03;

// Channel types (RFC 8832 section 5.1): reliable and ordered is 0x00; 0x80 marks unordered.
inline constexpr std::uint8_t kChannelReliable = 0x00;
// The "normal" priority of RFC 8831 section 6.4.
inline constexpr std::uint16_t kPriorityNormal = 256;

// DATA_CHANNEL_OPEN: 12 fixed bytes, then label and protocol.
inline constexpr std::size_t kOpenHeaderSize = 12;

struct OpenMessage {
  std::uint8_t channel_type = kChannelReliable;
  std::uint16_t priority = kPriorityNormal;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;

  friend bool operator==(const OpenMessage&, const OpenMessage&) = default;
};

[[nodiscard]] core::Bytes encode_open(const OpenMessage& open);
[[nodiscard]] core::Bytes encode_ack();
// Nothing when the message is short, of another type, or its lengths disagree with its size.
[[nodiscard]] std::optional<OpenMessage> parse_open(core::ByteView message);

}  // namespace halvo::webrtc::dcep
