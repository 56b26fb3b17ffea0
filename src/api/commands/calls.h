// The voice-call commands: starting, offering, answering, rejecting, hanging up and failing the
// profile's one current call, its ICE candidates, the call log, and the page's call-media
// diagnostics.
//
// Synchronous bodies. A body that waits for the node (an offer, an answer) holds no lock while
// it waits, so the call may end meanwhile; its next step then fails with call_not_found or
// illegal_state. Every transition that ends a call writes one call-log row and emits one
// "call-state-changed" with `ended` set; a failure after the call has ended does not bring it
// back.
#pragma once

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

void begin_call(CommandContext& context, const shell::InvokeRequest& request,
                shell::Responder& responder);
void start_call(CommandContext& context, const shell::InvokeRequest& request,
                shell::Responder& responder);
void send_call_offer(CommandContext& context, const shell::InvokeRequest& request,
                     shell::Responder& responder);
void answer_call(CommandContext& context, const shell::InvokeRequest& request,
                 shell::Responder& responder);
void hangup_call(CommandContext& context, const shell::InvokeRequest& request,
                 shell::Responder& responder);
void reject_call(CommandContext& context, const shell::InvokeRequest& request,
                 shell::Responder& responder);
void timeout_call(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);
void no_microphone_call(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder);
void fail_call(CommandContext& context, const shell::InvokeRequest& request,
               shell::Responder& responder);
void get_current_call(CommandContext& context, const shell::InvokeRequest& request,
                      shell::Responder& responder);
void list_call_log(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder);
void send_call_ice_candidate(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
// The ICE servers for the page's peer connection with `peerId`: STUN and the TURN servers the
// node collected for the call; the STUN list alone when the node does not answer in 11 s.
void get_call_ice_servers(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
// Hands the page's report whether the call's media connected to the node, which keeps the
// health of the call's TURN servers with that peer.
void report_call_media_ice_outcome(CommandContext& context, const shell::InvokeRequest& request,
                                   shell::Responder& responder);
// Never fails: the line goes to the log and to the bounded "call-media.log" in the data folder.
void log_call_media_diagnostic(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder);

}  // namespace halvo::api
