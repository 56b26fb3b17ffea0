// The inbound rate limit of senders that are not verified contacts: per peer, at most 60
// envelopes in a window of 60 s; and for all such senders together at most 600 in a window of
// 60 s. The per-peer table holds at most kMaxPeers peers and drops the window written longest
// ago when full; a dropped peer starts afresh, which the shared window keeps from paying off.
// Refused envelopes count in no window.
//
// Fresh peer ids cost nothing, so the shared window alone lets a few hosts use it up and shut
// out every other stranger (a new contact's first message among them). A third window therefore
// holds each source address group (an IPv4 address, the /64 of an IPv6 address) to the per-peer
// allowance, checked before the shared window, so that what one group is refused does not use
// up the others' share. Requests whose connection is not known (drained from a mailbox) are
// held by the per-peer and shared windows only.
//
// Runs on the node strand (the windows live in NodeState).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "p2p/base/node_state.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kInboundRateWindow{60};
inline constexpr std::uint32_t kInboundPerPeerLimit = 60;
inline constexpr std::uint32_t kInboundUnverifiedTotalLimit = 600;
inline constexpr std::uint32_t kInboundPerSourceLimit = 60;

// The source group of a connection's remote address: "ip4/<address>", "ip6/<first 64 bits in
// hex>", or the first component's name and value for any other address; none when empty.
[[nodiscard]] std::optional<std::string> inbound_source_group(const Multiaddr& remote);

// True when one more envelope from `peer`, arriving from `source` (a group of
// inbound_source_group) when known, may be processed at `now` (and counts it).
[[nodiscard]] bool admit_inbound_from_peer(NodeState& state, const PeerId& peer, Instant now,
                                           const std::optional<std::string>& source = {});

// A place counted in the windows before the request's sender is known, so that the store step
// can take the message of an unverified sender without coming back to the strand for the check.
// Each window is named by the start it had once the place was counted.
struct InboundRateSlot {
  PeerId peer;
  std::optional<std::string> source;
  Instant peer_window;
  Instant source_window;
  Instant total_window;
};

// admit_inbound_from_peer, with the place it counted; none when a window is full (nothing is
// counted then).
[[nodiscard]] std::optional<InboundRateSlot> take_inbound_slot(
    NodeState& state, const PeerId& peer, Instant now,
    const std::optional<std::string>& source = {});

// Uncounts a place that should not have counted: the sender was a verified contact, or the
// request was refused before the rate check. A window that has started again since, or a
// peer's window dropped from the table, is left as it is; a window left empty leaves its table.
void return_inbound_slot(NodeState& state, const InboundRateSlot& slot);

}  // namespace halvo::p2p
