/*
 * Builds the two kinds of reply, accepted or refused, and moves them to and from CBOR through the
 * codec's templates. The member table names the four members once, with the session id alone going
 * through a special adapter.
 */
#include "records/webrtc_signal_response.h"

#include <variant>

#include "codec/members.h"
#include "records/signal_body.h"

namespace halvo::records {

using codec::field;
using codec::RecordTable;

const RecordTable<WebRtcSignalResponse>& WebRtcSignalResponse::codec_table() {
  static const RecordTable<WebRtcSignalResponse> table{
      "WebRtcSignalResponse",
      {field<&WebRtcSignalResponse::session_id, UuidMember>("session_id"),
       field<&WebRtcSignalResponse::accepted>("accepted"),
       field<&WebRtcSignalResponse::reason>("reason"),
       field<&WebRtcSignalResponse::signal>("signal")}};
  return table;
}

WebRtcSignalResponse WebRtcSignalResponse::accept(const core::Uuid& session_id,
                                                  std::optional<WebRtcSignal> answer) {
  // The values are matched to members by position, so this line and the one in refuse depend on
  // the declaration order in the struct.
  return WebRtcSignalResponse{session_id, true, std::nullopt, std::move(answer)};
}

WebRtcSignalResponse WebRtcSignalResponse::refuse(const core::Uuid& session_id,
                                                  std::string_view reason) {
  return WebRtcSignalResponse{session_id, false, std::string(reason), std::nullopt};
}

void WebRtcSignalResponse::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

core::Bytes WebRtcSignalResponse::to_cbor() const {
  core::Bytes out;
  serialize_cbor(out);
  return out;
}

codec::CodecResult<WebRtcSignalResponse> WebRtcSignalResponse::deserialize_cbor(
    codec::CborReader& r) {
  return codec::read<WebRtcSignalResponse>(r);
}

codec::CodecResult<WebRtcSignalResponse> WebRtcSignalResponse::from_cbor(core::ByteView bytes) {
  return codec::from_cbor<WebRtcSignalResponse>(bytes);
}

const core::Uuid& webrtc_signal_session(const WebRtcSignalBody& body) noexcept {
  // The spelled-out return type matters: a plain lambda would return a copy and leave the caller
  // with a dangling reference. The result points into body and lives no longer than it.
  return std::visit([](const auto& b) -> const core::Uuid& { return b.session_id; }, body);
}

}  // namespace halvo::records
