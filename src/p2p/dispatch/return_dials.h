// Dials to contacts that tell them this node is here. A node that comes back (a start, then the
// profile's unlock) dials each accepted contact, verified or not, that it is not connected to
// once, at the contact's known routes. The contacts' outboxes wake on the new connection, so
// messages that waited for this node while it was away flow at once instead of at the contact's
// next retry or presence round, which could be half an hour away. A contact the user has just
// added, and an accepted contact that an mDNS answer finds on the LAN, is dialled the same way,
// once: the connection, when the contact is online, shows it as online at once instead of after
// its first answer, which may never come for a contact that was only added.
//
// Runs on the node strand; the store reads and the candidate build run on the blocking pool.
#pragma once

#include <cstddef>
#include <string_view>

#include "p2p/base/context.h"

namespace halvo::p2p {

// At most this many contacts are dialled; the others are reached by the usual rounds.
inline constexpr std::size_t kMaxReturnDials = 32;

// Dials the accepted contacts once per node run, when the profile is unlocked; later calls and
// calls while locked do nothing. Returns how many dials were started.
Task<std::size_t> dial_contacts_on_return(NodeContext& ctx);

// Dials the contact's peer at its stored routes and the addresses this node learned for it
// (mDNS, identify), unless the profile is locked, the peer is this node, a helper node, already
// connected or being dialled, or its contact is not an accepted one (a pending request, a
// blocked contact, none). True when a dial was started; `reason` goes to the log line.
Task<bool> dial_contact_once(NodeContext& ctx, PeerId peer, std::string_view reason);

}  // namespace halvo::p2p
