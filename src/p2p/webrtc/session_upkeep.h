// Upkeep of the WebRTC data sessions on the maintenance tick: pruning dead ones, and handing
// parked outbox rows to open ones (also as a channel opens).
// Runs on the node strand.
#pragma once

#include "p2p/base/context.h"

namespace halvo::p2p {

// Closes every session whose ICE failed or whose channel has not opened 390 s after its start,
// cools its peer down for 90 s and defers the sends queued for that peer; then deposits the
// cached own signals that are 20 s old once more (webrtc/signal_cache.h).
Task<void> prune_webrtc_sessions(NodeContext& ctx);
// Hands the outbox rows of every peer with an open data channel to the channel: a peer with rows
// due already gets a plain wake; otherwise its waiting rows ("pending" with any retry time,
// "mailbox_wait" however far ahead) become due now, and a strong wake follows when any changed.
Task<void> unpark_outbox_over_webrtc(NodeContext& ctx);
// The same for one peer whose channel has just opened (nothing when it has no open channel), so
// that its parked rows go over the channel at once instead of at the next tick; with a row due
// already (often the send that opened the channel) its "mailbox_wait" rows are unparked too.
Task<void> unpark_outbox_over_webrtc_for(NodeContext& ctx, PeerId peer);

}  // namespace halvo::p2p
