/*
 * Maps the pairing code, request and answer onto the generic codec: each record has one member
 * table, and its conversion functions only forward to the codec, JSON for the code and CBOR for
 * the other two. The answer is normally made through its two factories, which decide which
 * optional members are present.
 */
#include "records/device_pairing.h"

namespace halvo::records {

using codec::field;

const codec::RecordTable<DevicePairingCode>& DevicePairingCode::codec_table() {
  using R = DevicePairingCode;
  static const codec::RecordTable<R> table{
      "DevicePairingCode",
      {field<&R::pairing_id>("pairing_id"), field<&R::psk_b64>("psk_b64"),
       field<&R::peer_id>("peer_id"), field<&R::addresses>("addresses"),
       field<&R::expires_at>("expires_at")}};
  return table;
}

std::string DevicePairingCode::to_json() const {
  return codec::to_json(*this);
}

codec::CodecResult<DevicePairingCode> DevicePairingCode::from_json(std::string_view text) {
  return codec::from_json<DevicePairingCode>(text);
}

const codec::RecordTable<DevicePairRequest>& DevicePairRequest::codec_table() {
  using R = DevicePairRequest;
  static const codec::RecordTable<R> table{
      "DevicePairRequest",
      {field<&R::protocol_version>("protocol_version"), field<&R::pairing_id>("pairing_id"),
       field<&R::psk_b64>("psk_b64"), field<&R::descriptor>("descriptor"),
       field<&R::device_label>("device_label", codec::kOmit), field<&R::created_at>("created_at")}};
  return table;
}

core::Bytes DevicePairRequest::to_cbor() const {
  return codec::to_cbor(*this);
}

codec::CodecResult<DevicePairRequest> DevicePairRequest::from_cbor(core::ByteView bytes) {
  return codec::from_cbor<DevicePairRequest>(bytes);
}

// The braces fill members by position: status, reason, descriptor, label. Reason and label have
// the same type, so reordering the struct's members would swap them without a compile error.
DevicePairResponse DevicePairResponse::paired(DeviceDescriptor descriptor,
                                              std::optional<std::string> device_label) {
  return {std::string(kDevicePaired), std::nullopt, std::move(descriptor), std::move(device_label)};
}

DevicePairResponse DevicePairResponse::rejected(std::string_view reason) {
  return {std::string(kDevicePairRejected), std::string(reason), std::nullopt, std::nullopt};
}

const codec::RecordTable<DevicePairResponse>& DevicePairResponse::codec_table() {
  using R = DevicePairResponse;
  // Only the status is required, and nothing here ties it to the other members. Whoever reads a
  // "paired" answer has to check that the descriptor is present before using it.
  static const codec::RecordTable<R> table{
      "DevicePairResponse",
      {field<&R::status>("status"), field<&R::reason>("reason", codec::kOmit),
       field<&R::descriptor>("descriptor", codec::kOmit),
       field<&R::device_label>("device_label", codec::kOmit)}};
  return table;
}

core::Bytes DevicePairResponse::to_cbor() const {
  return codec::to_cbor(*this);
}

codec::CodecResult<DevicePairResponse> DevicePairResponse::from_cbor(core::ByteView bytes) {
  return codec::from_cbor<DevicePairResponse>(bytes);
}

}  // namespace halvo::records
