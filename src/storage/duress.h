// The duress record: three settings keys that recognise a duress password given at unlock.
//
//   relay_entropy_salt     base64 of a 16-byte salt
//   relay_entropy_hash     base64 of the 32-byte Argon2id output of the duress password
//   relay_entropy_payload  the display name sealed under a key of the duress password
//
// The keys always exist with values of the same shape, random filler when no duress password
// is set, so the database does not tell whether one is. A record is present only when salt and
// hash decode to exactly 16 and 32 bytes; anything else reads as no record, never an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::storage {

struct DuressRecord {
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 32> hash{};
};

[[nodiscard]] core::Result<std::optional<DuressRecord>> read_duress_record(Storage& storage);
// Writes full filler when there is no record, a filler payload when only the payload is gone.
[[nodiscard]] core::Result<void> ensure_duress_filler(Storage& storage);
// Salt, hash and payload filler, in that order; the first failing write stops.
[[nodiscard]] core::Result<void> write_random_duress_record(Storage& storage);
// Three base64 texts of 16, 12 and 32 random bytes joined by ":".
[[nodiscard]] std::string new_duress_payload();
// base64(fresh 16-byte salt) ":" encrypted field of the text under the password's key.
[[nodiscard]] core::Result<std::string> seal_duress_payload(std::string_view password,
                                                            std::string_view text);
// Whether the password derives the stored hash (no record: false). Costs one Argon2id.
[[nodiscard]] core::Result<bool> duress_password_matches(Storage& storage,
                                                         std::string_view password);
// The answer to a password that does not open the identity: DuressPasswordTriggered when it is
// the duress password, otherwise WrongPassword, or the error of the check itself.
[[nodiscard]] core::AppError duress_unlock_outcome(Storage& storage, std::string_view password);

// Sets (or replaces) the duress password; the master password must unlock the profile.
[[nodiscard]] core::Result<void> store_duress_record(Storage& storage,
                                                     std::string_view master_password,
                                                     std::string_view duress_password);
// Turns the record back into filler; the salt stays.
[[nodiscard]] core::Result<void> remove_duress_record(Storage& storage,
                                                      std::string_view master_password);

}  // namespace halvo::storage
