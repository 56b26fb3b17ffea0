#include "records/mailbox_request.h"

#include "core/try.h"
#include "records/cbor_two_pass.h"
#include "records/signal_body.h"

namespace halvo::records {

using codec::field;
using codec::kDefault;
using codec::kOmit;
using codec::RecordTable;

namespace {
using RequestSum = std::variant<MailboxPut, MailboxGet>;
}  // namespace

const RecordTable<MailboxPut>& MailboxPut::codec_table() {
  static const RecordTable<MailboxPut> table{
      "Put",
      {field<&MailboxPut::protocol_version>("protocol_version"),
       field<&MailboxPut::item_class>("class", kDefault),
       field<&MailboxPut::recipient_peer_id>("recipient_peer_id"),
       field<&MailboxPut::sender_peer_id>("sender_peer_id"),
       field<&MailboxPut::signal_blob>("signal_blob"),
       field<&MailboxPut::message_id>("message_id", kOmit | kDefault),
       field<&MailboxPut::transport_hints>("transport_hints", kOmit | kDefault),
       field<&MailboxPut::created_at>("created_at"), field<&MailboxPut::expires_at>("expires_at")},
      "struct variant WebRtcMailboxRequest::Put"};
  return table;
}

const RecordTable<MailboxGet>& MailboxGet::codec_table() {
  static const RecordTable<MailboxGet> table{
      "Get",
      {field<&MailboxGet::protocol_version>("protocol_version"),
       field<&MailboxGet::item_class>("class", kOmit | kDefault),
       field<&MailboxGet::requester_peer_id>("requester_peer_id"),
       field<&MailboxGet::ack_item_ids>("ack_item_ids", kDefault),
       field<&MailboxGet::created_at>("created_at")},
      "struct variant WebRtcMailboxRequest::Get"};
  return table;
}

void WebRtcMailboxRequest::serialize_cbor(core::Bytes& out) const {
  codec::CborWriter w(out);
  codec::Codec<RequestSum>::write_cbor(w, value);
}

void WebRtcMailboxRequest::serialize_json(codec::JsonWriter& writer) const {
  codec::Codec<RequestSum>::write_json(writer, value);
}

std::string WebRtcMailboxRequest::to_json() const {
  std::string out;
  codec::JsonWriter w(out);
  serialize_json(w);
  return out;
}

// A put is read in two passes (cbor_two_pass.h), its blob straight into bytes; a get, which has
// no blob, goes to the general reader.
codec::CodecResult<WebRtcMailboxRequest> WebRtcMailboxRequest::deserialize_cbor(
    codec::CborReader& reader) {
  using Traits = codec::SumTraits<RequestSum>;
  codec::CborReader scan = reader;
  auto variant = detail::find_kind_tag_cbor(scan, Traits::type_name, Traits::names);
  if (!variant) {
    reader = scan;
    return std::unexpected(std::move(variant).error());
  }
  if (*variant != 0) {
    HALVO_TRY_ASSIGN(auto v, codec::read<RequestSum>(reader));
    return WebRtcMailboxRequest{std::move(v)};
  }
  static const std::size_t blob_member =
      static_cast<std::size_t>(MailboxPut::codec_table().find("signal_blob"));
  MailboxPut put;
  codec::CborReader body = reader;
  // The general reader leaves the reader past the whole record, also when the body fails.
  reader = scan;
  HALVO_TRY(detail::read_kind_tagged_body_cbor(body, put, blob_member, put.signal_blob));
  return WebRtcMailboxRequest{std::move(put)};
}

namespace {

void member_key(std::string& out, bool first, std::string_view key) {
  if (!first) {
    out.push_back(',');
  }
  codec::append_json_string(out, key);
  out.push_back(':');
}

}  // namespace

void serialize_class_member(std::string& out, bool first, MailboxItemClass item_class) {
  member_key(out, first, "class");
  codec::append_json_string(out, codec::Codec<MailboxItemClass>::name_of(item_class));
}

void serialize_transport_hints_member(std::string& out, bool first,
                                      const MailboxTransportHints& hints) {
  member_key(out, first, "transport_hints");
  codec::JsonWriter w(out);
  codec::Codec<MailboxTransportHints>::write_json(w, hints);
}

void serialize_signal_blob_member(std::string& out, bool first, core::ByteView blob) {
  member_key(out, first, "signal_blob");
  codec::JsonWriter w(out);
  w.write_byte_array(blob);
}

}  // namespace halvo::records
