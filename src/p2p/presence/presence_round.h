// The presence round of the maintenance tick and the deep sleep of an idle node.
//
// publish_presence: announces the node's signed presence to its connected bootstrap nodes and
// verified contacts (unforced calls at most every 60 s in the foreground, 120 s in the
// background, 900 s in background-idle pacing; bootstrap nodes get a 720 s lifetime while idle,
// everyone else 90 s). probe_presence: dials contacts with waiting messages (two per pass, from
// a small address budget) or asks one helper about one contact's presence. request_route_hints:
// asks up to three connected helpers for a verified contact's routes; a presence status question
// without a connected helper goes to a helper node over signed HTTPS. enter_deep_sleep: closes
// the helper connections that are not on the LAN.
//
// Runs on the node strand; store work runs on the blocking pool.
#pragma once

#include "p2p/base/context.h"

namespace halvo::p2p {

inline constexpr std::size_t kMaxRouteHintQueries = 3;
inline constexpr std::chrono::seconds kPresenceStatusSpacing{60};

Task<void> publish_presence(NodeContext& ctx, bool force);
// The forced publish of a new connection to `peer`, made only when the peer is one that is sent
// announcements (a helper node or a verified contact) and the profile is unlocked. Anyone can
// open hundreds of inbound connections; each of theirs costs one contact lookup, nothing more.
Task<void> publish_presence_on_connection(NodeContext& ctx, const PeerId& peer);
Task<void> probe_presence(NodeContext& ctx);
// The isolated-presence pass over signed HTTPS (https_fallback.h).
Task<void> https_presence_fallback(NodeContext& ctx);
Task<void> enter_deep_sleep(NodeContext& ctx);

Task<void> request_route_hints(NodeContext& ctx, const PeerId& peer);
// Asks a connected helper for the contact's presence; true when a query was sent.
Task<bool> request_contact_presence_status(NodeContext& ctx, const PeerId& contact);

}  // namespace halvo::p2p
