// Address and peer-table helpers shared by the dispatcher and the swarm-event handling, and the
// recording of a dial's candidates before every dial (`dialable_candidates`). Pure functions or
// short updates of one table; none logs. The other helpers of this kind live in node/:
// addr_without_peer_suffix and relay_peer_of_circuit_addr (circuit_relay_peer) in address_class.h,
// is_public_addr in address_filters.h, unique_dialable_addrs in dial_filters.h.
// take_session_and_unlock and build_proxy_transport_stack come with the unlocked session and the
// proxy stack.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/clock.h"
#include "p2p/base/node_state.h"

namespace halvo::p2p {

// The address text when its last component is /p2p of `peer`; else the text followed by
// "/p2p/" and the peer's text (a second /p2p after another peer's).
[[nodiscard]] std::string addr_with_peer_suffix(const Multiaddr& addr, const PeerId& peer);

// The list without repeats (equal texts), first occurrences kept in order.
[[nodiscard]] std::vector<Multiaddr> unique_addrs(std::vector<Multiaddr> list);

// True when the peer has no entry or its instant is not later than `now` (the entry is then
// removed); false while the instant lies in the future.
bool peer_cooldown_elapsed(PeerMap<Instant>& table, const PeerId& peer, Instant now);

// Counts a failed dial of the peer's address in the store (the route's back-off). A database
// that does not open and a failing update are passed over. Blocks on the database.
void record_dial_failure(const std::filesystem::path& profile_dir, const PeerId& peer,
                         const Multiaddr& addr, std::string_view error_text,
                         const core::Clock& clock);

// Records the dialable candidates in the peer's known addresses (peer_dial_addrs), creating
// the peer's entry (empty when nothing is dialable). The candidate list itself is not changed.
// Returns the candidates that were not known before, for a caller that also hands them to the
// Kademlia routing table (the bootstrap dials and a TURN-credentials request to a bootstrap node).
std::vector<Multiaddr> dialable_candidates(NodeState& state, const PeerId& peer,
                                           const std::vector<Multiaddr>& candidates);

}  // namespace halvo::p2p
