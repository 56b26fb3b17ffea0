// The signed HTTPS fallback of presence and route queries, for a node that has no libp2p path to
// any helper node: the isolated-presence pass of the maintenance tick publishes the node's
// signed presence to one helper over HTTPS and asks it for the routes of the verified contacts
// that have messages waiting; a presence status question that finds no connected helper goes
// over HTTPS too. The requests run on the helper request workers (helper_https_workers.h) and
// come back as HttpsPresenceDone / HttpsRouteQueryDone (presence/https_helper_results.h).
//
// Pacing: nothing while any helper node or verified contact is connected; in background-idle
// pacing one pass per 900 s; one announcement per 60 s in the foreground, 120 s in the
// background and 900 s while idle, and a pass stopped by that cadence asks no routes either. A
// helper whose last HTTPS request of a kind failed is not chosen for that kind for 60 s. The
// helper asked is the first with an HTTPS endpoint in the store's order of helper nodes.
//
// Runs on the node strand; store reads run on the blocking pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/base/presence_tables.h"
#include "records/presence_announcement.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kIsolatedIdleSpacing{900};
inline constexpr std::chrono::seconds kHttpsHelperCooldown{60};

// A helper node chosen for an HTTPS request, with its TLS WebSocket endpoints (never empty).
struct HttpsHelperRoute {
  PeerId helper;
  std::vector<Multiaddr> endpoints;
};

// The first of `candidates` (in their order) that has an HTTPS endpoint and whose cool-down in
// `cooldowns` has passed; logs the choice with `reason`. Blocks on the profile database (the
// helpers' stored addresses): call it on the blocking pool while the strand waits for it.
[[nodiscard]] std::optional<HttpsHelperRoute> select_https_helper_route(
    NodeState& state, const std::filesystem::path& profile_dir,
    const std::vector<PeerId>& candidates, DeadlineTable& cooldowns, std::string_view reason);

// The isolated-presence pass of the maintenance tick.
Task<void> run_https_presence_fallback(NodeContext& ctx);

// Asks a helper node over HTTPS about the contact's presence status; the helper asked, none when
// no helper has an HTTPS endpoint. Used when no connected helper can be asked.
Task<std::optional<PeerId>> request_presence_status_over_https(NodeContext& ctx,
                                                               const PeerId& contact);

// After a libp2p route query to `failed_helper` failed: asks the same question over HTTPS, of
// that helper when it is a helper node, else of any helper node; true when a request was
// queued.
Task<bool> retry_route_query_over_https(NodeContext& ctx, const PeerId& failed_helper,
                                        const PeerId& target, RouteQueryPurpose purpose);

// After a libp2p announcement to the helper node `helper` failed: the same announcement (90 s)
// to that helper's HTTPS endpoint; true when a request was queued. Nothing for a peer that is
// not a helper node or while the profile is locked.
Task<bool> announce_over_https_after_failure(NodeContext& ctx, const PeerId& helper);

// Queue one request on the context's workers (started on first use).
void start_https_presence(NodeContext& ctx, HttpsHelperRoute route,
                          records::PresenceAnnouncementRequest announcement);
void start_https_route_query(NodeContext& ctx, HttpsHelperRoute route, const PeerId& target,
                             RouteQueryPurpose purpose);

}  // namespace halvo::p2p
