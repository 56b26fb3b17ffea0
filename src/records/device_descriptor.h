// DeviceDescriptor: one device of an account, signed by the account's identity key, with its
// JSON and CBOR forms and the canonical text the account signature covers.
//
// Forms (member tables of codec/members.h): a CBOR map of 9 entries, or 10 with `app_version`;
// a compact JSON object of the same members; `app_version` is left out when absent, never
// written as null. Readers take a CBOR map (definite or indefinite, one level of the nesting
// budget), a JSON object or a JSON array of exactly ten values (`app_version` may be null there),
// or a buffered value; unknown members are skipped, duplicates and missing members refused with
// the record-level texts. The readers check types only: version, account key, expiry and
// signature are the device check's concern.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/members.h"
#include "core/bytes.h"

namespace halvo::records {

inline constexpr std::string_view kDeviceDescriptorDomain = "halvo-device-descriptor:v";

struct DeviceDescriptor {
  std::int64_t version = 0;
  std::string account_id;
  std::string device_id;
  std::string device_signing_public_key;
  std::string device_peer_id;
  std::string issued_at;
  std::string expires_at;
  std::int64_t registry_epoch = 0;
  std::optional<std::string> app_version;
  std::string signature_by_account;

  static const codec::RecordTable<DeviceDescriptor>& codec_table();

  // JSON object appended to `out`.
  void serialize(std::string& out) const;
  // One JSON value at the reader's position.
  [[nodiscard]] static codec::CodecResult<DeviceDescriptor> deserialize(codec::JsonReader& reader);
  void encode_cbor(core::Bytes& out) const;
  [[nodiscard]] static codec::CodecResult<DeviceDescriptor> decode_cbor(codec::CborReader& reader);

  // "halvo-device-descriptor:v" version, then "|" account_id, device_id,
  // device_signing_public_key, device_peer_id, issued_at, expires_at and registry_epoch; from
  // version 2 on also "|" app_version (empty when absent). The signature is not included.
  [[nodiscard]] std::string canonical_text() const;

  friend bool operator==(const DeviceDescriptor&, const DeviceDescriptor&) = default;
};

}  // namespace halvo::records
