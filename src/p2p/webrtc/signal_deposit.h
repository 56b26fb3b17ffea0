// Mailbox deposits of this node's own WebRTC offers and answers, for a peer that no connection
// reaches now: the signal is kept by a helper node's signal mailbox for 180 s, and the peer
// drains it when it comes back (handlers/drained_mailbox_items.h).
//
// The candidates are the bootstrap peers, in the bytewise order of their peer id texts, the
// parked mailbox hosts left out while an unparked one remains. The put goes over the mailbox
// protocol to the first candidate that has an HTTPS mailbox endpoint and a live connection
// (there is no HTTPS mailbox path yet).
//
// Runs on the node strand.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "p2p/node/context.h"
#include "p2p/webrtc/signal_submission.h"
#include "records/webrtc_signal.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kSignalDepositLifetime{180};

// The log form of an intent: its name, with the attempt for the retries.
[[nodiscard]] std::string signal_intent_text(SignalIntent intent);

[[nodiscard]] std::vector<PeerId> signal_mailbox_candidates(const NodeState& state, Instant now);

// True when the put went out to a host.
bool deposit_webrtc_signal(NodeContext& ctx, const PeerId& recipient,
                           const records::WebRtcSignal& signal, SignalIntent intent);

}  // namespace halvo::p2p
