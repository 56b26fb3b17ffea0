// Internal to the two-pass mailbox answer readers (mailbox_response_stream_*.cpp): the names,
// texts and member rules that the CBOR and JSON halves share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/members.h"
#include "codec/value.h"
#include "core/try.h"
#include "records/mailbox_response.h"

namespace halvo::records::detail::stream {

using codec::CodecError;
using codec::CodecResult;
using codec::Value;

inline constexpr std::string_view kKind = "kind";
inline constexpr std::array<std::string_view, 2> kVariants{"put_ack", "signals"};
inline constexpr std::size_t kSignals = 1;
inline constexpr std::string_view kSignalsLength =
    "struct variant WebRtcMailboxResponse::Signals with 1 element";
inline constexpr std::string_view kItemExpecting = "struct WebRtcMailboxItem";
inline constexpr std::string_view kItemLength = "struct WebRtcMailboxItem with 6 elements";
inline constexpr std::size_t kItemMembers = 6;
inline constexpr std::size_t kBlob = 5;
inline constexpr std::array<std::string_view, kItemMembers> kItemNames{
    "sender_peer_id", "class", "item_id", "message_id", "transport_hints", "signal_blob"};

inline std::unexpected<CodecError> failed(CodecError e) {
  return std::unexpected(std::move(e));
}

// The member a buffered key names, as the general reader judges it: a text or byte string equal
// to a name, or an unsigned index; -1 for a key that is skipped; an error for other kinds.
inline CodecResult<int> member_of_key(const Value& key, std::span<const std::string_view> names) {
  std::string_view name;
  switch (key.kind()) {
    case Value::Kind::Text:
      name = key.as_text();
      break;
    case Value::Kind::Bytes:
      name = core::as_text(key.as_bytes());
      break;
    case Value::Kind::Unsigned:
      return key.as_unsigned() < names.size() ? static_cast<int>(key.as_unsigned()) : -1;
    default:
      return failed(codec::invalid_type(codec::unexpected_of(key), "field identifier"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Builds one item from members handed to it one by one.
class ItemBuilder {
 public:
  // A member other than the blob, from its buffered value.
  CodecResult<void> member(std::size_t i, const Value& v) {
    switch (i) {
      case 0:
        return codec::Codec<std::string>::read_value(v, item_.sender_peer_id);
      case 1:
        return codec::Codec<MailboxItemClass>::read_value(v, item_.item_class);
      case 2:
        return codec::Codec<std::optional<std::string>>::read_value(v, item_.item_id);
      case 3:
        return codec::Codec<std::optional<std::string>>::read_value(v, item_.message_id);
      default:
        return codec::Codec<std::optional<MailboxTransportHints>>::read_value(
            v, item_.transport_hints);
    }
  }
  core::Bytes& blob() { return item_.signal_blob; }
  WebRtcMailboxItem take() { return std::move(item_); }

 private:
  WebRtcMailboxItem item_;
};

// One blob element, with the element rules of the general reader.
inline CodecResult<void> push_byte(const Value& element, core::Bytes& out) {
  std::uint8_t b = 0;
  HALVO_TRY(codec::Codec<std::uint8_t>::read_value(element, b));
  out.push_back(b);
  return {};
}

}  // namespace halvo::records::detail::stream
