// Asynchronous profile, unlock and password tasks. Each runs on the blocking pool (key
// derivation, database and file work) and answers its call once.
//
// The session store of an unlock is tied to the lock generation read before its key
// derivation: a lock that arrives meanwhile wins, and the unlock answers profile_locked.
#pragma once

#include <string_view>

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

// The maintenance pass that every session start queues on the blocking pool once it has
// answered, for the session of `public_id`: it skips when the profile was locked or another
// identity unlocked meanwhile; otherwise it reloads the proxy settings (restarting the node when
// they changed the proxy in force) and has the proxy checked, queues the helper-node reconnect
// (when a node is eligible), asks the node to recover its realtime bridge (the node then dials
// its verified contacts once, so that they learn it is back), makes the short outbox back-offs
// due, wakes every peer with pending outbox rows and schedules the avatar and profile-card
// exchanges. A lock after the first check does not stop it. Failures are logged, never reported.
void post_unlock_maintenance(CommandContext& context, std::string_view public_id);

void init_profile(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);
void create_local_profile(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
void prepare_local_profile_for_import(CommandContext& context, const shell::InvokeRequest& request,
                                      shell::Responder& responder);
void unlock_profile(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder);
void unlock_local_profile(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
// Re-keys the database and re-seals every attachment file (see attachment_rekey.h).
void change_master_password(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder);
// Locks, then turns the active profile into a fresh decoy (see decoy.h) and unlocks it.
void transform_to_decoy_profile(CommandContext& context, const shell::InvokeRequest& request,
                                shell::Responder& responder);
void set_duress_password(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder);
void clear_duress_password(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder);

}  // namespace halvo::api
