/*
 * Turns the stored bootstrap rows into the node's helper roles and into an ordered list of dials.
 * A reconnect reads the rows off the strand, replaces the roles in state.helpers, then builds the
 * targets, trims them in an idle round and dials them. Targets with a peer id go through the lane
 * logic, which spaces and tracks the attempts; those without one are dialled directly. The row
 * filters are plain functions of their input, and the startup loader shares two of them.
 */
#include "p2p/relays/bootstrap_reconnect.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/log.h"
#include "p2p/base/bootstrap_addrs.h"
#include "p2p/base/dial_filters.h"
#include "p2p/delivery/outbox_due.h"
#include "p2p/relays/bootstrap_lanes.h"
#include "storage/bootstrap_node_store.h"
#include "storage/db.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

}  // namespace

std::vector<ReconnectTarget> build_reconnect_targets(
    const std::vector<storage::BootstrapNodeView>& rows) {
  // The store lists the rows latest updated first; the dial order is the trust order, so that
  // the user's own nodes and bridges are not crowded out by the built-in ones.
  std::vector<storage::BootstrapNodeView> ordered = rows;
  storage::sort_bootstrap_views(ordered);
  std::vector<ReconnectTarget> targets;
  for (const auto& row : ordered) {
    if (row.blocked_at || !is_dialable_bootstrap_trust(row.trust_level))
      continue;
    ReconnectTarget target;
    // Repeats are dropped within one row only; an address stored under two rows appears in both
    // targets.
    std::unordered_set<Multiaddr> seen;
    for (const auto& text : row.multiaddrs) {
      auto parsed = Multiaddr::parse(text);
      if (parsed && is_dialable_addr(*parsed) && seen.insert(*parsed).second)
        target.addrs.push_back(std::move(*parsed));
    }
    if (target.addrs.empty())
      continue;
    sort_by_dial_order(target.addrs);
    if (auto peer = PeerId::parse(row.peer_id))
      target.peer = std::move(*peer);
    targets.push_back(std::move(target));
  }
  return targets;
}

std::vector<ReconnectTarget> trim_to_idle_budget(const NodeState& state,
                                                 std::vector<ReconnectTarget> targets) {
  // A single target skips the marking. Two targets fit the budget as well but are still reordered.
  if (targets.size() <= 1)
    return targets;
  struct Marked {
    bool backing_off = false;
    bool sticky = false;
    ReconnectTarget target;
  };
  std::vector<Marked> marked;
  marked.reserve(targets.size());
  for (auto& target : targets) {
    Marked m;
    // Both flags are read before the target is moved from. A target without a peer keeps them
    // false, so it ranks behind sticky ones and ahead of those backing off.
    if (target.peer) {
      m.backing_off = state.all_addrs_backing_off(*target.peer, target.addrs);
      m.sticky = state.helpers.sticky_lanes.contains(*target.peer);
    }
    m.target = std::move(target);
    marked.push_back(std::move(m));
  }
  // Backing off outweighs sticky. Given A sticky but backing off, B plain and C sticky, the order
  // becomes C, B, A, and a budget of 2 drops A.
  std::ranges::stable_sort(marked, [](const Marked& a, const Marked& b) {
    if (a.backing_off != b.backing_off)
      return !a.backing_off;
    return a.sticky && !b.sticky;
  });
  const std::size_t total = marked.size();
  std::vector<ReconnectTarget> kept;
  for (std::size_t i = 0; i < std::min(total, kIdleBootstrapBudget); ++i)
    kept.push_back(std::move(marked[i].target));
  if (kept.size() < total) {
    log_debug(kLog, "bootstrap reconnect trimmed to idle node budget",
              {{"total", total}, {"dialed", kept.size()}});
  }
  return kept;
}

// Blocked rows count here too, unlike in the other row filters.
std::vector<PeerId> bootstrap_peer_ids(const std::vector<storage::BootstrapNodeView>& rows) {
  std::vector<PeerId> out;
  for (const auto& row : rows) {
    if (auto peer = PeerId::parse(row.peer_id))
      out.push_back(std::move(*peer));
  }
  return out;
}

std::vector<PeerId> store_and_forward_peer_ids(
    const std::vector<storage::BootstrapNodeView>& rows) {
  std::vector<PeerId> out;
  for (const auto& row : rows) {
    if (row.blocked_at || !is_dialable_bootstrap_trust(row.trust_level) ||
        std::ranges::find(row.capabilities, "store_and_forward") == row.capabilities.end())
      continue;
    if (auto peer = PeerId::parse(row.peer_id))
      out.push_back(std::move(*peer));
  }
  return out;
}

