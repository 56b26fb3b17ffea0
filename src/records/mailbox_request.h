// WebRtcMailboxRequest: the node's one request to a mailbox node, "put" (deposit one blob for a
// recipient) or "get" (drain the blobs of one class and acknowledge items already taken).
//
// CBOR is the whole request of "/halvo/mailbox/2.0.0" and "/halvo/webrtc-mailbox/1.0.0"; the
// compact JSON is the "request" member of the signed helper request to "/mailbox", and the same
// bytes are signed, so the JSON writer is deterministic. Both encodings carry the same members
// in the same order, "kind" first, absent optional members left out.
//
// The CBOR reader takes "kind" from anywhere in a map (or first in an array) and reads the
// variant with the rules of a buffered body; see mailbox_item.h for the member rules. A put is
// read in two passes without buffering its blob, with the general reader's results and errors.
// A put's class is not optional: only an absent key gives signal, null is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/tagged.h"
#include "records/mailbox_item.h"

namespace halvo::records {

inline constexpr std::string_view kMailboxProtocolVersion = "/halvo/mailbox/2.0.0";
inline constexpr std::string_view kMailboxProtocolId = "/halvo/mailbox/2.0.0";
inline constexpr std::string_view kWebRtcMailboxProtocolId = "/halvo/webrtc-mailbox/1.0.0";

struct MailboxPut {
  std::string protocol_version;
  MailboxItemClass item_class = MailboxItemClass::Signal;  // "class"
  std::string recipient_peer_id;
  std::string sender_peer_id;
  core::Bytes signal_blob;
  std::optional<std::string> message_id;
  std::optional<MailboxTransportHints> transport_hints;
  std::string created_at;
  std::string expires_at;

  static const codec::RecordTable<MailboxPut>& codec_table();
  friend bool operator==(const MailboxPut&, const MailboxPut&) = default;
};

struct MailboxGet {
  std::string protocol_version;
  std::optional<MailboxItemClass> item_class;  // "class"
  std::string requester_peer_id;
  std::vector<std::string> ack_item_ids;
  std::string created_at;

  static const codec::RecordTable<MailboxGet>& codec_table();
  friend bool operator==(const MailboxGet&, const MailboxGet&) = default;
};

struct WebRtcMailboxRequest {
  std::variant<MailboxPut, MailboxGet> value;

  void serialize_cbor(core::Bytes& out) const;
  void serialize_json(codec::JsonWriter& writer) const;
  [[nodiscard]] std::string to_json() const;
  [[nodiscard]] static codec::CodecResult<WebRtcMailboxRequest> deserialize_cbor(
      codec::CborReader& reader);

  friend bool operator==(const WebRtcMailboxRequest&, const WebRtcMailboxRequest&) = default;
};

// The JSON member writers of the request: a comma unless `first`, the key, ":" and the value.
void serialize_class_member(std::string& out, bool first, MailboxItemClass item_class);
void serialize_transport_hints_member(std::string& out, bool first,
                                      const MailboxTransportHints& hints);
void serialize_signal_blob_member(std::string& out, bool first, core::ByteView blob);

}  // namespace halvo::records

template <>
struct halvo::codec::SumTraits<
    std::variant<halvo::records::MailboxPut, halvo::records::MailboxGet>> {
  static constexpr std::string_view type_name = "WebRtcMailboxRequest";
  static constexpr std::array<std::string_view, 2> names{"put", "get"};
  static constexpr SumTagging tagging = SumTagging::Kind;
};
