// The call audio-session commands. Only phones route call audio (earpiece or speaker); on the
// desktop the page's own audio output is the call's, so these accept their arguments, change
// nothing and answer false ("not handled here"). They need no profile.
#pragma once

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

// `speaker` (boolean): answers false.
void call_audio_session_start(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder);
// `on` (boolean): answers false.
void call_audio_session_set_speaker(CommandContext& context, const shell::InvokeRequest& request,
                                    shell::Responder& responder);
// No arguments; answers false.
void call_audio_session_stop(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);

}  // namespace halvo::api
