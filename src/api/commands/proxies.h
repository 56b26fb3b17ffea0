// The bodies of the proxy commands: the stored proxies (list, add, update, remove), reading a
// pasted proxy line, switching proxies off, the status, and the two network commands that test
// a proxy and switch one on. A stored password is never sent back; a test never fails as a
// command (its outcome is in the result).
//
// refresh_active_proxy makes the process-wide proxy follow the settings: proxy_enabled "1" and
// proxy_active_id naming a row put that proxy in force; anything else, or a locked profile,
// clears it. The running node keeps the transport it was built with: a change of the proxy in
// use restarts the node.
#pragma once

#include "api/context.h"
#include "core/active_proxy.h"
#include "shell/shell.h"

namespace halvo::api {

[[nodiscard]] core::Result<void> refresh_active_proxy(CommandContext& context);
// The status as the UI sees it (ProxyStatusView), from the process-wide proxy.
[[nodiscard]] ProxyStatus proxy_status_of(const core::ProxyStatusSnapshot& snapshot);

void list_proxies(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);
void add_proxy(CommandContext& context, const shell::InvokeRequest& request,
               shell::Responder& responder);
void update_proxy(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);
void remove_proxy(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);
void parse_proxy_line(CommandContext& context, const shell::InvokeRequest& request,
                      shell::Responder& responder);
void get_proxy_status(CommandContext& context, const shell::InvokeRequest& request,
                      shell::Responder& responder);
void disable_proxy(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder);
// Asynchronous: each blocks for up to four attempts of six seconds.
void test_proxy(CommandContext& context, const shell::InvokeRequest& request,
                shell::Responder& responder);
void enable_proxy(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);

}  // namespace halvo::api
