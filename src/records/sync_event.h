// Device-sync journal payloads: a message the account wrote, a conversation read up to a point,
// and a message of the account handed back by a contact during chat-history restore.
//
// Each is one compact JSON object; readers take the object (unknown members skipped, duplicates,
// missing required members and null in a required member refused) or the positional array
// (members in order; only trailing optional members may be left off), and the whole payload must
// be that one value apart from whitespace. Values are not interpreted here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/members.h"
#include "core/app_error.h"
#include "records/envelope.h"
#include "records/message_body.h"

namespace halvo::records {

// The quote and attachment of a journal message have the members of the message body's records,
// and are written and read by the same tables.
using CanonicalQuote = QuotedMessageWire;
using CanonicalAttachment = AttachmentManifestWire;

struct CanonicalMessageEvent {
  std::int64_t v = 1;
  std::string kind = "message";
  std::string message_id;
  std::string conversation_key;
  std::string text;
  std::optional<CanonicalQuote> quote;            // written as null when none
  std::optional<CanonicalAttachment> attachment;  // left out when none
  std::string created_at;

  static const codec::RecordTable<CanonicalMessageEvent>& codec_table();
  [[nodiscard]] core::Result<std::string> serialize() const;
  // The same compact JSON with the members of every object (the event, its quote and its
  // attachment) in ascending bytewise name order: the form in which a device journals the
  // messages it stores. Readers take either order; the payload text itself is kept and signed
  // as it was written, so a writer of it keeps this order.
  [[nodiscard]] std::string serialize_in_name_order() const;
  [[nodiscard]] static codec::CodecResult<CanonicalMessageEvent> deserialize(
      std::string_view payload);
  friend bool operator==(const CanonicalMessageEvent&, const CanonicalMessageEvent&) = default;
};

struct ReadStateEvent {
  std::int64_t v = 1;
  std::string kind = "read";
  std::string conversation_key;
  std::string up_to_created_at;
  std::string read_at;

  static const codec::RecordTable<ReadStateEvent>& codec_table();
  [[nodiscard]] static codec::CodecResult<ReadStateEvent> deserialize(std::string_view payload);
  friend bool operator==(const ReadStateEvent&, const ReadStateEvent&) = default;
};

// The message key text is a secret: it is wiped when the event is dropped.
struct PeerAuthoredEvent {
  std::int64_t v = 1;
  MessageEnvelope envelope;
  std::optional<std::string> content_key_b64;  // left out when none

  PeerAuthoredEvent() = default;
  PeerAuthoredEvent(const PeerAuthoredEvent&) = default;
  PeerAuthoredEvent(PeerAuthoredEvent&&) = default;
  PeerAuthoredEvent& operator=(const PeerAuthoredEvent&) = default;
  PeerAuthoredEvent& operator=(PeerAuthoredEvent&&) = default;
  ~PeerAuthoredEvent();

  static const codec::RecordTable<PeerAuthoredEvent>& codec_table();
  [[nodiscard]] static codec::CodecResult<PeerAuthoredEvent> deserialize(std::string_view payload);
  friend bool operator==(const PeerAuthoredEvent&, const PeerAuthoredEvent&) = default;
};

}  // namespace halvo::records
