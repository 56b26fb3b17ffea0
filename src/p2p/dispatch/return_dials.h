// A node that comes back (a start, then the profile's unlock) dials each verified contact it is
// not connected to once, at the contact's known routes. The contacts' outboxes wake on the new
// connection, so messages that waited for this node while it was away flow at once instead of
// at the contact's next retry or presence round, which could be half an hour away.
//
// Runs on the node strand; the store reads and the candidate build run on the blocking pool.
#pragma once

#include <cstddef>

#include "p2p/base/context.h"

namespace halvo::p2p {

// At most this many contacts are dialled; the others are reached by the usual rounds.
inline constexpr std::size_t kMaxReturnDials = 32;

// Dials the verified contacts once per node run, when the profile is unlocked; later calls and
// calls while locked do nothing. Returns how many dials were started.
Task<std::size_t> dial_verified_contacts_on_return(NodeContext& ctx);

}  // namespace halvo::p2p
