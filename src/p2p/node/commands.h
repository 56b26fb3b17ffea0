// The requests the node takes on its command channel, and the peer wakes it sends to the outbox
// worker. Both channels are unbounded multi-producer queues (core::Channel) that close when the
// last sender goes; a command that wants an answer carries a one-shot ReplySender, and the
// asker waits on the matching slot with a time limit (runtime.h).
//
// The variant grows with the operations that need the node; each alternative is answered by
// the dispatcher (dispatch/node_commands.h) on the node strand.
#pragma once

#include <string>
#include <variant>

#include "address/peer_id.h"
#include "core/app_error.h"
#include "core/reply_slot.h"

namespace halvo::p2p {

using address::PeerId;

// An answer that is either nothing or an error.
using VoidReply = core::ReplySender<core::Result<void>>;

// Asks the run loop to leave: "swarm shutdown requested; leaving the event loop".
struct Shutdown {};

// Dials a multiaddr text; answered when the connection is up or the dial failed.
struct DialAddress {
  VoidReply reply;
  std::string address;
};

// Asks for a fresh presence probe of one peer; nobody waits for it.
struct RefreshPresence {
  PeerId peer;
};

// Renews the relay reservations now; answered when the round is over.
struct RefreshRelayReservations {
  VoidReply reply;
};

using NodeCommand = std::variant<Shutdown, DialAddress, RefreshPresence, RefreshRelayReservations>;

// One message to the outbox worker: retry this peer's due rows now.
struct OutboxPeerWake {
  PeerId peer;
};

}  // namespace halvo::p2p
