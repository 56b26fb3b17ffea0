// The cache of this node's own offers and answers that the peer has not taken yet.
//
// Every offer or answer that leaves is cached under its session, replacing an older one. The
// entry goes when the peer accepts the signal (its response, or a mailbox host's acceptance of
// the deposit), when the session closes, and on the maintenance tick once its session is gone or
// has an open channel. An entry that is still there 20 s after it was sent is deposited through a
// mailbox once more, and only once: on the tick, or earlier when a direct request to the peer has
// to wait behind the session. The re-deposit passes the submission admission as the first retry.
//
// Runs on the node strand.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/base/context.h"
#include "p2p/webrtc/data_route.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kSignalRedepositAge{20};

// A copy of a cached signal that is due for its one re-deposit.
struct SignalRedeposit {
  core::Uuid session_id;
  PeerId peer;
  records::WebRtcSignal signal;
  std::optional<records::MailboxTransportHints> transport_hints;
};

// Stores the signal as sent now, with retries 0.
void cache_sent_signal(WebRtcRoute& route, const PeerId& peer, const records::WebRtcSignal& signal,
                       std::optional<records::MailboxTransportHints> hints, Instant now);

// The peer took the session's signal: its entry leaves the cache.
void settle_cached_signal(WebRtcRoute& route, const core::Uuid& session_id);

// The tick's pass: drops the entries whose session is gone or has an open channel; every
// remaining entry with no re-deposit yet and 20 s or more since it was sent is marked
// re-deposited now (retries 1) and returned, offers and answers only, in session order.
[[nodiscard]] std::vector<SignalRedeposit> take_due_redeposits(WebRtcRoute& route, Instant now);

// The first entry of `peer` with no re-deposit yet and 20 s or more since it was sent, marked
// re-deposited now; none when there is no such entry.
[[nodiscard]] std::optional<SignalRedeposit> take_peer_redeposit(WebRtcRoute& route,
                                                                 const PeerId& peer, Instant now);

// Deposits the copy through a mailbox when the admission takes it as the first retry (an offer
// as RetryOffer, an answer as RetryAnswer); a refused one is dropped silently. True when it went
// to a mailbox host.
bool redeposit_cached_signal(NodeContext& ctx, const SignalRedeposit& copy,
                             std::string_view log_text);

}  // namespace halvo::p2p
