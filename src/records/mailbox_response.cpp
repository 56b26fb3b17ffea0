#include "records/mailbox_response.h"

#include "core/try.h"
#include "records/mailbox_response_stream.h"
#include "records/signal_body.h"

namespace halvo::records {

using codec::field;
using codec::kDefault;
using codec::kOmit;
using codec::RecordTable;

namespace {
using ResponseSum = std::variant<MailboxPutAck, MailboxSignals>;
}  // namespace

const RecordTable<MailboxPutAck>& MailboxPutAck::codec_table() {
  static const RecordTable<MailboxPutAck> table{
      "PutAck",
      {field<&MailboxPutAck::accepted>("accepted"),
       field<&MailboxPutAck::reason>("reason", kOmit | kDefault)},
      "struct variant WebRtcMailboxResponse::PutAck"};
  return table;
}

const RecordTable<MailboxSignals>& MailboxSignals::codec_table() {
  static const RecordTable<MailboxSignals> table{"Signals",
                                                 {field<&MailboxSignals::items>("items")},
                                                 "struct variant WebRtcMailboxResponse::Signals"};
  return table;
}

void WebRtcMailboxResponse::serialize_cbor(core::Bytes& out) const {
  codec::CborWriter w(out);
  codec::Codec<ResponseSum>::write_cbor(w, value);
}

core::Bytes WebRtcMailboxResponse::to_cbor() const {
  core::Bytes out;
  serialize_cbor(out);
  return out;
}

codec::CodecResult<WebRtcMailboxResponse> WebRtcMailboxResponse::deserialize_cbor(
    codec::CborReader& reader) {
  if (auto streamed = detail::read_signals_cbor(reader)) {
    return std::move(*streamed);
  }
  HALVO_TRY_ASSIGN(auto v, codec::read<ResponseSum>(reader));
  return WebRtcMailboxResponse{std::move(v)};
}

codec::CodecResult<WebRtcMailboxResponse> WebRtcMailboxResponse::deserialize_content(
    std::string_view text) {
  if (auto streamed = detail::read_signals_json(text)) {
    return std::move(*streamed);
  }
  HALVO_TRY_ASSIGN(auto v, codec::from_json<ResponseSum>(text));
  return WebRtcMailboxResponse{std::move(v)};
}

}  // namespace halvo::records
