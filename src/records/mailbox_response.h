// WebRtcMailboxResponse: a mailbox node's answer, "put_ack" to a put and "signals" (the waiting
// items) to a get.
//
// CBOR is the response body of the mailbox protocols; JSON is the body of the HTTPS "/mailbox"
// answer and is only read. Both readers buffer the record, take "kind" from anywhere in a map or
// first in an array, and read the variant from the buffer. The CBOR writer puts "kind" first and
// leaves an absent reason out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/tagged.h"
#include "records/mailbox_item.h"

namespace halvo::records {

struct MailboxPutAck {
  bool accepted = false;
  std::optional<std::string> reason;
  static const codec::RecordTable<MailboxPutAck>& codec_table();
  friend bool operator==(const MailboxPutAck&, const MailboxPutAck&) = default;
};

struct MailboxSignals {
  std::vector<WebRtcMailboxItem> items;
  static const codec::RecordTable<MailboxSignals>& codec_table();
  friend bool operator==(const MailboxSignals&, const MailboxSignals&) = default;
};

struct WebRtcMailboxResponse {
  std::variant<MailboxPutAck, MailboxSignals> value;

  void serialize_cbor(core::Bytes& out) const;
  [[nodiscard]] core::Bytes to_cbor() const;
  [[nodiscard]] static codec::CodecResult<WebRtcMailboxResponse> deserialize_cbor(
      codec::CborReader& reader);
  // The whole HTTPS answer body: one JSON value, only whitespace after it.
  [[nodiscard]] static codec::CodecResult<WebRtcMailboxResponse> deserialize_content(
      std::string_view text);

  friend bool operator==(const WebRtcMailboxResponse&, const WebRtcMailboxResponse&) = default;
};

}  // namespace halvo::records

template <>
struct halvo::codec::SumTraits<
    std::variant<halvo::records::MailboxPutAck, halvo::records::MailboxSignals>> {
  static constexpr std::string_view type_name = "WebRtcMailboxResponse";
  static constexpr std::array<std::string_view, 2> names{"put_ack", "signals"};
  static constexpr SumTagging tagging = SumTagging::Kind;
};
