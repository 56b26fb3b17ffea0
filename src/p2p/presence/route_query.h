// "/halvo/route-query/1.0.0": the node answers route queries as a verified-contact helper, and
// takes the answers to its own queries.
//
// An inbound query is answered "rejected" at the first failing check: protocol, requester equal
// to the connection's peer, created_at readable and within 30 s ahead / 300 s behind, requester
// a verified contact, target a peer id; a target that is this node gets a fresh announcement of
// its own (or "not_found" while the profile is locked); any other target must be a verified
// contact and gets its unexpired cached announcement, else its best 6 stored routes, else
// "not_found".
//
// Answers to own queries are applied by presence/route_answers.h. Runs on the node strand; store
// work runs on the blocking pool.
#pragma once

#include <string_view>

#include "libp2p/request_response.h"
#include "p2p/base/context.h"
#include "records/route_query.h"

namespace halvo::p2p {

inline constexpr std::string_view kRouteQueryMember = "route_query";

Task<void> handle_route_query_event(NodeContext& ctx, libp2p::RequestResponseEvent event);

// The answer to one inbound query (its CBOR bytes) from `peer`.
Task<records::RouteQueryResponse> answer_route_query(NodeContext& ctx, const PeerId& peer,
                                                     core::ByteView request);

}  // namespace halvo::p2p