std::vector<PeerId> refreshed_mailbox_peers(const std::vector<storage::BootstrapNodeView>& rows,
                                            const std::vector<PeerId>& previous,
                                            const std::function<bool(const PeerId&)>& connected) {
  std::vector<PeerId> out = store_and_forward_peer_ids(rows);
  for (const auto& peer : previous) {
    // Hosts already taken from the rows are skipped to avoid duplicates, and a known host that has
    // disconnected is forgotten.
    if (std::ranges::find(out, peer) != out.end() || !connected(peer))
      continue;
    const auto stored = std::ranges::find_if(rows, [&](const storage::BootstrapNodeView& row) {
      return row.peer_id == peer.to_string();
    });
    // A host whose row is gone, blocked or no longer of a dialable trust level loses its role even
    // while connected.
    if (stored != rows.end() && !stored->blocked_at &&
        is_dialable_bootstrap_trust(stored->trust_level))
      out.push_back(peer);
  }
  return out;
}

std::vector<PeerId> untrusted_helper_peer_ids(const std::vector<storage::BootstrapNodeView>& rows) {
  std::vector<PeerId> out;
  for (const auto& row : rows) {
    if (row.blocked_at || is_dialable_bootstrap_trust(row.trust_level))
      continue;
    if (auto peer = PeerId::parse(row.peer_id))
      out.push_back(std::move(*peer));
  }
  return out;
}

// Both lists come from one read, so they describe the same rows, and no row lands in both because
// the trust tests are opposites. A caller cannot tell a failed read from a store without matching
// rows.
HelperViews load_helper_views(const std::filesystem::path& profile_dir, const core::Clock& clock) {
  auto db = storage::open_db(profile_dir);
  if (!db)
    return {};
  auto rows = storage::list_usable_bootstrap_nodes(*db, clock);
  if (!rows)
    return {};
  return HelperViews{store_and_forward_peer_ids(*rows), untrusted_helper_peer_ids(*rows)};
}

std::vector<PeerId> load_store_and_forward_bootstraps(const std::filesystem::path& profile_dir,
                                                      const core::Clock& clock) {
  return load_helper_views(profile_dir, clock).store_and_forward;
}

Task<void> reconnect_bootstrap_nodes_now(NodeContext& ctx) {
  using Rows = std::optional<std::vector<storage::BootstrapNodeView>>;
  // Runs on the blocking pool, so it copies the directory and touches no node state; the clock is
  // held by pointer and must outlive the read. An empty optional means the read failed, while an
  // empty list is a valid result that clears the stored roles below.
  auto read = [dir = ctx.profile_dir, clock = &ctx.clock]() -> Rows {
    auto db = storage::open_db(dir);
    if (!db)
      return std::nullopt;
    auto rows = storage::list_usable_bootstrap_nodes(*db, *clock);
    if (!rows)
      return std::nullopt;
    return std::move(*rows);
  };
  auto reading = on_blocking_pool(ctx, std::move(read));
  const Rows rows = co_await std::move(reading);
  if (!rows)
    co_return;

  NodeState& state = ctx.state;
  // The current mailbox hosts are copied out first, because replace_roles overwrites the set they
  // come from.
  std::vector<PeerId> known_hosts;
  state.helpers.mailbox_peers().for_each([&](const PeerId& peer) { known_hosts.push_back(peer); });
  state.helpers.replace_roles(
      bootstrap_peer_ids(*rows),
      refreshed_mailbox_peers(*rows, known_hosts,
                              [&ctx](const PeerId& peer) { return ctx.swarm->is_connected(peer); }),
      untrusted_helper_peer_ids(*rows));
  purge_bootstrap_dial_tables(state, ctx.clock.monotonic_now());

  std::vector<ReconnectTarget> targets = build_reconnect_targets(*rows);
  const bool due = co_await has_due_outbox_work(ctx);
  // Trimming comes after the await, so it ranks the targets by the back-off and sticky state that
  // holds when dialling starts.
  if (state.idle_round_due(due))
    targets = trim_to_idle_budget(state, std::move(targets));

  libp2p::Swarm& swarm = *ctx.swarm;
  for (const auto& target : targets) {
    if (target.peer) {
      // No reply is handed in, so a failure shows only in the log and the lane's cool-down.
      dial_bootstrap_node(swarm, state, *target.peer, target.addrs, std::nullopt, "reconnect");
      continue;
    }
    // Pending entries and cool-downs are keyed by peer, so without one each address is dialled
    // every round, and a failed start does not stop the rest.
    for (const auto& addr : target.addrs) {
      auto started = swarm.dial(libp2p::DialOpts::to_address(addr));
      if (!started) {
        log_debug(kLog, "bootstrap reconnect dial failed",
                  {{"err", started.error().display()}, {"addr", addr.to_string()}});
      }
    }
  }
}

}  // namespace halvo::p2p
