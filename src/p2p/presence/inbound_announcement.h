// "/halvo/presence/1.0.0": contacts' signed presence announcements, and the answers to this
// node's own announcements.
//
// An inbound announcement is checked completely (presence/presence_announcement.h) before
// anything is stored; a refused one is answered "rejected" with the refusal code and changes
// nothing. An accepted one with routes stores the lease, the signed routes and the last-seen
// time, replaces the peer's cached presence, lifts the peer's route-query back-off and wakes its
// outbox; one without routes only marks the contact seen and replaces the cache. Either way the
// presence registry takes the lease and the UI hears "chat-transport-changed".
//
// Own announcements: an answer lifts the peer's publish cool-down; a failure sets it for 60 s
// (only for a pending announcement or a bootstrap node).
//
// Runs on the node strand; store work runs on the blocking pool.
#pragma once

#include <string_view>

#include "libp2p/request_response.h"
#include "p2p/base/context.h"
#include "p2p/base/route_tracker.h"

namespace halvo::p2p {

inline constexpr std::string_view kPresenceMember = "presence";
inline constexpr std::chrono::seconds kPresencePublishCooldown{60};

Task<void> handle_presence_event(NodeContext& ctx, libp2p::RequestResponseEvent event);

// The answer to one inbound announcement (its CBOR bytes) from `peer`, with its effects.
Task<records::PresenceAnnouncementResponse> respond_to_presence(NodeContext& ctx,
                                                                const PeerId& peer,
                                                                core::ByteView request);

// The peer notes on the shared presence registry (what the node itself last heard of each
// peer); a poisoned registry lock skips them.
// Takes a verified presence into the registry, the peer's last-seen time raised to the
// announcement's time; true when the peer's presence window changed.
bool record_route_note(NodeContext& ctx, const PeerId& peer, const VerifiedPresence& presence);
// A message or an acknowledgement of the peer arrived now.
void record_delivery_note(NodeContext& ctx, const PeerId& peer);
// A connection to the peer came up now over a route of `kind`.
void record_connection_note(NodeContext& ctx, const PeerId& peer, RouteKind kind);

}  // namespace halvo::p2p
