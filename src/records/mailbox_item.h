// Records shared by the mailbox requests and responses: the item class, the transport hints and
// one stored item as a mailbox node hands it out.
//
// Written forms (CBOR and JSON alike): members in declaration order; absent optional members are
// left out, never written as null; turn_urls is always written; signal_blob is an array of one
// unsigned integer per byte, never a byte string.
//
// These records are read only from buffered content (they sit inside records tagged by
// "kind"): keys may be texts, byte strings holding a member name, or member indexes; null reads
// as absent for optional members; the array form takes the members by position, and elements
// missing at the end take the defaults (class signal, absent optionals, empty turn_urls), while a
// missing required member is an invalid-length error.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/enums.h"
#include "codec/members.h"
#include "core/bytes.h"

namespace halvo::records {

// What an item or a request is about. The default is Signal.
enum class MailboxItemClass : std::uint8_t { Signal, Message };

struct MailboxTransportHints {
  std::optional<std::string> mailbox_peer_id;
  std::optional<std::string> turn_peer_id;
  std::vector<std::string> turn_urls;
  std::string created_at;
  std::string expires_at;

  static const codec::RecordTable<MailboxTransportHints>& codec_table();
  friend bool operator==(const MailboxTransportHints&, const MailboxTransportHints&) = default;
};

struct WebRtcMailboxItem {
  std::string sender_peer_id;
  MailboxItemClass item_class = MailboxItemClass::Signal;  // "class" on the wire
  std::optional<std::string> item_id;
  std::optional<std::string> message_id;
  std::optional<MailboxTransportHints> transport_hints;
  core::Bytes signal_blob;  // class signal: WebRtcSignal JSON; class message: payload JSON

  static const codec::RecordTable<WebRtcMailboxItem>& codec_table();
  [[nodiscard]] static codec::CodecResult<WebRtcMailboxItem> deserialize_content(
      const codec::Value& value);
  friend bool operator==(const WebRtcMailboxItem&, const WebRtcMailboxItem&) = default;
};

// Writes the CBOR key "transport_hints" and then the hints map, or null for none.
void cbor_write_optional_transport_hints(core::Bytes& out,
                                         const std::optional<MailboxTransportHints>& hints);

}  // namespace halvo::records

template <>
struct halvo::codec::EnumNames<halvo::records::MailboxItemClass> {
  static constexpr std::string_view type_name = "MailboxItemClass";
  static constexpr std::array<std::string_view, 2> names{"signal", "message"};
};
