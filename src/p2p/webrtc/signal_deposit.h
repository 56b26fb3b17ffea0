// Mailbox deposits of this node's own WebRTC offers and answers, for a peer that no connection
// reaches now: the signal is kept by a helper node's signal mailbox for 180 s, and the peer
// drains it when it comes back (node/drained_mailbox_items.h).
//
// The candidates are the bootstrap peers, in the bytewise order of their peer id texts, the
// parked mailbox hosts left out while an unparked one remains (the host the hints name comes
// first when it is a bootstrap peer the filter left out). The put goes over the mailbox protocol
// to the first candidate that has an HTTPS mailbox endpoint and a live connection; without one,
// it goes as an HTTPS mailbox job to the host select_https_mailbox_route picks (cooled hosts
// allowed, lease mode on). A candidate without an HTTPS mailbox endpoint is never used.
//
// Runs on the node strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/webrtc/signal_submission.h"
#include "records/mailbox_item.h"
#include "records/webrtc_signal.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kSignalDepositLifetime{180};

// The log form of an intent: its name, with the attempt for the retries.
[[nodiscard]] std::string signal_intent_text(SignalIntent intent);

// True when the put went out to a host. The hints travel with the item, naming the host as its
// mailbox.
bool deposit_webrtc_signal(NodeContext& ctx, const PeerId& recipient,
                           const records::WebRtcSignal& signal, SignalIntent intent,
                           std::optional<records::MailboxTransportHints> hints = std::nullopt);

// The host answered the put with request id `request_id`: an accepted deposit of an own signal
// takes the signal out of the pending-signal cache (the peer will drain it), a refused one leaves
// it for its re-deposit. False when the request was no signal deposit.
bool settle_signal_deposit(NodeContext& ctx, std::uint64_t request_id, bool accepted);

// The same for a deposit sent over HTTPS, which names its session.
void settle_signal_deposit_of_session(NodeContext& ctx, const core::Uuid& session, bool accepted);

}  // namespace halvo::p2p
