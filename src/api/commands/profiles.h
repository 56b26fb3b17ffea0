// Synchronous bodies of the local-profile commands, and build_my_profile, which every command
// that unlocks or changes the own profile answers with.
#pragma once

#include "api/context.h"
#include "api/views/profile_views.h"
#include "core/app_error.h"
#include "shell/shell.h"
#include "storage/identity.h"

namespace halvo::api {

// The own profile of `session` in the active profile folder: the node's peer id and listen
// addresses, a fresh invite string, the stored avatar and card. Opens the profile's database.
[[nodiscard]] core::Result<MyProfileView> build_my_profile(CommandContext& context,
                                                           const storage::UnlockedSession& session);

void list_local_profiles(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder);
// Whether list_local_profiles would answer now with the listing it kept: the registry file's
// stamp and the active folder are those it was made for (one stat of the file).
[[nodiscard]] bool local_profiles_listing_current(const CommandContext& context);
// Answers `responder` with that kept listing when it is current (one stat of the file); false
// leaves the responder untouched.
bool answer_kept_local_profiles(const CommandContext& context, shell::Responder& responder);
void mark_active_local_profile(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder);
// Takes `profileId` (a registry id naming one folder under "profiles") and, unless a profile is
// unlocked, `masterPassword`, the password of the profile to delete (checked with one Argon2id
// on the calling thread). Never the active profile.
void delete_local_profile(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
void lock_profile(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);
// Trims and stores the new display name (empty: invalid_profile_extensions) and answers the
// own profile with it; the registry's name follows at the next unlock.
void rename_profile(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder);
void get_my_profile(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder);
// The shell's first look (CommandKeptAnswer): answers with what get_my_profile kept when that is
// its answer now (the same database state and session, the same node state).
bool answer_kept_my_profile(const CommandContext& context, shell::Responder& responder);

}  // namespace halvo::api
