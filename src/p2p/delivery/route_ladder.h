// One delivery attempt for one outbox row: the route ladder. It tries, in order, an open WebRTC
// session, an existing libp2p connection, the realtime bridge, a direct request that dials the
// peer when needed, a WebRTC session opened for the message, and a store-and-forward mailbox,
// and stops climbing once a route has answered for the message. Every route is reached through
// the node (LadderLinks); the ladder never touches the swarm.
//
// The step budget (the reply wait of the WebRTC steps and the direct request) is 15 s for a
// PeerWake drain and 35 s for a Scheduled one; an existing connection is given 15 s, the bridge
// 9 s, each route question 2 s and a deposit 32 s.
//
// The attempt releases the next job to the same peer (DeliveryAttempt::live_routes_done) just
// before outcome handling, or when it ends without it.
//
// Threading: the worker's strand.
#pragma once

#include <memory>

#include "p2p/delivery/ladder_steps.h"
#include "p2p/delivery/outbox_job.h"
#include "p2p/delivery/outbox_worker.h"

namespace halvo::p2p {

// The request every route carries, built from the job.
[[nodiscard]] records::DirectRequest direct_request_for(const OutboxJob& job);

Task<void> deliver_outbox_row(std::shared_ptr<const LadderContext> ctx, OutboxJob job,
                              DeliveryAttempt attempt);

}  // namespace halvo::p2p
