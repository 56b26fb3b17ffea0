// The periodic reconnect to the stored bootstrap nodes and the node-state views of the stored
// rows (the bootstrap peer set and the set of nodes that keep store-and-forward mailboxes).
//
// The run loop calls reconnect_bootstrap_nodes on its bootstrap tick while no bootstrap node is
// connected; the dispatcher calls it on a reconnect command. Store reads run on the blocking
// pool; the rest on the node strand.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "p2p/base/context.h"
#include "storage/bootstrap_node_store.h"
#include "storage/bootstrap_nodes.h"

namespace halvo::p2p {

// Under background-idle pacing one reconnect dials at most this many nodes.
inline constexpr std::size_t kIdleBootstrapBudget = 2;

// The trust levels a reconnect dials are the store's dialable ones.
using storage::is_dialable_bootstrap_trust;

// One stored node prepared for dialling: its peer (none when the text does not parse) and its
// dialable addresses, without repeats, in dial order.
struct ReconnectTarget {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addrs;

  friend bool operator==(const ReconnectTarget&, const ReconnectTarget&) = default;
};

// The targets of the unblocked rows with a dialable trust level, in the trust order of the
// stored nodes (storage::sort_bootstrap_views: private bridges, then the user's own nodes,
// then those learned from verified contacts, then the built-in ones), whatever order the rows
// come in; rows left with no address are passed over.
[[nodiscard]] std::vector<ReconnectTarget> build_reconnect_targets(
    const std::vector<storage::BootstrapNodeView>& rows);

// Under idle pacing: nodes whose addresses do not all back off first, within each those with a
// sticky lane first (stable, so the trust order holds within each), the first
// kIdleBootstrapBudget kept; "bootstrap reconnect trimmed
// to idle node budget" when some were dropped.
[[nodiscard]] std::vector<ReconnectTarget> trim_to_idle_budget(
    const NodeState& state, std::vector<ReconnectTarget> targets);

// Peer ids of every row whose id parses, whatever its trust level.
[[nodiscard]] std::vector<PeerId> bootstrap_peer_ids(
    const std::vector<storage::BootstrapNodeView>& rows);
// Peer ids of the rows of a dialable trust level whose capabilities hold exactly
// "store_and_forward".
[[nodiscard]] std::vector<PeerId> store_and_forward_peer_ids(
    const std::vector<storage::BootstrapNodeView>& rows);
// The mailbox hosts after the stored rows are read again: the store-and-forward rows, and the
// hosts already known whose identify showed the mailbox protocol (a helper stored without
// capabilities) while they are still stored at a dialable trust level and connected; reading
// the rows again must not forget a connected host the drains and deposits use.
[[nodiscard]] std::vector<PeerId> refreshed_mailbox_peers(
    const std::vector<storage::BootstrapNodeView>& rows, const std::vector<PeerId>& previous,
    const std::function<bool(const PeerId&)>& connected);
// Peer ids of the unblocked rows whose trust level is not a dialable one.
[[nodiscard]] std::vector<PeerId> untrusted_helper_peer_ids(
    const std::vector<storage::BootstrapNodeView>& rows);

// The node-state views the node starts with: the store-and-forward bootstrap nodes and the
// untrusted stored nodes of the profile's usable rows; empty when the store cannot be opened or
// read. Blocks on the database.
struct HelperViews {
  std::vector<PeerId> store_and_forward;
  std::vector<PeerId> untrusted;
};
[[nodiscard]] HelperViews load_helper_views(const std::filesystem::path& profile_dir,
                                            const core::Clock& clock);
[[nodiscard]] std::vector<PeerId> load_store_and_forward_bootstraps(
    const std::filesystem::path& profile_dir, const core::Clock& clock);

// Reads the usable rows (a store failure ends the run and keeps the views), reloads the views,
// purges the dial tables, and dials every target: by peer through the bootstrap dial lanes
// (reason "reconnect"), or address by address when the row's peer id does not parse.
Task<void> reconnect_bootstrap_nodes_now(NodeContext& ctx);

}  // namespace halvo::p2p
