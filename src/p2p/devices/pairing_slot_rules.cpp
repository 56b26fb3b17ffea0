/*
 * Applies one request to the pairing slot, where the outcome decides whether the pending pairing
 * stays, is dropped or moves into a claim that can later be put back.
 */
#include "p2p/devices/pairing_slot_rules.h"

#include "p2p/devices/pair_request_checks.h"

namespace halvo::p2p {

PairingRedeem redeem_pairing(PairingSlot& slot, const records::DevicePairRequest& request,
                             std::string_view expected_account, std::string_view remote_peer,
                             std::chrono::system_clock::time_point wall_now,
                             std::chrono::steady_clock::time_point monotonic_now) {
  PairingRedeem out;
  if (!slot.pending) {
    out.refusal = kPairNoActivePairing;
    return out;
  }
  if (request.protocol_version != records::kDevicePairProtocol) {
    out.refusal = kPairUnsupportedProtocol;
    return out;
  }
  std::optional<std::string_view> refusal;
  if (monotonic_now >= slot.pending->deadline) {
    refusal = kPairExpired;
  } else {
    refusal =
        check_device_pair_request(*slot.pending, request, expected_account, remote_peer, wall_now);
  }
  if (refusal == kPairExpired) {
    slot.pending.reset();
  } else if (refusal == kPairMismatch) {
    // Incremented before the comparison: the ninth wrong code gives 9 and leaves the pairing open,
    // the tenth gives 10 and drops it. Descriptor refusals do not count.
    if (++slot.pending->wrong_attempts >= kPairingWrongCodeLimit) {
      slot.pending.reset();
      out.dropped_for_wrong_codes = true;
    }
  } else if (!refusal) {
    out.claim = PairingClaim{std::move(*slot.pending), slot.epoch};
    // Moving out of the optional's value leaves the optional engaged, so this reset is what
    // empties the slot.
    slot.pending.reset();
  }
  out.refusal = refusal;
  return out;
}

void restore_pairing(PairingSlot& slot, PairingClaim claim) {
  if (!slot.pending && slot.epoch == claim.epoch) {
    slot.pending = std::move(claim.pairing);
  }
}

}  // namespace halvo::p2p
