// The bootstrap catalogue exchange with helper nodes and verified contacts.
// Runs on the node strand.
#pragma once

#include "p2p/node/context.h"

namespace halvo::p2p {

// Not built yet: does nothing. The automatic catalogue request on a fresh connection (at most
// hourly per peer).
Task<void> request_catalog_on_connection(NodeContext& ctx, const PeerId& peer);

}  // namespace halvo::p2p
