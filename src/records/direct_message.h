// DirectRequest and DirectResponse: one sealed message from a device to a peer and the peer's
// answer, on "/halvo/direct-message/1.0.0" (CBOR), in realtime-bridge payloads (CBOR), in WebRTC
// data frames and mailbox payloads (JSON).
//
// CBOR: one definite map, members in declaration order; a request has 12 entries, 13 with
// `sender_device_descriptor` (left out when absent); a response always 4 (`reason` null when
// absent). Readers take definite or indefinite maps, skip unknown keys, refuse duplicates and
// missing required members ("duplicate field `m`", "missing field `m`"), read a missing
// `supports_transfer_control` as false and null/undefined optional members as absent; input after
// the map is left unread. JSON: the same members as a compact object; read from a buffered value
// as an object (names or member indexes as keys) or a positional array (a request needs its
// first 11 values, a response its first 3).
//
// The records are plain values; clone() is a deep copy.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/app_error.h"
#include "records/device_descriptor.h"
#include "records/envelope.h"

namespace halvo::records {

inline constexpr std::string_view kDirectMessageProtocol = "/halvo/direct-message/1.0.0";
inline constexpr std::size_t kDirectRequestLimit = 1048576;
inline constexpr std::size_t kDirectResponseLimit = 4096;

inline constexpr std::string_view kStatusReceived = "received";
inline constexpr std::string_view kStatusRejected = "rejected";

// Refusal reasons of the direct-message responder, in the order they are judged.
namespace direct_reason {
inline constexpr std::string_view kUnsupportedProtocolVersion = "unsupported_protocol_version";
inline constexpr std::string_view kUnsupportedEnvelopeVersion = "unsupported_envelope_version";
inline constexpr std::string_view kProfileLocked = "profile_locked";
inline constexpr std::string_view kStorageUnavailable = "storage_unavailable";
inline constexpr std::string_view kInvalidEnvelope = "invalid_envelope";
inline constexpr std::string_view kMessageIdMismatch = "message_id_mismatch";
inline constexpr std::string_view kSenderKeyMismatch = "sender_key_mismatch";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kInternalError = "internal_error";
}  // namespace direct_reason

struct DirectRequest {
  std::string protocol_version;
  std::int64_t message_envelope_version = 0;
  std::string crypto_suite_version;
  std::string message_id;
  std::string envelope_json;
  std::string sender_display_name;
  std::string sender_peer_id;
  std::string sender_public_key;
  std::string sender_fingerprint;
  std::vector<std::string> sender_listen_addresses;
  std::string created_at;
  bool supports_transfer_control = false;
  std::optional<DeviceDescriptor> sender_device_descriptor;

  static const codec::RecordTable<DirectRequest>& codec_table();

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] static codec::CodecResult<DirectRequest> deserialize_cbor(
      codec::CborReader& reader);
  // The JSON object as the next value of `writer` (a member value or a whole text).
  void serialize_json(codec::JsonWriter& writer) const;
  // From a buffered value taken out of a tagged JSON record.
  [[nodiscard]] static codec::CodecResult<DirectRequest> deserialize_content(
      const codec::Value& value);
  [[nodiscard]] DirectRequest clone() const { return *this; }

  friend bool operator==(const DirectRequest&, const DirectRequest&) = default;
};

// The request a sender writes for a sealed envelope: the fixed protocol and suite texts, version
// 2, transfer control supported, and the envelope's id and sender key.
[[nodiscard]] DirectRequest build_direct_request(
    const MessageEnvelope& envelope, std::string sender_display_name, std::string sender_peer_id,
    std::string sender_fingerprint, std::vector<std::string> sender_listen_addresses,
    std::string created_at, std::optional<DeviceDescriptor> sender_device_descriptor);

struct DirectResponse {
  std::string message_id;
  std::string status;
  std::optional<std::string> reason;
  bool supports_transfer_control = false;

  static const codec::RecordTable<DirectResponse>& codec_table();

  [[nodiscard]] static DirectResponse received(std::string_view message_id);
  [[nodiscard]] static DirectResponse rejected(std::string_view message_id,
                                               std::string_view reason);
  [[nodiscard]] static DirectResponse rejected_owned(std::string_view message_id,
                                                     std::string reason);

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] static codec::CodecResult<DirectResponse> deserialize_cbor(
      codec::CborReader& reader);
  void serialize_json(codec::JsonWriter& writer) const;
  [[nodiscard]] static codec::CodecResult<DirectResponse> deserialize_content(
      const codec::Value& value);
  [[nodiscard]] DirectResponse clone() const { return *this; }

  friend bool operator==(const DirectResponse&, const DirectResponse&) = default;
};

// The reason a responder sends when storing a message failed with `error`: the error's code, and
// for variants with a fixed phrase ": " and that phrase. Detail texts (which may hold SQL, paths
// or other internals) are never included; the result is at most kMaxRefusalReasonBytes.
inline constexpr std::size_t kMaxRefusalReasonBytes = 200;
[[nodiscard]] std::string refusal_reason(const core::AppError& error);

// The first two judgements of the responder: the protocol text and the version/suite pair.
[[nodiscard]] std::optional<std::string_view> direct_request_version_refusal(
    const DirectRequest& request);

// The envelope judgements: `envelope_json` must read as an envelope whose message id and sender
// key equal the request's. Gives the envelope, or the refusal reason.
[[nodiscard]] std::expected<MessageEnvelope, std::string_view> direct_request_envelope(
    const DirectRequest& request);

}  // namespace halvo::records
