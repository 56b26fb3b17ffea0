/*
 * Encodes and decodes the call-signal answer by listing its two members in one table and leaving
 * the byte work to the generic codec helpers.
 */
#include "records/call_signal_ack.h"

#include "records/signal_body.h"

namespace halvo::records {

const codec::RecordTable<CallSignalAck>& CallSignalAck::codec_table() {
  // Built once, on the first call, so the returned reference stays valid.
  static const codec::RecordTable<CallSignalAck> table{
      "CallSignalAck",
      {codec::field<&CallSignalAck::call_id, UuidMember>("call_id"),
       codec::field<&CallSignalAck::accepted>("accepted")},
      "struct CallSignalAck"};
  return table;
}

core::Bytes CallSignalAck::to_cbor() const {
  core::Bytes out;
  codec::append_cbor(*this, out);
  return out;
}

codec::CodecResult<CallSignalAck> CallSignalAck::from_cbor(core::ByteView bytes) {
  return codec::from_cbor<CallSignalAck>(bytes);
}

}  // namespace halvo::records
