// Which mailbox host takes a deposit or a drain, and how long a deposited item lives there.
//
// The candidates are the bootstrap nodes that serve mailboxes, in the bytewise order of their
// peer id texts, the parked ones left out while an unparked one remains. A deposit reuses the
// host of a live HTTPS route lease, or else rotates through the candidates by attempt number, so
// that a retry goes to the next host.
//
// Runs on the node strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "address/peer_id.h"
#include "p2p/base/commands.h"
#include "p2p/base/node_state.h"

namespace halvo::p2p {

inline constexpr std::int64_t kMinOfflineTtlSeconds = 60;
inline constexpr std::int64_t kMaxOfflineTtlSeconds = 259200;
inline constexpr std::int64_t kDefaultOfflineTtlSeconds = 900;
inline constexpr std::int64_t kEphemeralTtlSeconds = 180;

// The members of `hosts` that are not parked at `now`, in order; all of them when every one is.
[[nodiscard]] std::vector<address::PeerId> prefer_unparked_mailbox_hosts(
    const NodeState& state, std::vector<address::PeerId> hosts,
    std::chrono::steady_clock::time_point now);

// Mailbox peers that are also bootstrap peers, sorted by peer id text, unparked ones preferred.
[[nodiscard]] std::vector<address::PeerId> message_mailbox_candidates(
    const NodeState& state, std::chrono::steady_clock::time_point now);

// The hosts of own WebRTC signals: the bootstrap peers, sorted by peer id text, unparked ones
// preferred.
[[nodiscard]] std::vector<address::PeerId> signal_mailbox_candidates(
    const NodeState& state, std::chrono::steady_clock::time_point now);

// The host among `candidates` (not empty): the lease's host while the lease is live, its host
// unparked and among the candidates; otherwise the candidate at `attempt` modulo their count.
struct ChosenHost {
  address::PeerId host;
  bool from_lease = false;
};
[[nodiscard]] ChosenHost choose_mailbox_host(const NodeState& state,
                                             const std::vector<address::PeerId>& candidates,
                                             std::uint32_t attempt,
                                             std::chrono::steady_clock::time_point now);

// The next number of the node's deposit sequence (1 first): deposits that are no retry of a row
// take it as their attempt, so that one after another they start at the next host.
[[nodiscard]] std::uint64_t draw_deposit_sequence(NodeState& state);

// How long the host keeps the item: the host's own lifetime (within 60 s .. 3 days, 900 s when
// it has none) for a stored message, 180 s for transit and signalling.
[[nodiscard]] std::int64_t mailbox_ttl_seconds(const NodeState& state, const address::PeerId& host,
                                               MailboxMode mode);

}  // namespace halvo::p2p
