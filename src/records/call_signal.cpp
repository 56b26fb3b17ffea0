/*
 * Describes the call signalling messages to the codec and forwards the conversions of CallSignal
 * to it. Each alternative of the body has its own member table, and the CallSignal table wraps the
 * chosen body together with the sender's key and signature. The CBOR, JSON and Value paths share
 * these tables, so a change to one entry reaches all of them. Nothing here checks a signature or
 * the order of signals within a call; that is left to the caller.
 */
#include "records/call_signal.h"

namespace halvo::records {

using codec::field;
using codec::RecordTable;

// In this and the other body tables call_id goes through UuidMember instead of the default codec
// for its type. The third argument names the alternative within its sum type. Of the bodies, only
// the offer has a protocol_version.
const RecordTable<CallSignalOffer>& CallSignalOffer::codec_table() {
  static const RecordTable<CallSignalOffer> table{
      "Offer",
      {field<&CallSignalOffer::call_id, UuidMember>("call_id"), field<&CallSignalOffer::sdp>("sdp"),
       field<&CallSignalOffer::dtls_fingerprint_sig>("dtls_fingerprint_sig"),
       field<&CallSignalOffer::protocol_version>("protocol_version")},
      "struct variant CallSignalBody::Offer"};
  return table;
}

const RecordTable<CallSignalAnswer>& CallSignalAnswer::codec_table() {
  static const RecordTable<CallSignalAnswer> table{
      "Answer",
      {field<&CallSignalAnswer::call_id, UuidMember>("call_id"),
       field<&CallSignalAnswer::sdp>("sdp"),
       field<&CallSignalAnswer::dtls_fingerprint_sig>("dtls_fingerprint_sig")},
      "struct variant CallSignalBody::Answer"};
  return table;
}

const RecordTable<CallSignalIceCandidate>& CallSignalIceCandidate::codec_table() {
  static const RecordTable<CallSignalIceCandidate> table{
      "IceCandidate",
      {field<&CallSignalIceCandidate::call_id, UuidMember>("call_id"),
       field<&CallSignalIceCandidate::candidate>("candidate"),
       field<&CallSignalIceCandidate::sdp_mid>("sdp_mid"),
       field<&CallSignalIceCandidate::sdp_m_line_index>("sdp_m_line_index")},
      "struct variant CallSignalBody::IceCandidate"};
  return table;
}

// Hangup and Reject have the same two members, so the fields alone cannot tell them apart; the
// alternative's name has to travel with them.
const RecordTable<CallSignalHangup>& CallSignalHangup::codec_table() {
  static const RecordTable<CallSignalHangup> table{
      "Hangup",
      {field<&CallSignalHangup::call_id, UuidMember>("call_id"),
       field<&CallSignalHangup::reason>("reason")},
      "struct variant CallSignalBody::Hangup"};
  return table;
}

const RecordTable<CallSignalReject>& CallSignalReject::codec_table() {
  static const RecordTable<CallSignalReject> table{
      "Reject",
      {field<&CallSignalReject::call_id, UuidMember>("call_id"),
       field<&CallSignalReject::reason>("reason")},
      "struct variant CallSignalBody::Reject"};
  return table;
}

const RecordTable<CallSignalBusy>& CallSignalBusy::codec_table() {
  static const RecordTable<CallSignalBusy> table{
      "Busy",
      {field<&CallSignalBusy::call_id, UuidMember>("call_id")},
      "struct variant CallSignalBody::Busy"};
  return table;
}

const RecordTable<CallSignalNoMicrophone>& CallSignalNoMicrophone::codec_table() {
  static const RecordTable<CallSignalNoMicrophone> table{
      "NoMicrophone",
      {field<&CallSignalNoMicrophone::call_id, UuidMember>("call_id")},
      "struct variant CallSignalBody::NoMicrophone"};
  return table;
}

const RecordTable<CallSignalNoAnswer>& CallSignalNoAnswer::codec_table() {
  static const RecordTable<CallSignalNoAnswer> table{
      "NoAnswer",
      {field<&CallSignalNoAnswer::call_id, UuidMember>("call_id")},
      "struct variant CallSignalBody::NoAnswer"};
  return table;
}

// The names must stand in the order of the variant's alternatives. A body left valueless by an
// exception has an index outside the array and must not be passed.
std::string_view call_signal_kind(const CallSignalBody& body) noexcept {
  return codec::SumTraits<CallSignalBody>::names[body.index()];
}

// The key and signature stand before the body, so in a positional form the body is the third
// value.
const RecordTable<CallSignal>& CallSignal::codec_table() {
  static const RecordTable<CallSignal> table{
      "CallSignal",
      {field<&CallSignal::sender_public_key>("sender_public_key"),
       field<&CallSignal::sender_signature>("sender_signature"), field<&CallSignal::body>("body")}};
  return table;
}

// Appends to out and keeps what is already there, so a signal can be placed inside a larger
// buffer; to_cbor starts a fresh one.
void CallSignal::serialize_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

core::Bytes CallSignal::to_cbor() const {
  return codec::to_cbor(*this);
}

// Works on the caller's reader, which suits a signal embedded in a larger input, while from_cbor
// starts from a byte view of its own.
codec::CodecResult<CallSignal> CallSignal::deserialize_cbor(codec::CborReader& r) {
  return codec::read<CallSignal>(r);
}

codec::CodecResult<CallSignal> CallSignal::from_cbor(core::ByteView bytes) {
  return codec::from_cbor<CallSignal>(bytes);
}

// Writes the body alone, without the sender key and signature that to_json puts around it.
void write_call_signal_body_json(codec::JsonWriter& w, const CallSignalBody& body) {
  codec::Codec<CallSignalBody>::write_json(w, body);
}

codec::CodecResult<CallSignal> CallSignal::from_value(const codec::Value& value) {
  return codec::from_value<CallSignal>(value);
}

std::string CallSignal::to_json() const {
  return codec::to_json(*this);
}

codec::CodecResult<CallSignal> CallSignal::from_json(std::string_view text) {
  return codec::from_json<CallSignal>(text);
}

}  // namespace halvo::records
