// The checks on a device-pairing exchange: whether a joining device's request matches the
// pairing begun here, and whether a device descriptor received from a peer is issued by this
// account and describes that very peer. Pure functions; each gives no refusal (accepted) or the
// refusal code sent back as the reason of a rejected answer.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "p2p/base/pairing_slot.h"
#include "records/device_descriptor.h"
#include "records/device_pairing.h"

namespace halvo::p2p {

inline constexpr std::string_view kPairProfileLocked = "profile_locked";
inline constexpr std::string_view kPairNoActivePairing = "no_active_pairing";
inline constexpr std::string_view kPairUnsupportedProtocol = "unsupported_protocol";
inline constexpr std::string_view kPairExpired = "pairing_expired";
inline constexpr std::string_view kPairMismatch = "pairing_mismatch";
inline constexpr std::string_view kPairDescriptorRejected = "descriptor_rejected";
inline constexpr std::string_view kPairDescriptorPeerMismatch = "descriptor_peer_mismatch";
inline constexpr std::string_view kPairStorageUnavailable = "storage_unavailable";
inline constexpr std::string_view kPairLocalDeviceUnavailable = "local_device_unavailable";

// The descriptor verifies for `expected_account` at `now` (else "descriptor_rejected") and its
// device_peer_id is `remote_peer` byte for byte (else "descriptor_peer_mismatch").
[[nodiscard]] std::optional<std::string_view> check_pairing_descriptor(
    const records::DeviceDescriptor& descriptor, std::string_view expected_account,
    std::string_view remote_peer, std::chrono::system_clock::time_point now);

// In order, stopping at the first failure: the protocol version is exactly
// "/halvo/device-pair/1.0.0" ("unsupported_protocol"); now is before the pairing's expiry
// ("pairing_expired"); the pairing id and the key text equal the pairing's, byte for byte
// ("pairing_mismatch", without telling which; both are compared in full, in time that depends
// only on their lengths); then check_pairing_descriptor on the request's descriptor.
[[nodiscard]] std::optional<std::string_view> check_device_pair_request(
    const PendingPairing& pending, const records::DevicePairRequest& request,
    std::string_view expected_account, std::string_view remote_peer,
    std::chrono::system_clock::time_point now);

}  // namespace halvo::p2p
