// The backup commands: export of the unlocked profile or of any local profile opened with its own
// master password (to a file, to a temp file, or as base64 text), inspection of a backup's clear
// header, import into the active profile (restore or link), and the temp files the UI uses for
// backups it cannot name by path.
//
// Files: an export writes only to a path the save dialog answered in this run, and an import or
// inspection reads only a path the open dialog answered or a file directly inside the active
// profile's "backup-export-temp" folder. No other path a page names is read or written.
//
// Every export raises "backup-export-progress" ({"stage", "done", "total"}) for each stage the
// store reports; the serialising exports add a final "done". A successful import locks the
// profile: the page unlocks again with the imported identity's master password.
#pragma once

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

// Synchronous.
void inspect_backup(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder);
void inspect_backup_bytes(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
void create_backup_import_temp_file(CommandContext& context, const shell::InvokeRequest& request,
                                    shell::Responder& responder);
void delete_backup_temp_file(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);

// Asynchronous (blocking pool).
void export_backup(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder);
void export_backup_temp_file(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
void serialize_backup(CommandContext& context, const shell::InvokeRequest& request,
                      shell::Responder& responder);
void export_local_profile_backup(CommandContext& context, const shell::InvokeRequest& request,
                                 shell::Responder& responder);
void export_local_profile_backup_temp_file(CommandContext& context,
                                           const shell::InvokeRequest& request,
                                           shell::Responder& responder);
void serialize_local_profile_backup(CommandContext& context, const shell::InvokeRequest& request,
                                    shell::Responder& responder);
void import_backup(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder);
void import_backup_bytes(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder);

}  // namespace halvo::api
