/*
 * Maps the device-sync records to and from CBOR. Each record describes its members in a static
 * table, and the request and response wrappers hand their variant to the codec, which picks the
 * table of the alternative in use. The tag names here have to agree with the names in the header's
 * SumTraits, whose order follows the order of the variant's alternatives.
 */
#include "p2p/devices/device_sync_records.h"

#include "core/try.h"

namespace halvo::p2p {

using codec::field;
using codec::RecordTable;

const RecordTable<DeviceSyncPull>& DeviceSyncPull::codec_table() {
  using R = DeviceSyncPull;
  // Built once, on the first call, even if several threads arrive together; the returned reference
  // stays valid because the table is static. The order of the fields matters, as it decides which
  // missing member is reported first.
  static const RecordTable<R> table{
      "Pull",
      {field<&R::protocol_version>("protocol_version"), field<&R::descriptor>("descriptor"),
       field<&R::cursors>("cursors"), field<&R::max_events>("max_events"),
       field<&R::max_bytes>("max_bytes"),
       field<&R::conversation_key>("conversation_key", codec::kOmit)},
      "struct variant DeviceSyncRequest::Pull"};
  return table;
}

const RecordTable<DeviceSyncPush>& DeviceSyncPush::codec_table() {
  using R = DeviceSyncPush;
  static const RecordTable<R> table{
      "Push",
      {field<&R::protocol_version>("protocol_version"), field<&R::descriptor>("descriptor"),
       field<&R::events>("events")},
      "struct variant DeviceSyncRequest::Push"};
  return table;
}

core::Bytes DeviceSyncRequest::to_cbor() const {
  core::Bytes out;
  codec::CborWriter writer(out);
  // The writer appends to `out`, so `out` has to outlive it. With external tagging a push is
  // written as a map whose one key is "Push".
  codec::Codec<DeviceSyncAsk>::write_cbor(writer, value);
  return out;
}

codec::CodecResult<DeviceSyncRequest> DeviceSyncRequest::from_cbor(core::ByteView bytes) {
  HALVO_TRY_ASSIGN(auto ask, codec::from_cbor<DeviceSyncAsk>(bytes));
  return DeviceSyncRequest{std::move(ask)};
}

const RecordTable<DeviceSyncBatch>& DeviceSyncBatch::codec_table() {
  using R = DeviceSyncBatch;
  static const RecordTable<R> table{"Batch",
                                    {field<&R::events>("events"), field<&R::has_more>("has_more")},
                                    "struct variant DeviceSyncResponse::Batch"};
  return table;
}

const RecordTable<DeviceSyncPushAck>& DeviceSyncPushAck::codec_table() {
  using R = DeviceSyncPushAck;
  static const RecordTable<R> table{
      "PushAck",
      {field<&R::applied>("applied"), field<&R::duplicate>("duplicate"),
       field<&R::deferred>("deferred")},
      "struct variant DeviceSyncResponse::PushAck"};
  return table;
}

const RecordTable<DeviceSyncRejected>& DeviceSyncRejected::codec_table() {
  static const RecordTable<DeviceSyncRejected> table{"Rejected",
                                                     {field<&DeviceSyncRejected::reason>("reason")},
                                                     "struct variant DeviceSyncResponse::Rejected"};
  return table;
}

core::Bytes DeviceSyncResponse::to_cbor() const {
  core::Bytes out;
  codec::CborWriter writer(out);
  codec::Codec<DeviceSyncAnswer>::write_cbor(writer, value);
  return out;
}

codec::CodecResult<DeviceSyncResponse> DeviceSyncResponse::from_cbor(core::ByteView bytes) {
  // A decoding error returns from here at once; otherwise the caller finds out with get_if which
  // of the three answers it holds.
  HALVO_TRY_ASSIGN(auto answer, codec::from_cbor<DeviceSyncAnswer>(bytes));
  return DeviceSyncResponse{std::move(answer)};
}

}  // namespace halvo::p2p
