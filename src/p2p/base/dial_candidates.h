// The ordered, bounded list of addresses the node dials for a contact's peer, built from every
// source it has (hints, fresh signed presence, stored routes, circuits through the stored
// relays, addresses already reached), without blocked routes and circuits through unhealthy
// relays, in route-class order under the connect policy, with the last successful route first;
// the same pipeline for presence probes; the stages on the node state; and the writer of learned
// routes.
//
// Everything here runs on the node task with the node state lent to it, and blocks on the
// profile database while it reads. The two candidate builds read every source through one
// connection borrowed from the node's store pool (a fresh one without a pool); the other
// functions open the database afresh and close it. A database that cannot be opened or read
// removes its source and is not reported; the result may be empty. The node state is read,
// never changed, except where a function says so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "p2p/base/node_state.h"
#include "storage/connect_policy.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

// The connect policy as the node applies it: LanOnly always; otherwise the stored policy while
// a bootstrap node is connected, else DegradedNoUplink. An unreadable store gives Standard with
// the uplink and DegradedNoUplink without.
[[nodiscard]] storage::ConnectPolicy load_connect_policy(bool bootstrap_uplink_up,
                                                         const std::filesystem::path& profile_dir);

// The list without the addresses whose stored route for the peer is cooling down now; unchanged
// when the database cannot be opened, and an address whose lookup fails is kept.
[[nodiscard]] std::vector<Multiaddr> drop_blocked_routes(const std::filesystem::path& profile_dir,
                                                         const PeerId& peer,
                                                         std::vector<Multiaddr> list,
                                                         const core::Clock& clock);

// The list without circuits whose relay cools down or whose relay base backs off; direct
// addresses stay. Logs the number dropped at debug level.
[[nodiscard]] std::vector<Multiaddr> drop_unhealthy_circuit_candidates(const NodeState& state,
                                                                       const PeerId& target,
                                                                       std::vector<Multiaddr> list);

// Adds every address to the peer's set of addresses handed to the dial in flight.
void record_dialing_addrs(NodeState& state, const PeerId& peer, const std::vector<Multiaddr>& list);

// The circuit routes of the peer's cached signed presence while it is fresh; an expired entry is
// removed from the cache.
[[nodiscard]] std::vector<Multiaddr> cached_presence_circuit_routes(NodeState& state,
                                                                    const PeerId& peer);

// The helper's TLS WebSocket addresses for the HTTPS mailbox route: learned ones first, then
// those of its stored record, dialable, without repeats.
[[nodiscard]] std::vector<Multiaddr> collect_https_mailbox_endpoints(
    const NodeState& state, const std::filesystem::path& profile_dir, const PeerId& helper);

// The candidates of a presence probe: the contact's addresses, the stored routes, the known
// addresses, then the filters, the route-class order and the bound.
[[nodiscard]] std::vector<Multiaddr> build_presence_probe_candidates(
    const NodeState& state, const std::filesystem::path& profile_dir, const PeerId& peer,
    std::vector<Multiaddr> contact_addrs, storage::StorePool* stores = nullptr);

// The candidates of a dial to a contact's peer, best first. `use_presence` adds the fresh
// signed-presence routes (which then lead, followed by at most two other addresses) and reads
// the policy without falling back to DegradedNoUplink when no bootstrap node is connected.
// Addresses that is_dialable_addr refuses (loopback, unspecified, link-local) never appear.
// `stores` is the node's store pool (null: a connection of its own for the build).
[[nodiscard]] std::vector<Multiaddr> build_peer_dial_candidates(
    const NodeState& state, const std::filesystem::path& profile_dir, const PeerId& target,
    std::vector<Multiaddr> hints, bool use_presence, storage::StorePool* stores = nullptr);

// Stores addresses learned for the peer under `source` ("identify", "mdns", "kad",
// "signed_presence", "dial_success" ...). Nothing for an empty list (the database is not
// opened); a failure is logged at debug level only.
void persist_learned_routes(const std::filesystem::path& profile_dir, const PeerId& peer,
                            const std::vector<Multiaddr>& addrs, std::string_view source,
                            const core::Clock& clock);
// The same on a connection the caller holds.
void persist_learned_routes(storage::Storage& db, const PeerId& peer,
                            const std::vector<Multiaddr>& addrs, std::string_view source,
                            const core::Clock& clock);

// "kind|text": the transport kind, a bar and the address text without a final /p2p of its last
// peer ("quic|/ip4/203.0.113.5/udp/443/quic-v1").
[[nodiscard]] std::string describe_dial_addr(const Multiaddr& addr);

}  // namespace halvo::p2p
