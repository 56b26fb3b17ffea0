/*
 * Decides whether a pairing request may go on, returning the reason for the refusal or nothing
 * when it passes. The request is tested for protocol, expiry and pairing secrets before its
 * descriptor is looked at, and the descriptor check can also be called alone.
 */
#include "p2p/devices/pair_request_checks.h"

#include "crypto/secret.h"
#include "storage/device_descriptor_store.h"

namespace halvo::p2p {
namespace {

core::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::string_view> check_pairing_descriptor(
    const records::DeviceDescriptor& descriptor, std::string_view expected_account,
    std::string_view remote_peer, std::chrono::system_clock::time_point now) {
  if (!storage::verify_device_descriptor(descriptor, expected_account, now)) {
    return kPairDescriptorRejected;
  }
  if (descriptor.device_peer_id != remote_peer) {
    return kPairDescriptorPeerMismatch;
  }
  return std::nullopt;
}

std::optional<std::string_view> check_device_pair_request(
    const PendingPairing& pending, const records::DevicePairRequest& request,
    std::string_view expected_account, std::string_view remote_peer,
    std::chrono::system_clock::time_point now) {
  if (request.protocol_version != records::kDevicePairProtocol) {
    return kPairUnsupportedProtocol;
  }
  // The expiry moment itself counts as expired: a pairing that ends at 12:00:00 is refused at
  // 12:00:00.
  if (now >= pending.expires_at) {
    return kPairExpired;
  }
  // Both comparisons run to the end whatever the first one found.
  const bool same_id =
      crypto::constant_time_equal(bytes_of(request.pairing_id), bytes_of(pending.pairing_id));
  const bool same_key =
      crypto::constant_time_equal(bytes_of(request.psk_b64), pending.psk_b64.view());
  // Both results are already known, and one shared refusal does not tell the asker whether the id
  // or the key was wrong.
  if (!(same_id & same_key)) {
    return kPairMismatch;
  }
  return check_pairing_descriptor(request.descriptor, expected_account, remote_peer, now);
}

}  // namespace halvo::p2p
