// The router of what a mailbox host hands back on a drain: messages stored for this node while
// it was away (messaging), delivery receipts for messages it deposited for others, WebRTC
// signals (webrtc) and call signals (calls). The mailbox layer only fetches the items; this
// router picks the domain of each.
//
// The sender peer id the host reports is a hint only. A stored message is taken only when that
// peer speaks for the key that signed the envelope (the store binds the peer to the key, or the
// request's device descriptor verifies under the key and names the peer); the envelope itself
// is checked and stored by accept_inbound_envelope, and answered with a signed delivery receipt
// deposited back for the sender. A receipt turns an outbox row delivered only when the row is
// not delivered yet, was sent to the receipt's key, and the signature verifies under that key.
//
// Each processed item's id is collected by MailboxState::acknowledge, so that the next drain
// lets the host delete it; an item that could not be processed now (an unreadable blob,
// a locked profile) is left for a later drain. Signal items (WebRTC offers and answers) pass
// the same checks as signals that arrive live: the signature, a verified contact's peer or an
// active device of its account, and freshness per sender and session; a drained offer is
// answered by a signal of this node's own, sent live or deposited back. A live call offer that
// comes with its caller's end of the call in the same drain (a signed "hangup" or "no_answer"
// of the same call, key and peer) is logged as a missed call and does not ring.
//
// Runs on the node strand; store work runs on the blocking pool.
#pragma once

#include <vector>

#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "records/mailbox_item.h"

namespace halvo::p2p {

// Receipts older than this, or dated further ahead than kReceiptFutureSkew, are refused.
inline constexpr std::chrono::seconds kReceiptMaxAge{604800};
inline constexpr std::chrono::seconds kReceiptFutureSkew{300};
// With offline delivery switched off, a stored message is still taken as live transit when it
// was made within this window around now.
inline constexpr std::chrono::seconds kMaxTransitAge{180};
inline constexpr std::chrono::seconds kTransitFutureSkew{300};

Task<void> handle_drained_mailbox_items(NodeContext& ctx, const PeerId& host,
                                        std::vector<records::WebRtcMailboxItem> items);

// The arm of MailboxHttpsJobDone: the mailbox's bookkeeping (apply_mailbox_https_job_done),
// then what it hands on: a settled put of an own signal to the WebRTC signal deposits, the
// drained items to handle_drained_mailbox_items, and then a message drain's follow-up.
Task<void> route_mailbox_https_job_done(NodeContext& ctx, MailboxHttpsJobDone done);

}  // namespace halvo::p2p
