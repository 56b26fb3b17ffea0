/*
 * Defines the member tables of the signalling records and the thin entry points that read and
 * write WebRtcSignal as CBOR or JSON. Both forms work from the same tables, so a changed member
 * name shows up in each of them. The body is a variant whose kind text comes from SumTraits, not
 * from the tables.
 */
#include "records/webrtc_signal.h"

namespace halvo::records {

using codec::field;
using codec::RecordTable;

// Order follows the struct, and JSON writes members in this order. Only an offer carries
// protocol_version; an answer has no member for it.
const RecordTable<WebRtcSignalOffer>& WebRtcSignalOffer::codec_table() {
  static const RecordTable<WebRtcSignalOffer> table{
      "Offer",
      {field<&WebRtcSignalOffer::session_id, UuidMember>("session_id"),
       field<&WebRtcSignalOffer::sdp>("sdp"),
       field<&WebRtcSignalOffer::dtls_fingerprint_sig>("dtls_fingerprint_sig"),
       field<&WebRtcSignalOffer::protocol_version>("protocol_version")},
      "struct variant WebRtcSignalBody::Offer"};
  return table;
}

const RecordTable<WebRtcSignalAnswer>& WebRtcSignalAnswer::codec_table() {
  static const RecordTable<WebRtcSignalAnswer> table{
      "Answer",
      {field<&WebRtcSignalAnswer::session_id, UuidMember>("session_id"),
       field<&WebRtcSignalAnswer::sdp>("sdp"),
       field<&WebRtcSignalAnswer::dtls_fingerprint_sig>("dtls_fingerprint_sig")},
      "struct variant WebRtcSignalBody::Answer"};
  return table;
}

// sdp_mid and sdp_m_line_index are optional: when absent they are still written, as null, so the
// record keeps the same set of keys.
const RecordTable<WebRtcSignalIceCandidate>& WebRtcSignalIceCandidate::codec_table() {
  static const RecordTable<WebRtcSignalIceCandidate> table{
      "IceCandidate",
      {field<&WebRtcSignalIceCandidate::session_id, UuidMember>("session_id"),
       field<&WebRtcSignalIceCandidate::candidate>("candidate"),
       field<&WebRtcSignalIceCandidate::sdp_mid>("sdp_mid"),
       field<&WebRtcSignalIceCandidate::sdp_m_line_index>("sdp_m_line_index")},
      "struct variant WebRtcSignalBody::IceCandidate"};
  return table;
}

const RecordTable<WebRtcSignalClose>& WebRtcSignalClose::codec_table() {
  static const RecordTable<WebRtcSignalClose> table{
      "Close",
      {field<&WebRtcSignalClose::session_id, UuidMember>("session_id"),
       field<&WebRtcSignalClose::reason>("reason")},
      "struct variant WebRtcSignalBody::Close"};
  return table;
}

const RecordTable<WebRtcSignalReject>& WebRtcSignalReject::codec_table() {
  static const RecordTable<WebRtcSignalReject> table{
      "Reject",
      {field<&WebRtcSignalReject::session_id, UuidMember>("session_id"),
       field<&WebRtcSignalReject::reason>("reason")},
      "struct variant WebRtcSignalBody::Reject"};
  return table;
}

const RecordTable<WebRtcSignalBusy>& WebRtcSignalBusy::codec_table() {
  static const RecordTable<WebRtcSignalBusy> table{
      "Busy",
      {field<&WebRtcSignalBusy::session_id, UuidMember>("session_id")},
      "struct variant WebRtcSignalBody::Busy"};
  return table;
}

// Looks the text up by the variant's index, so the names in SumTraits must stand in the order of
// the alternatives: index 2 is "ice_candidate". The view points at static text and outlives the
// body. The body must hold a value, since a valueless variant has an index outside the array.
std::string_view webrtc_signal_kind(const WebRtcSignalBody& body) noexcept {
  return codec::SumTraits<WebRtcSignalBody>::names[body.index()];
}

// The array form of the JSON is positional, so this order also fixes which element is the key, the
// signature and the body.
const RecordTable<WebRtcSignal>& WebRtcSignal::codec_table() {
  static const RecordTable<WebRtcSignal> table{
      "WebRtcSignal",
      {field<&WebRtcSignal::sender_public_key>("sender_public_key"),
       field<&WebRtcSignal::sender_signature>("sender_signature"),
       field<&WebRtcSignal::body>("body")}};
  return table;
}

// Adds to the end of out and leaves earlier bytes in place, so a caller can write the record
// inside a larger message; to_cbor is the form for a record on its own.
void WebRtcSignal::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

core::Bytes WebRtcSignal::to_cbor() const {
  return codec::to_cbor(*this);
}

// Advances the caller's reader, which makes it the counterpart of serialize_cbor for a record with
// more data after it.
codec::CodecResult<WebRtcSignal> WebRtcSignal::deserialize_cbor(codec::CborReader& r) {
  return codec::read<WebRtcSignal>(r);
}

codec::CodecResult<WebRtcSignal> WebRtcSignal::from_cbor(core::ByteView bytes) {
  return codec::from_cbor<WebRtcSignal>(bytes);
}

std::string WebRtcSignal::to_json() const {
  return codec::to_json(*this);
}

codec::CodecResult<WebRtcSignal> WebRtcSignal::from_json(std::string_view text) {
  return codec::from_json<WebRtcSignal>(text);
}

}  // namespace halvo::records
