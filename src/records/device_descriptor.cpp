/*
 * Ties the descriptor's members to their wire names in one table, from which the generic codec
 * reads and writes both JSON and CBOR. The canonical text is built by hand instead, so a new
 * member reaches the signed text only when it is added there as well.
 */
#include "records/device_descriptor.h"

namespace halvo::records {

const codec::RecordTable<DeviceDescriptor>& DeviceDescriptor::codec_table() {
  using D = DeviceDescriptor;
  static const codec::RecordTable<D> table{
      "DeviceDescriptor",
      {
          codec::field<&D::version>("version"),
          codec::field<&D::account_id>("account_id"),
          codec::field<&D::device_id>("device_id"),
          codec::field<&D::device_signing_public_key>("device_signing_public_key"),
          codec::field<&D::device_peer_id>("device_peer_id"),
          codec::field<&D::issued_at>("issued_at"),
          codec::field<&D::expires_at>("expires_at"),
          codec::field<&D::registry_epoch>("registry_epoch"),
          codec::field<&D::app_version>("app_version", codec::kOmit),
          codec::field<&D::signature_by_account>("signature_by_account"),
      }};
  return table;
}

void DeviceDescriptor::serialize(std::string& out) const {
  codec::append_json(*this, out);
}

codec::CodecResult<DeviceDescriptor> DeviceDescriptor::deserialize(codec::JsonReader& reader) {
  return codec::read<DeviceDescriptor>(reader);
}

void DeviceDescriptor::encode_cbor(core::Bytes& out) const {
  codec::append_cbor(*this, out);
}

codec::CodecResult<DeviceDescriptor> DeviceDescriptor::decode_cbor(codec::CborReader& reader) {
  return codec::read<DeviceDescriptor>(reader);
}

std::string DeviceDescriptor::canonical_text() const {
  std::string text;
  // Only an estimate to save reallocations; the text still grows if the numbers need more room.
  text.reserve(64 + account_id.size() + device_id.size() + device_signing_public_key.size() +
               device_peer_id.size() + issued_at.size() + expires_at.size() +
               (app_version ? app_version->size() : 0));
  text.append(kDeviceDescriptorDomain).append(std::to_string(version));
  for (const std::string* part : {&account_id, &device_id, &device_signing_public_key,
                                  &device_peer_id, &issued_at, &expires_at}) {
    text.append("|").append(*part);
  }
  text.append("|").append(std::to_string(registry_epoch));
  // Version 1 texts must stay without this part, or signatures made over them would no longer
  // match. With epoch 7 and no app version, version 1 ends in "|7" and version 2 in "|7|".
  if (version >= 2) {
    text.append("|");
    if (app_version) {
      text.append(*app_version);
    }
  }
  return text;
}

}  // namespace halvo::records
