// The records of pairing a new own device: the pairing code the existing device shows
// (DevicePairingCode, carried as text), and the request and answer of "/halvo/device-pair/1.0.0"
// (CBOR).
//
// DevicePairingCode is a compact JSON object of its five members in declaration order, all
// required; the reader takes an object (members in any order, unknown ones skipped, a repeated
// one refused) or an array of exactly five values, and only white space after it. It checks no
// content: the code's validity is the pairing code reader's concern (storage/pairing_codes.h).
//
// DevicePairRequest is a map of five entries, six with `device_label`; DevicePairResponse a map
// of `status` plus each present optional member. Absent optional members are left out, never
// written as null; the readers take null or undefined as absent. Both readers skip unknown keys,
// refuse a key given twice and report the first missing required member in declaration order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/bytes.h"
#include "records/device_descriptor.h"

namespace halvo::records {

inline constexpr std::string_view kDevicePairProtocol = "/halvo/device-pair/1.0.0";
inline constexpr std::string_view kDevicePaired = "paired";
inline constexpr std::string_view kDevicePairRejected = "rejected";

struct DevicePairingCode {
  std::string pairing_id;
  std::string psk_b64;
  std::string peer_id;
  std::vector<std::string> addresses;
  std::string expires_at;

  static const codec::RecordTable<DevicePairingCode>& codec_table();
  [[nodiscard]] std::string to_json() const;
  [[nodiscard]] static codec::CodecResult<DevicePairingCode> from_json(std::string_view text);

  friend bool operator==(const DevicePairingCode&, const DevicePairingCode&) = default;
};

struct DevicePairRequest {
  std::string protocol_version{kDevicePairProtocol};
  std::string pairing_id;
  std::string psk_b64;
  DeviceDescriptor descriptor;
  std::optional<std::string> device_label;
  std::string created_at;

  static const codec::RecordTable<DevicePairRequest>& codec_table();
  [[nodiscard]] core::Bytes to_cbor() const;
  [[nodiscard]] static codec::CodecResult<DevicePairRequest> from_cbor(core::ByteView bytes);

  friend bool operator==(const DevicePairRequest&, const DevicePairRequest&) = default;
};

struct DevicePairResponse {
  std::string status;
  std::optional<std::string> reason;
  std::optional<DeviceDescriptor> descriptor;
  std::optional<std::string> device_label;

  // "paired" with the answering device's descriptor and label; "rejected" with the reason only.
  [[nodiscard]] static DevicePairResponse paired(DeviceDescriptor descriptor,
                                                 std::optional<std::string> device_label);
  [[nodiscard]] static DevicePairResponse rejected(std::string_view reason);

  static const codec::RecordTable<DevicePairResponse>& codec_table();
  [[nodiscard]] core::Bytes to_cbor() const;
  [[nodiscard]] static codec::CodecResult<DevicePairResponse> from_cbor(core::ByteView bytes);

  friend bool operator==(const DevicePairResponse&, const DevicePairResponse&) = default;
};

}  // namespace halvo::records
