// The pure stages of a dial-candidate list: the one dialability test of every dial path, the
// bound on circuits and addresses handed to one dial, the merge of already known addresses and
// the promotion of a preferred address. Safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "p2p/base/bounded.h"
#include "storage/connect_policy.h"

namespace halvo::p2p {

using address::Multiaddr;
using address::PeerId;

// A peer's known addresses, oldest first.
using AddrSet = BoundedSet<Multiaddr>;

// The bounds of limit_dial_candidates.
inline constexpr std::size_t kMaxDialCandidates = 12;
inline constexpr std::size_t kMaxCircuitCandidates = 6;
inline constexpr std::size_t kMaxTransportKindsPerRelay = 2;
inline constexpr std::size_t kMaxLocalCandidates = 4;

// False for loopback (127/8, ::1), unspecified (0.0.0.0, ::) and link-local (169.254/16,
// fe80::/10) hosts, so two nodes never meet on those; otherwise true when some component is tcp,
// udp, quic-v1 or p2p-circuit. Host names are accepted.
[[nodiscard]] bool is_dialable_addr(const Multiaddr& addr);

// Keeps every direct address and at most 6 circuits: per relay at most 2 transport kinds of its
// base, one address per (relay, kind), the one whose base has the lowest tier (ties: smaller
// text, then the first). Outside LanOnly it then keeps at most 12 addresses, at most 4 of them on
// private, link-local or 100.64/10 space, and direct ones only while fewer than 12 minus the
// number of circuits. Order is kept.
[[nodiscard]] std::vector<Multiaddr> limit_dial_candidates(std::vector<Multiaddr> list,
                                                           storage::ConnectPolicy policy);

// The list followed by every dialable address of `known` that it does not hold yet; entries
// already in the list, repeats included, stay as they are.
[[nodiscard]] std::vector<Multiaddr> unique_dialable_addrs(const AddrSet* known,
                                                           std::vector<Multiaddr> list);

// The first entry equal to `preferred` moved to the front, the others in order; unchanged when
// none is given or none is equal.
[[nodiscard]] std::vector<Multiaddr> promote_to_front(std::vector<Multiaddr> list,
                                                      const std::optional<Multiaddr>& preferred);

}  // namespace halvo::p2p
