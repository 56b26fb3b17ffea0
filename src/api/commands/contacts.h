// The bodies of the contact commands: adding a contact from an invite, answering a contact
// request, trust changes, renaming, deleting, a presence refresh, and reading an invite string.
#pragma once

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

void add_contact(CommandContext& context, const shell::InvokeRequest& request,
                 shell::Responder& responder);
void accept_contact_request(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder);
void reject_contact_request(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder);
void verify_contact(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder);
void block_contact(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder);
void unblock_contact(CommandContext& context, const shell::InvokeRequest& request,
                     shell::Responder& responder);
void rename_contact(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder);
void delete_contact(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder);
// Only verified contacts can be refreshed (ContactNotFound otherwise).
void refresh_contact_presence(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder);
// Needs no profile.
void parse_invite_string(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder);

}  // namespace halvo::api
