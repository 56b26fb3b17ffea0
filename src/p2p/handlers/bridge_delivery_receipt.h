// The delivery receipt for a direct message that came through a realtime bridge. A frame the
// node pulled from a bridge (a drain) has no way back to its sender, and the answer to a live
// delivery can be lost on the bridge's way back, so the node also deposits its signed receipt
// for the sender at a mailbox host, as it does for a message drained from a mailbox: the
// sender's mailbox drain takes it and the message counts as delivered (or as refused: the
// receipt carries the acceptance's status and reason). It lives as long as a live call signal
// (180 s), and nobody waits for the deposit.
//
// Runs on the node strand.
#pragma once

#include "p2p/base/context.h"
#include "records/direct_message.h"

namespace halvo::p2p {

// Deposits the receipt of `response` (the acceptance's answer) for `sender`. Nothing while the
// profile is locked: without the session there is no key to sign with.
void deposit_bridge_delivery_receipt(NodeContext& ctx, const PeerId& sender,
                                     const records::DirectResponse& response);

}  // namespace halvo::p2p
