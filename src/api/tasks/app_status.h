// The asynchronous get_app_status task: the node snapshot, the session and the counts of the
// active profile's database in one record (AppStatusView). A locked or uninitialised profile
// is no failure; only the database can fail it.
#pragma once

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

void get_app_status(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder);

// The same answer on the calling thread when the cached counts are current (no database work);
// false, with the responder untouched, when they have to be read on the pool.
bool answer_app_status_at_once(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder);

}  // namespace halvo::api
