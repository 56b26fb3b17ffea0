// The bodies of the commands that move one attachment transfer: the receiver's accept, decline
// and request, either side's pause and resume, the sender's cancel and the restart of an
// outbound transfer. Each stores the change, queues the control note for the peer where the
// peer must know, wakes the outbox for the chat and answers the message's fresh view.
#pragma once

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

void accept_attachment(CommandContext& context, const shell::InvokeRequest& request,
                       shell::Responder& responder);
void decline_attachment(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder);
void pause_attachment_transfer(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder);
void resume_attachment_transfer(CommandContext& context, const shell::InvokeRequest& request,
                                shell::Responder& responder);
void cancel_attachment_transfer(CommandContext& context, const shell::InvokeRequest& request,
                                shell::Responder& responder);
void request_attachment_transfer(CommandContext& context, const shell::InvokeRequest& request,
                                 shell::Responder& responder);
void resend_attachment(CommandContext& context, const shell::InvokeRequest& request,
                       shell::Responder& responder);

}  // namespace halvo::api
