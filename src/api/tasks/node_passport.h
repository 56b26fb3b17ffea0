// The command that shows a stored helper node's passport: the node's passport reference is
// fetched and verified (passport_fetch.h) on the blocking pool, or served from the process's
// cache. Needs the unlocked profile; an unknown node id is InvalidBootstrapNodeAddress, a node
// without a passport reference NodePassportUnavailable.
#pragma once

#include <string>

#include "api/context.h"
#include "api/passport_fetch.h"
#include "shell/shell.h"

namespace halvo::api {

// The body, with the fetch's transport, resolver, cache and clock given.
[[nodiscard]] core::Result<NodePassportView> fetch_node_passport_with(
    CommandContext& context, const std::string& bootstrap_node_id, const PassportFetchEnv& env);

void fetch_node_passport(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder);

}  // namespace halvo::api
