// Re-sealing the attachment files of a profile when its storage key changes (a new master
// password or salt), so that every attachment, poster and received chunk still opens.
//
// The database changes key in one transaction; the files cannot join it. So before that
// transaction a marker file ("attachment-rekey.pending" in the profile folder) keeps the old
// key sealed under a key derived from the new password. After the commit every sealed file is
// written anew beside itself ("<file>.rekey", flushed to disk) and renamed over the old one, and
// the marker goes last. An interruption anywhere is finished at the next unlock: a file is
// taken to be under whichever key opens its first chunk, so the repair needs no record of how
// far the change got, and files that never left the old key stay as they are when the database
// change itself did not happen.
//
// Blocking (Argon2id, file reads and writes): run on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/app_error.h"
#include "core/bytes.h"

namespace halvo::api {

inline constexpr std::string_view kRekeyMarkerName = "attachment-rekey.pending";
inline constexpr std::string_view kRekeySuffix = ".rekey";

// Writes the marker (flushed to disk) holding `old_key` sealed under `new_password`.
[[nodiscard]] core::Result<void> write_rekey_marker(const std::filesystem::path& profile_dir,
                                                    std::string_view new_password,
                                                    core::ByteView old_key);
// Removes the marker and any side files (the change did not happen).
void discard_rekey(const std::filesystem::path& profile_dir);

// Called before each file is re-sealed (tests stop a change half-way with it).
using RekeyStep = std::function<void(const std::filesystem::path& file)>;

// Re-seals every file sealed under `old_key` to `new_key`, then removes the marker.
[[nodiscard]] core::Result<void> reseal_attachment_files(const std::filesystem::path& profile_dir,
                                                         core::ByteView old_key,
                                                         core::ByteView new_key,
                                                         const RekeyStep& before_each = {});

// At unlock with `password` and the profile's current key: when a marker is there, finishes
// or rolls back the interrupted change. No marker: nothing to do.
[[nodiscard]] core::Result<void> finish_interrupted_rekey(const std::filesystem::path& profile_dir,
                                                          std::string_view password,
                                                          core::ByteView current_key);

}  // namespace halvo::api
