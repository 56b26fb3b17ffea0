// The two update checks the page asks for: at once (check_app_update, when the user presses the
// button; a failed check is its error) and the quiet background check (auto_check_app_update,
// once after an unlock; contacts the server only when due, and a failed check is only logged).
// Both answer the update status and work while the profile is locked; run on the blocking pool.
#pragma once

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

void check_app_update(CommandContext& context, const shell::InvokeRequest& request,
                      shell::Responder& responder);
void auto_check_app_update(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder);

}  // namespace halvo::api
