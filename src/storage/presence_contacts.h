// The contact lookups of presence checks: the contact an announcement's account key names, with
// its stored peer id and trust status. Read-only; Internal with SQLite's text on failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::storage {

struct ContactTrust {
  std::string peer_id;
  std::string trust_status;  // "verified", "unverified" or "blocked"

  friend bool operator==(const ContactTrust&, const ContactTrust&) = default;
};

// The first contact with the key (table order), or none.
[[nodiscard]] core::Result<std::optional<ContactTrust>> contact_trust_by_public_key(
    Storage& storage, std::string_view public_key);

// Whether a verified contact has this peer id.
[[nodiscard]] core::Result<bool> is_verified_contact(Storage& storage, std::string_view peer_id);

}  // namespace halvo::storage
