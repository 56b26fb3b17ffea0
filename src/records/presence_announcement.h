// Presence announcements: the signed notice of the relay circuits that reach a node right now
// ("/halvo/presence/1.0.0", CBOR; inside signed HTTPS helper requests and route-query answers,
// JSON), and the receiver's answer.
//
// Forms (member tables of codec/members.h): a CBOR map of 7 entries, or 8 with the device
// descriptor; a compact JSON object of the same members; an absent descriptor is left out, never
// written as null. Readers take a CBOR map (definite or indefinite), a JSON object or a JSON
// array of the members in order (the descriptor may be missing), skip unknown members and refuse
// duplicates and missing members with the record-level texts. The readers check form only.
//
// Signing bytes: "halvo-presence-announcement/1" and a zero byte; the peer id, the public key
// text, then each circuit route (sorted bytewise, duplicates dropped), each followed by a zero
// byte; created_at and a zero byte; expires_at with nothing after it. The zero byte is the only
// separator, so a member holding one could move the field boundaries; such members are refused
// when signing and when checking.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/app_error.h"
#include "core/bytes.h"
#include "records/device_descriptor.h"

namespace halvo::records {

inline constexpr std::string_view kPresenceProtocol = "/halvo/presence/1.0.0";
inline constexpr std::string_view kPresenceDomain = "halvo-presence-announcement/1";
inline constexpr std::string_view kPresenceAck = "ack";
inline constexpr std::string_view kPresenceRejected = "rejected";

struct PresenceAnnouncementRequest {
  std::string protocol_version;
  std::string sender_peer_id;
  std::string sender_public_key;
  std::vector<std::string> circuit_routes;
  std::string created_at;
  std::string expires_at;
  std::string sender_signature;
  std::optional<DeviceDescriptor> sender_device_descriptor;

  static const codec::RecordTable<PresenceAnnouncementRequest>& codec_table();
  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] static codec::CodecResult<PresenceAnnouncementRequest> deserialize_cbor(
      codec::CborReader& reader);
  void serialize_json(codec::JsonWriter& writer) const;
  [[nodiscard]] std::string to_json() const;
  // One JSON value at the reader's position.
  [[nodiscard]] static codec::CodecResult<PresenceAnnouncementRequest> deserialize(
      codec::JsonReader& reader);

  friend bool operator==(const PresenceAnnouncementRequest&,
                         const PresenceAnnouncementRequest&) = default;
};

struct PresenceAnnouncementResponse {
  std::string status;
  std::optional<std::string> reason;

  static const codec::RecordTable<PresenceAnnouncementResponse>& codec_table();
  [[nodiscard]] static PresenceAnnouncementResponse ack();
  [[nodiscard]] static PresenceAnnouncementResponse rejected(std::string_view reason);

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] static codec::CodecResult<PresenceAnnouncementResponse> deserialize_cbor(
      codec::CborReader& reader);
  [[nodiscard]] static codec::CodecResult<PresenceAnnouncementResponse> deserialize(
      codec::JsonReader& reader);

  friend bool operator==(const PresenceAnnouncementResponse&,
                         const PresenceAnnouncementResponse&) = default;
};

// The signed bytes (see the file comment); the caller's list is not changed. Internal
// "presence announcement member holds a zero byte" when a member holds one.
[[nodiscard]] core::Result<core::Bytes> presence_announcement_signing_bytes(
    std::string_view sender_peer_id, std::string_view sender_public_key,
    std::span<const std::string> circuit_routes, std::string_view created_at,
    std::string_view expires_at);

}  // namespace halvo::records
