#include "p2p/dispatch/return_dials.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "p2p/base/dial_candidates.h"
#include "storage/contact_lookup.h"
#include "storage/db.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

struct ReturnTarget {
  PeerId peer;
  std::vector<Multiaddr> known;
};

bool profile_unlocked(const NodeContext& ctx) {
  if (!ctx.profile)
    return false;
  const auto unlocked = ctx.profile->unlocked();
  return unlocked && *unlocked;
}

// The accepted contacts with their stored routes, verified first, then the most recently seen.
Task<std::vector<storage::ContactAddrs>> read_accepted_contacts(NodeContext& ctx) {
  auto read = [stores = ctx.stores, dir = ctx.profile_dir]() -> std::vector<storage::ContactAddrs> {
    auto db = storage::borrow_db(stores, dir);
    if (!db)
      return {};
    auto rows = storage::list_accepted_contact_routes(*db);
    return rows ? std::move(*rows) : std::vector<storage::ContactAddrs>{};
  };
  auto reading = on_blocking_pool(ctx, std::move(read));
  std::vector<storage::ContactAddrs> rows = co_await std::move(reading);
  co_return rows;
}

// A target for a contact row of another peer, not a helper node, that is not connected.
std::optional<ReturnTarget> return_target(const NodeContext& ctx,
                                          const storage::ContactAddrs& row) {
  auto peer = PeerId::parse(row.peer_id);
  if (!peer || *peer == ctx.local_peer_id || ctx.swarm->is_connected(*peer) ||
      ctx.state.helpers.is_bootstrap(*peer))
    return std::nullopt;
  ReturnTarget target{std::move(*peer), {}};
  for (const auto& text : row.known_multiaddrs)
    if (auto addr = Multiaddr::parse(text))
      target.known.push_back(std::move(*addr));
  return target;
}

// Dials the target at its candidates (its known routes first, then what the node learned of the
// peer); false when it has none or got connected meanwhile, or the swarm refused the dial.
Task<bool> dial_target(NodeContext& ctx, ReturnTarget target) {
  NodeState& state = ctx.state;
  // The strand waits for this build, so the state is not changed meanwhile.
  const NodeState* read_state = &state;
  auto build = [read_state, dir = ctx.profile_dir, stores = ctx.stores, peer = target.peer,
                known = std::move(target.known)]() mutable {
    return build_presence_probe_candidates(*read_state, dir, peer, std::move(known), stores);
  };
  auto building = on_blocking_pool(ctx, std::move(build));
  const std::vector<Multiaddr> candidates = co_await std::move(building);
  if (candidates.empty() || ctx.swarm->is_connected(target.peer))
    co_return false;
  auto dialled = ctx.swarm->dial(libp2p::DialOpts::to_peer(target.peer, candidates));
  if (!dialled)
    co_return false;
  record_dialing_addrs(state, target.peer, candidates);
  co_return true;
}

}  // namespace

Task<std::size_t> dial_contacts_on_return(NodeContext& ctx) {
  NodeState& state = ctx.state;
  if (state.contacts_dialled_on_return || !profile_unlocked(ctx))
    co_return 0;
  state.contacts_dialled_on_return = true;

  auto reading = read_accepted_contacts(ctx);
  const std::vector<storage::ContactAddrs> rows = co_await std::move(reading);

  std::vector<ReturnTarget> targets;
  for (const auto& row : rows) {
    if (targets.size() >= kMaxReturnDials)
      break;
    if (auto target = return_target(ctx, row))
      targets.push_back(std::move(*target));
  }

  std::size_t dials = 0;
  for (auto& target : targets) {
    auto dialling = dial_target(ctx, std::move(target));
    const bool dialled = co_await std::move(dialling);
    if (dialled)
      ++dials;
  }
  log_info(kLog, "dialled contacts on return", {{"contact_count", rows.size()}, {"dials", dials}});
  co_return dials;
}

Task<bool> dial_contact_once(NodeContext& ctx, PeerId peer, std::string_view reason) {
  if (!profile_unlocked(ctx) || ctx.swarm->is_connected(peer) || ctx.swarm->is_dialing(peer))
    co_return false;
  auto reading = read_accepted_contacts(ctx);
  const std::vector<storage::ContactAddrs> rows = co_await std::move(reading);
  const std::string text = peer.to_string();
  std::optional<ReturnTarget> target;
  for (const auto& row : rows) {
    if (row.peer_id == text) {
      target = return_target(ctx, row);
      break;
    }
  }
  if (!target || ctx.swarm->is_dialing(peer))
    co_return false;
  auto dialling = dial_target(ctx, std::move(*target));
  const bool dialled = co_await std::move(dialling);
  log_info(kLog, "dialled a contact once",
           {{"peer_id", text}, {"reason", reason}, {"dialled", dialled}});
  co_return dialled;
}

}  // namespace halvo::p2p
