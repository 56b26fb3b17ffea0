/*
 * Ties the members of each record to their wire names and converts requests and responses to CBOR
 * and back. A response is written and read as its inner variant, so the wrapper struct adds no
 * layer on the wire and the tags come from SumTraits in the header.
 */
#include "p2p/chat_restore/chat_restore_records.h"

#include "core/try.h"

namespace halvo::p2p {

using codec::field;
using codec::RecordTable;

const RecordTable<ChatRestoreRequest>& ChatRestoreRequest::codec_table() {
  using R = ChatRestoreRequest;
  // Built once, on the first call, and returned by reference for the rest of the program. The
  // order of the fields here is their wire order, so moving one changes the encoding.
  static const RecordTable<R> table{
      "ChatRestoreRequest",
      {field<&R::protocol_version>("protocol_version"), field<&R::request_id>("request_id"),
       field<&R::requester_descriptor>("requester_descriptor"), field<&R::cursors>("cursors"),
       field<&R::max_events>("max_events"), field<&R::max_bytes>("max_bytes"),
       field<&R::created_at>("created_at"), field<&R::expires_at>("expires_at"),
       field<&R::signature>("signature")}};
  return table;
}

core::Bytes ChatRestoreRequest::to_cbor() const {
  return codec::to_cbor(*this);
}

codec::CodecResult<ChatRestoreRequest> ChatRestoreRequest::from_cbor(core::ByteView bytes) {
  return codec::from_cbor<ChatRestoreRequest>(bytes);
}

const RecordTable<ChatRestorePendingConsent>& ChatRestorePendingConsent::codec_table() {
  static const RecordTable<ChatRestorePendingConsent> table{
      "PendingConsent", {}, "unit variant ChatRestoreResponse::PendingConsent"};
  return table;
}

const RecordTable<ChatRestoreDenied>& ChatRestoreDenied::codec_table() {
  // The reason is an open string: besides the kRestore constants the service sends others, such as
  // "declined" and "rate_limited".
  static const RecordTable<ChatRestoreDenied> table{"Denied",
                                                    {field<&ChatRestoreDenied::reason>("reason")},
                                                    "struct variant ChatRestoreResponse::Denied"};
  return table;
}

const RecordTable<ChatRestoreBundle>& ChatRestoreBundle::codec_table() {
  using R = ChatRestoreBundle;
  static const RecordTable<R> table{"Bundle",
                                    {field<&R::events>("events"), field<&R::has_more>("has_more"),
                                     field<&R::signature>("signature")},
                                    "struct variant ChatRestoreResponse::Bundle"};
  return table;
}

core::Bytes ChatRestoreResponse::to_cbor() const {
  core::Bytes out;
  codec::CborWriter writer(out);
  codec::Codec<ChatRestoreAnswer>::write_cbor(writer, value);
  return out;
}

codec::CodecResult<ChatRestoreResponse> ChatRestoreResponse::from_cbor(core::ByteView bytes) {
  // A decoding error returns from here unchanged; only a complete answer is wrapped.
  HALVO_TRY_ASSIGN(auto answer, codec::from_cbor<ChatRestoreAnswer>(bytes));
  return ChatRestoreResponse{std::move(answer)};
}

}  // namespace halvo::p2p
