// Pairing codes: the one line of text a device that holds the account shows so that a new device
// can join it. The text is "halvo-pair:1:" followed by the standard base64 (with padding) of the
// compact JSON of a records::DevicePairingCode: a fresh pairing id, a fresh 32-byte key, the
// showing node's peer id and addresses, and the expiry, 300 seconds after the code was made.
//
// Neither function touches the database; both are pure apart from the random source.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/device_pairing.h"

namespace halvo::storage {

inline constexpr std::string_view kPairingCodePrefix = "halvo-pair:1:";
inline constexpr std::chrono::seconds kPairingCodeLifetime{300};
// How long after its expiry the joining device still sends a code: the two devices' clocks may
// disagree by that much. The showing device alone decides whether the code is still good.
inline constexpr std::chrono::seconds kPairingCodeClockGrace{180};
inline constexpr std::size_t kPairingKeySize = 32;

inline constexpr std::string_view kInvalidPairingCode = "invalid_pairing_code";
inline constexpr std::string_view kPairingCodeExpired = "pairing_code_expired";

struct IssuedPairingCode {
  std::string pairing_id;
  std::string psk_b64;  // standard base64 of the 32 key bytes (44 characters)
  std::chrono::system_clock::time_point expires_at;
  std::string code;
};

// A new code for the node `peer_id` listening on `addresses` (kept in the given order), valid
// until `now` plus 300 seconds (written in whole seconds).
[[nodiscard]] IssuedPairingCode create_pairing_code(std::string_view peer_id,
                                                    std::vector<std::string> addresses,
                                                    std::chrono::system_clock::time_point now);

// The code in a typed or pasted text (white space around it is dropped), or the refusal:
// kPairingCodeExpired from 180 seconds after its expiry on, kInvalidPairingCode for anything
// that does not read as a code.
[[nodiscard]] std::variant<records::DevicePairingCode, std::string_view> decode_pairing_code(
    std::string_view text, std::chrono::system_clock::time_point now);

}  // namespace halvo::storage
