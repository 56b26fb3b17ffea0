// The pairing slot: the one device pairing this device has begun, as the profile runtime holds
// it for the command that begins or withdraws a pairing and for the node that answers the
// joining device's request. Plain values; whoever holds the slot guards it (the application's
// runtime lock). The rules that redeem a request against it are in devices/pairing_slot_rules.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/secret.h"

namespace halvo::p2p {

struct PendingPairing {
  std::string pairing_id;
  crypto::SecretBytes psk_b64;  // the bytes of the key's base64 text, as the code carries it
  std::chrono::system_clock::time_point expires_at;
  // The same lifetime on the monotonic clock: a wall clock set back does not revive the code.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::uint32_t wrong_attempts = 0;

  [[nodiscard]] PendingPairing clone() const {
    return {pairing_id, psk_b64.clone(), expires_at, deadline, wrong_attempts};
  }
};

struct PairingSlot {
  std::optional<PendingPairing> pending;
  // Grows with every begin and every withdrawal, so that a pairing taken out for registration
  // is put back only when nothing replaced or withdrew it meanwhile.
  std::uint64_t epoch = 0;

  void begin(PendingPairing pairing) {
    pending = std::move(pairing);
    ++epoch;
  }
  void cancel() {
    pending.reset();
    ++epoch;
  }
};

}  // namespace halvo::p2p
