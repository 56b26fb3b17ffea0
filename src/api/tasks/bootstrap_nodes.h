// The asynchronous helper-node commands, run on the blocking pool: testing one stored node,
// dialling every unblocked node once, and asking one peer or every connected helper or
// verified contact for its signed catalogue and merging it.
//
// Dials go one address at a time through the node (each waits at most 6 s); catalogue requests
// one peer at a time (each waits at most 35 s). Every command needs the unlocked profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "core/app_error.h"
#include "shell/shell.h"
#include "storage/catalog_merge.h"
#include "storage/db.h"

namespace halvo::api {

// Whether a contact with exactly this peer id is verified; a failed read gives false.
[[nodiscard]] bool is_verified_contact_peer(storage::Storage& db, core::ByteView storage_key,
                                            std::string_view peer_id);

// Asks the peer for its catalogue through the node (with its stored dial addresses when it is a
// contact) and merges the answer under the source its standing gives: a stored bootstrap
// node, else a verified contact, else an unverified peer. A text that is no peer id, and a
// node that does not answer, give PeerNotReachable.
[[nodiscard]] core::Result<storage::CatalogMergeResult> request_peer_bootstrap_catalog(
    CommandContext& context, storage::Storage& db, core::ByteView storage_key,
    std::string_view peer_id, bool is_bootstrap_node);

// After an unlock: asks the node to reconnect its helper nodes (then recover its realtime
// bridge) when at least one stored node is eligible: not blocked, of a trust level that is
// dialled on its own ("private_bridge", "user_added", "learned_from_verified_contact" and the
// official labels) and with a dialable address. Nothing is posted otherwise; a failed read is
// logged. The number of eligible nodes.
std::size_t auto_connect_bootstrap_nodes(CommandContext& context, storage::Storage& db);

// The candidate multiaddrs of an address the user typed (trimmed): a multiaddr as it is, or a
// host and port ("[v6]:port" or split at the last ":") as "/ip4/", "/ip6/" or "/dns4/" with
// "/tcp/<port>", then with "/udp/<port>/quic-v1". InvalidBootstrapNodeAddress for an empty
// text, an unparsable multiaddr, an empty host or port, or a port that is no 16-bit number.
[[nodiscard]] core::Result<std::vector<std::string>> probe_candidates(std::string_view address);

// Probes each candidate in turn (10 s each); the first answer wins, else the last error.
void probe_bootstrap_node(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
void test_bootstrap_node(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder);
void connect_bootstrap_nodes(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
void request_bootstrap_catalog_from_peer(CommandContext& context,
                                         const shell::InvokeRequest& request,
                                         shell::Responder& responder);
void request_bootstrap_catalog_from_connected_peers(CommandContext& context,
                                                    const shell::InvokeRequest& request,
                                                    shell::Responder& responder);

}  // namespace halvo::api
