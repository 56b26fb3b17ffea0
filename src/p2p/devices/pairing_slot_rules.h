// Redeeming a joining device's pairing request against the pairing slot, under the slot's guard:
// - an expired pairing (by its wall-clock expiry or its monotonic deadline, whichever comes
//   first) is dropped at the first request that finds it so, and stays dropped;
// - a wrong pairing id or key counts against the pairing: the tenth wrong one drops it, so a
//   code cannot be guessed by trying;
// - an accepted request takes the pairing out of the slot at once, so the code serves one
//   device only, even when two requests race; the caller puts it back with restore_pairing when
//   it cannot finish the registration (nothing else has begun or withdrawn a pairing meanwhile).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "p2p/base/pairing_slot.h"
#include "records/device_pairing.h"

namespace halvo::p2p {

inline constexpr std::uint32_t kPairingWrongCodeLimit = 10;

struct PairingClaim {
  PendingPairing pairing;
  std::uint64_t epoch = 0;
};

struct PairingRedeem {
  std::optional<std::string_view> refusal;  // none: accepted, and `claim` holds the pairing
  bool dropped_for_wrong_codes = false;     // this refusal was the last wrong code allowed
  std::optional<PairingClaim> claim;
};

// "no_active_pairing" for an empty slot, else the refusals of check_device_pair_request with the
// monotonic deadline counted as the expiry too.
[[nodiscard]] PairingRedeem redeem_pairing(PairingSlot& slot,
                                           const records::DevicePairRequest& request,
                                           std::string_view expected_account,
                                           std::string_view remote_peer,
                                           std::chrono::system_clock::time_point wall_now,
                                           std::chrono::steady_clock::time_point monotonic_now);

// Puts a claimed pairing back when the slot is still empty and unchanged since the claim.
void restore_pairing(PairingSlot& slot, PairingClaim claim);

}  // namespace halvo::p2p
