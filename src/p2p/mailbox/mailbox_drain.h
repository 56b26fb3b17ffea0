// Draining the store-and-forward mailboxes of the helper nodes: a get request for the message
// class to the first mailbox host that is connected, and one for the signal class (WebRTC
// offers and answers) to the first connected bootstrap peer, each carrying the ids of the items
// processed since the last drain so that the host may delete them. A class with no connected
// host is drained over HTTPS from the host select_https_mailbox_route picks (cooled hosts
// allowed for messages only). The answers come back as mailbox events
// (node/mailbox_events.h) or HTTPS job outcomes (mailbox_https_jobs.h).
//
// The signal class is drained when `urgent` (during a call), while WebRTC signalling is in
// progress (an own signal in flight, sends waiting for a session, or a session younger than
// 390 s whose channel is not open and whose ICE has not ended), and otherwise at most once per
// 5 s on the drains that do not fetch messages.
//
// A host hands a long mailbox out in bounded answers and deletes what a get acknowledges, so a
// message drain whose answer gave new items to acknowledge asks again at once, carrying those
// acknowledgements, until an answer brings nothing new (or kMaxMessageDrainFollowUps drains in
// a row; the timers go on from there). An answer holding only items the drain had already
// acknowledged is a host ignoring acknowledgements and is not followed up.
//
// Runs on the node strand.
#pragma once

#include "p2p/base/context.h"

namespace halvo::p2p {

// Messages only with `include_messages`. Skipped during a background-idle round whose timer
// runs.
Task<void> drain_mailboxes(NodeContext& ctx, bool include_messages, bool urgent);

// Called once the answer to a message drain was handled.
Task<void> follow_up_message_drain(NodeContext& ctx);

}  // namespace halvo::p2p
