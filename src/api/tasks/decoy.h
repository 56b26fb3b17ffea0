// The decoy transformation behind transform_to_decoy_profile: the active profile's folder is
// wiped (every file overwritten with zeros before it is removed; the node identity key stays)
// and a fresh profile is created in it whose master password is the duress password and whose
// name is the one sealed when the duress password was set ("User" when it cannot be read).
//
// Blocking (Argon2id, file and database work): run on the blocking pool.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/app_error.h"
#include "storage/identity.h"

namespace halvo::api {

inline constexpr std::string_view kNodeIdentityKeyName = "libp2p_identity.key";

// The transformation of `profile_dir`. WeakPassword for an empty password,
// ProfileNotInitialized without an identity, WrongPassword when it is not the duress password;
// file-system and database errors as they come. `profile_dir` must be a folder under
// "<base>/profiles": a data folder that holds other profiles is never wiped.
[[nodiscard]] core::Result<storage::UnlockedSession> transform_profile_to_decoy(
    const std::filesystem::path& base_dir, const std::filesystem::path& profile_dir,
    std::string_view duress_password);

}  // namespace halvo::api
