// A dial that failed (the swarm's outgoing-connection error): the failed addresses are pushed
// back in the stored routes (their back-off) and forgotten in memory, helper nodes and their
// bases are cooled, and every piece of work parked for the peer is answered PeerNotReachable
// (read receipts go to their retry path) so that nobody waits for a time-out.
//
// Runs on the node strand; the store steps are awaited on the blocking pool.
#pragma once

#include <string_view>

#include "libp2p/swarm_event.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

Task<void> on_dial_failure(NodeContext& ctx, const libp2p::OutgoingConnectionError& event);

// Answers (or for avatar and profile-card jobs drops) every job parked for the peer while it
// was dialled; read receipts go to the retry path. Also used where dial() refuses at once.
Task<void> answer_parked_work_unreachable(NodeContext& ctx, const PeerId& peer);

}  // namespace halvo::p2p
