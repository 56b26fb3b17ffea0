#include "records/server_frame.h"

#include "records/signal_body.h"

namespace halvo::records {

using codec::field;
using codec::RecordTable;

const RecordTable<ServerFrameAck>& ServerFrameAck::codec_table() {
  static const RecordTable<ServerFrameAck> table{
      "Ack",
      {field<&ServerFrameAck::transfer_id>("transfer_id"), field<&ServerFrameAck::index>("index"),
       field<&ServerFrameAck::response_chunks>("response_chunks"),
       field<&ServerFrameAck::response_len>("response_len")},
      "struct variant ServerFrame::Ack"};
  return table;
}

const RecordTable<ServerFrameChunk>& ServerFrameChunk::codec_table() {
  static const RecordTable<ServerFrameChunk> table{
      "Chunk",
      {field<&ServerFrameChunk::transfer_id>("transfer_id"),
       field<&ServerFrameChunk::index>("index"), field<&ServerFrameChunk::count>("count"),
       field<&ServerFrameChunk::total_len>("total_len"), field<&ServerFrameChunk::chunk>("chunk")},
      "struct variant ServerFrame::Chunk"};
  return table;
}

const RecordTable<ServerFrameDone>& ServerFrameDone::codec_table() {
  static const RecordTable<ServerFrameDone> table{"Done", {}, "unit variant ServerFrame::Done"};
  return table;
}

const RecordTable<ServerFrameError>& ServerFrameError::codec_table() {
  static const RecordTable<ServerFrameError> table{
      "Error", {field<&ServerFrameError::code>("code")}, "struct variant ServerFrame::Error"};
  return table;
}

codec::CodecResult<ServerFrame> read_server_frame(core::ByteView plaintext) {
  return codec::from_json<ServerFrame>(core::as_text(plaintext));
}

}  // namespace halvo::records
