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

}  // namespace

Task<std::size_t> dial_verified_contacts_on_return(NodeContext& ctx) {
  NodeState& state = ctx.state;
  if (state.contacts_dialled_on_return || !ctx.profile)
    co_return 0;
  const auto unlocked = ctx.profile->unlocked();
  if (!unlocked || !*unlocked)
    co_return 0;
  state.contacts_dialled_on_return = true;

  auto read = [stores = ctx.stores, dir = ctx.profile_dir]() -> std::vector<storage::ContactAddrs> {
    auto db = storage::borrow_db(stores, dir);
    if (!db)
      return {};
    auto rows = storage::list_verified_contact_routes(*db);
    return rows ? std::move(*rows) : std::vector<storage::ContactAddrs>{};
  };
  auto reading = on_blocking_pool(ctx, std::move(read));
  const std::vector<storage::ContactAddrs> rows = co_await std::move(reading);

  std::vector<ReturnTarget> targets;
  for (const auto& row : rows) {
    if (targets.size() >= kMaxReturnDials)
      break;
    auto peer = PeerId::parse(row.peer_id);
    if (!peer || *peer == ctx.local_peer_id || ctx.swarm->is_connected(*peer) ||
        state.helpers.is_bootstrap(*peer))
      continue;
    ReturnTarget target{std::move(*peer), {}};
    for (const auto& text : row.known_multiaddrs)
      if (auto addr = Multiaddr::parse(text))
        target.known.push_back(std::move(*addr));
    targets.push_back(std::move(target));
  }

  std::size_t dials = 0;
  for (auto& target : targets) {
    // The strand waits for this build, so the state is not changed meanwhile.
    const NodeState* read_state = &state;
    auto build = [read_state, dir = ctx.profile_dir, stores = ctx.stores, peer = target.peer,
                  known = std::move(target.known)]() mutable {
      return build_presence_probe_candidates(*read_state, dir, peer, std::move(known), stores);
    };
    auto building = on_blocking_pool(ctx, std::move(build));
    const std::vector<Multiaddr> candidates = co_await std::move(building);
    if (candidates.empty() || ctx.swarm->is_connected(target.peer))
      continue;
    auto dialled = ctx.swarm->dial(libp2p::DialOpts::to_peer(target.peer, candidates));
    if (!dialled)
      continue;
    record_dialing_addrs(state, target.peer, candidates);
    ++dials;
  }
  log_info(kLog, "dialled verified contacts on return",
           {{"contact_count", rows.size()}, {"dials", dials}});
  co_return dials;
}

}  // namespace halvo::p2p
