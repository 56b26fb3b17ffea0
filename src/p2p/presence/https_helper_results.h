// The outcomes of this node's signed HTTPS requests to helper nodes (presence/https_fallback.h),
// applied on the node strand.
//
// A presence outcome only paces the helper: a failure keeps it from HTTPS presence for 60 s,
// any answer lifts that. A route-query outcome paces the helper the same way (and spaces its
// next query by 2 s after an answer); an "ok" answer for the target asked about is applied as
// the libp2p answers are: a presence-status answer by apply_presence_status_result; a
// delivery-discovery answer's signed presence is verified as the target's before anything of
// it is kept, then its dialable circuit routes and lease are stored, the contact is marked
// seen, the presence becomes the contact's verified one, and the UI hears
// "chat-transport-changed" when the presence changed or the contact's notify pacing (10 s, or
// 300 s for a contact without waiting messages) allows it. Waiting messages are retried at once
// when routes were stored.
//
// Runs on the node strand; store work runs on the blocking pool.
#pragma once

#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kContactNotifyPacing{10};
inline constexpr std::chrono::seconds kContactIdleNotifyPacing{300};

void apply_https_presence_done(NodeContext& ctx, HttpsPresenceDone done);
Task<void> apply_https_route_query_done(NodeContext& ctx, HttpsRouteQueryDone done);

}  // namespace halvo::p2p
