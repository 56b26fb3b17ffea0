// The asynchronous get_app_status task: the node snapshot, the session and the counts of the
// active profile's database in one record (AppStatusView). A locked or uninitialised profile
// is no failure; only the database can fail it.
#pragma once

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

void get_app_status(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder);

}  // namespace halvo::api
