// A sample device descriptor and its golden encodings, made independently with python cbor2 and
// json (compact separators) from the same member values.
#pragma once

#include <string_view>

#include "records/device_descriptor.h"

namespace halvo::records::testing {

inline DeviceDescriptor sample_descriptor(bool with_app_version) {
  DeviceDescriptor d;
  d.version = 2;
  d.account_id = "acct=";
  d.device_id = "0123456789abcdef0123456789abcdef";
  d.device_signing_public_key = "devkey=";
  d.device_peer_id = "12D3KooWDevice";
  d.issued_at = "2026-12-21T20:15:00+00:00";
  d.expires_at = "2027-01-20T20:15:00+00:00";
  d.registry_epoch = -1;
  if (with_app_version) {
    d.app_version = "0.1.0";
  }
  d.signature_by_account = "sig=";
  return d;
}

inline constexpr std::string_view kDescriptorCbor10 =
    "aa6776657273696f6e026a6163636f756e745f696465616363743d696465766963655f69647820303132333435"
    "363738396162636465663031323334353637383961626364656678196465766963655f7369676e696e675f7075"
    "626c69635f6b6579676465766b65793d6e6465766963655f706565725f69646e313244334b6f6f574465766963"
    "65696973737565645f61747819323032362d31322d32315432303a31353a30302b30303a30306a657870697265"
    "735f61747819323032372d30312d32305432303a31353a30302b30303a30306e72656769737472795f65706f63"
    "68206b6170705f76657273696f6e65302e312e30747369676e61747572655f62795f6163636f756e7464736967"
    "3d";
inline constexpr std::string_view kDescriptorCbor9 =
    "a96776657273696f6e026a6163636f756e745f696465616363743d696465766963655f69647820303132333435"
    "363738396162636465663031323334353637383961626364656678196465766963655f7369676e696e675f7075"
    "626c69635f6b6579676465766b65793d6e6465766963655f706565725f69646e313244334b6f6f574465766963"
    "65696973737565645f61747819323032362d31322d32315432303a31353a30302b30303a30306a657870697265"
    "735f61747819323032372d30312d32305432303a31353a30302b30303a30306e72656769737472795f65706f63"
    "6820747369676e61747572655f62795f6163636f756e74647369673d";
inline constexpr std::string_view kDescriptorJson10 =
    R"({"version":2,"account_id":"acct=","device_id":"0123456789abcdef0123456789abcdef",)"
    R"("device_signing_public_key":"devkey=","device_peer_id":"12D3KooWDevice",)"
    R"("issued_at":"2026-12-21T20:15:00+00:00","expires_at":"2027-01-20T20:15:00+00:00",)"
    R"("registry_epoch":-1,"app_version":"0.1.0","signature_by_account":"sig="})";
inline constexpr std::string_view kDescriptorJson9 =
    R"({"version":2,"account_id":"acct=","device_id":"0123456789abcdef0123456789abcdef",)"
    R"("device_signing_public_key":"devkey=","device_peer_id":"12D3KooWDevice",)"
    R"("issued_at":"2026-12-21T20:15:00+00:00","expires_at":"2027-01-20T20:15:00+00:00",)"
    R"("registry_epoch":-1,"signature_by_account":"sig="})";

}  // namespace halvo::records::testing
