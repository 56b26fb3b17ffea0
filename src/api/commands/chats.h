// The bodies of the commands that act on a whole chat or on the outbox as a whole: creating the
// direct chat of a contact, pinning, opening a chat (with its signed read receipt), giving up
// the open deliveries, the per-peer pending view and the answer to a history-restore request.
#pragma once

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

void create_direct_chat(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder);
void set_chat_pinned(CommandContext& context, const shell::InvokeRequest& request,
                     shell::Responder& responder);
// Marks the chat's unread inbound messages read and posts one signed receipt for them to the
// peer; only an unknown chat or a store that cannot be opened or written fails it.
void mark_chat_opened(CommandContext& context, const shell::InvokeRequest& request,
                      shell::Responder& responder);
// How the chat's members are reached now, with the chat's channel labels and its open rows.
void get_chat_transport(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder);
// Gives up every open delivery; answers (and raises "outbox-changed" for) each message shown in
// a chat once. Edit and deletion notices have no message of their own: they are given up too
// but neither counted nor reported.
void clear_outbox(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);
void list_pending_outbox_per_peer(CommandContext& context, const shell::InvokeRequest& request,
                                  shell::Responder& responder);
// Forwards the user's answer to a pending history-restore request. Allowing a restore hands the
// chat's history to the contact, so it is an act of the unlocked user: refused while locked.
void respond_chat_restore_consent(CommandContext& context, const shell::InvokeRequest& request,
                                  shell::Responder& responder);

}  // namespace halvo::api
