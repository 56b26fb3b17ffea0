#include "records/mailbox_item.h"

#include "records/signal_body.h"

namespace halvo::records {

using codec::field;
using codec::kDefault;
using codec::kOmit;
using codec::RecordTable;

const RecordTable<MailboxTransportHints>& MailboxTransportHints::codec_table() {
  static const RecordTable<MailboxTransportHints> table{
      "MailboxTransportHints",
      {field<&MailboxTransportHints::mailbox_peer_id>("mailbox_peer_id", kOmit | kDefault),
       field<&MailboxTransportHints::turn_peer_id>("turn_peer_id", kOmit | kDefault),
       field<&MailboxTransportHints::turn_urls>("turn_urls", kDefault),
       field<&MailboxTransportHints::created_at>("created_at"),
       field<&MailboxTransportHints::expires_at>("expires_at")}};
  return table;
}

const RecordTable<WebRtcMailboxItem>& WebRtcMailboxItem::codec_table() {
  static const RecordTable<WebRtcMailboxItem> table{
      "WebRtcMailboxItem",
      {field<&WebRtcMailboxItem::sender_peer_id>("sender_peer_id"),
       field<&WebRtcMailboxItem::item_class>("class", kDefault),
       field<&WebRtcMailboxItem::item_id>("item_id", kOmit | kDefault),
       field<&WebRtcMailboxItem::message_id>("message_id", kOmit | kDefault),
       field<&WebRtcMailboxItem::transport_hints>("transport_hints", kOmit | kDefault),
       field<&WebRtcMailboxItem::signal_blob>("signal_blob")}};
  return table;
}

codec::CodecResult<WebRtcMailboxItem> WebRtcMailboxItem::deserialize_content(
    const codec::Value& value) {
  return codec::from_value<WebRtcMailboxItem>(value);
}

void cbor_write_optional_transport_hints(core::Bytes& out,
                                         const std::optional<MailboxTransportHints>& hints) {
  codec::CborWriter w(out);
  w.write_text("transport_hints");
  if (hints) {
    codec::Codec<MailboxTransportHints>::write_cbor(w, *hints);
  } else {
    w.write_null();
  }
}

}  // namespace halvo::records
