// Rebuilding "profiles.json" when the file is there but is no registry any more (cut short,
// overwritten, not UTF-8): without it no profile could be listed, chosen or unlocked.
//
// What survives lies in the profile folders: a folder "profiles/<id>" with a profile id as its
// name is one profile. Its database holds in plain text what the entry needs besides the id:
// the display-name hint, and the identity's fingerprint and creation time. The profile whose
// database was written last becomes the active one. A database that cannot be read (or is
// empty) still gives an entry, with an empty name, so that the page can offer it; unlocking it
// then says what is wrong with it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/app_error.h"
#include "storage/profile_registry.h"

namespace halvo::storage {

// The prefix of the name the damaged file is kept under, followed by the UTC time of the
// rebuild ("profiles.json.damaged-20260102T030405Z", "-2" appended when that name is taken).
inline constexpr std::string_view kDamagedRegistryPrefix = "profiles.json.damaged-";

// Moves the damaged "profiles.json" aside, writes the registry rebuilt from the profile folders
// and logs both at warn level with `cause` (what was wrong with the file). A registry without
// entries comes back when no folder holds a profile. Fails, leaving the damaged file in place,
// when it cannot be moved aside.
[[nodiscard]] core::Result<ProfileRegistry> rebuild_profile_registry(
    const std::filesystem::path& data_dir, std::string_view cause);

}  // namespace halvo::storage
