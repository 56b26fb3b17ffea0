// Applying the answers to this node's own route queries (over libp2p or the HTTPS fallback).
//
// Every answer to a pending query lifts the helper's failure cool-down and spaces its next query
// by 2 s. Answers with another protocol or for another target are ignored; only "ok" is used.
// A signed presence must verify as the target's before anything of it is stored. Unsigned
// fallback routes are helper hearsay, so only public addresses ending in the target's own /p2p
// id are kept, at most 6, stored as low-ranked "contact_hint" routes.
//
// Runs on the node strand; store work runs on the blocking pool.
#pragma once

#include <vector>

#include "codec/error.h"
#include "p2p/base/context.h"
#include "p2p/base/presence_tables.h"
#include "records/route_query.h"

namespace halvo::p2p {

inline constexpr std::size_t kMaxHintRoutes = 6;

// The fallback route texts a node may keep for `target`: public, ending in the target's /p2p
// id, without repeats, at most 6, in the answer's order.
[[nodiscard]] std::vector<Multiaddr> usable_fallback_routes(
    const PeerId& target, const std::vector<std::string>& fallback_routes);

Task<void> apply_route_query_answer(NodeContext& ctx, const PendingRouteQuery& pending,
                                    const PeerId& helper,
                                    codec::CodecResult<records::RouteQueryResponse> answer);

// Verifies and stores a presence-status answer's signed presence and fallback routes, marks
// the contact seen, tells the UI on a change and wakes the outbox when something was learned.
Task<void> apply_presence_status_result(NodeContext& ctx, const PeerId& helper,
                                        const PeerId& target,
                                        const records::RouteQueryResponse& response);

}  // namespace halvo::p2p
