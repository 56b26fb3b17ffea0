// Member forms shared by the signed signalling records (WebRTC signals and call signals): the
// UUID member and the reason enumerations.
//
// UUID members are held as 16 bytes. Written: CBOR byte string of 16 bytes (0x50 and the bytes),
// JSON the hyphenated lowercase text. Read: a text in one of the four UUID text forms, or (from
// CBOR and buffered values) a byte string of exactly 16 bytes; anything else fails expecting
// "a formatted UUID string", and a malformed text or a byte string of another length fails with
// "UUID parsing failed: " and the parser's explanation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/enums.h"
#include "codec/members.h"
#include "core/uuid.h"

namespace halvo::records {

enum class SignalCloseReason : std::uint8_t { Normal, NetworkDrop, Timeout };
enum class WebRtcRejectReason : std::uint8_t {
  Unverified,
  RateLimited,
  UnsupportedVersion,
  InvalidMediaIdentity,
  DataChannelUnavailable,
};
enum class CallRejectReason : std::uint8_t { UserDeclined, Unverified, RateLimited };

// The wire text of each reason.
[[nodiscard]] std::string_view reason_name(SignalCloseReason reason) noexcept;
[[nodiscard]] std::string_view reason_name(WebRtcRejectReason reason) noexcept;
[[nodiscard]] std::string_view reason_name(CallRejectReason reason) noexcept;

// The codec of a UUID member (see the file comment).
struct UuidMember {
  static constexpr std::string_view expecting = "a formatted UUID string";
  static codec::CodecResult<void> read_cbor(codec::CborReader& r, core::Uuid& out);
  static codec::CodecResult<void> read_json(codec::JsonReader& r, core::Uuid& out);
  static codec::CodecResult<void> read_value(const codec::Value& v, core::Uuid& out);
  static void write_cbor(codec::CborWriter& w, const core::Uuid& v) {
    w.write_bytes(core::ByteView(v.bytes.data(), v.bytes.size()));
  }
  static void write_json(codec::JsonWriter& w, const core::Uuid& v) {
    w.write_string(v.to_string());
  }
};

}  // namespace halvo::records

template <>
struct halvo::codec::EnumNames<halvo::records::SignalCloseReason> {
  static constexpr std::string_view type_name = "SignalCloseReason";
  static constexpr std::array<std::string_view, 3> names{"normal", "network_drop", "timeout"};
};
template <>
struct halvo::codec::EnumNames<halvo::records::WebRtcRejectReason> {
  static constexpr std::string_view type_name = "WebRtcRejectReason";
  static constexpr std::array<std::string_view, 5> names{
      "unverified", "rate_limited", "unsupported_version", "invalid_media_identity",
      "data_channel_unavailable"};
};
template <>
struct halvo::codec::EnumNames<halvo::records::CallRejectReason> {
  static constexpr std::string_view type_name = "CallRejectReason";
  static constexpr std::array<std::string_view, 3> names{"user_declined", "unverified",
                                                         "rate_limited"};
};
