// Presence announcements and route queries sent to a helper node over signed HTTPS: the body is
// the signed helper request of the inner record's JSON (signed_helper_request.h), POSTed with
// the bounded client; the answer's Date header feeds the clock-skew store; the answer body is
// read as the kind's answer record (nothing after it but white space).
//
// Blocking: call off the node strand (HttpsPool). Errors: PeerNotReachable when the helper has
// no HTTPS endpoint (nothing is signed or sent); Internal with the client's or the reader's text
// otherwise. No status member of the answer is interpreted here.
#pragma once

#include <span>
#include <string>

#include "address/multiaddr.h"
#include "core/app_error.h"
#include "core/clock.h"
#include "libp2p/identity.h"
#include "p2p/base/clock_skew.h"
#include "p2p/base/https_client.h"
#include "records/presence_announcement.h"
#include "records/route_query.h"

namespace halvo::p2p {

struct HelperHttpsContext {
  HttpsSettings settings;
  const core::Clock* clock = &core::SystemClock::instance();
  ClockSkewStore* clock_skew = nullptr;  // none: no sample is recorded
};

[[nodiscard]] core::Result<records::PresenceAnnouncementResponse> send_presence_https_to(
    const std::string& url, const libp2p::Keypair& identity,
    const records::PresenceAnnouncementRequest& announcement, const HelperHttpsContext& context);
[[nodiscard]] core::Result<records::RouteQueryResponse> send_route_query_https_to(
    const std::string& url, const libp2p::Keypair& identity,
    const records::RouteQueryRequest& query, const HelperHttpsContext& context);

// The same to the endpoint of the helper's addresses ("/presence", "/route-query").
[[nodiscard]] core::Result<records::PresenceAnnouncementResponse> send_presence_https(
    std::span<const address::Multiaddr> helper_addrs, const libp2p::Keypair& identity,
    const records::PresenceAnnouncementRequest& announcement, const HelperHttpsContext& context);
[[nodiscard]] core::Result<records::RouteQueryResponse> send_route_query_https(
    std::span<const address::Multiaddr> helper_addrs, const libp2p::Keypair& identity,
    const records::RouteQueryRequest& query, const HelperHttpsContext& context);

}  // namespace halvo::p2p
