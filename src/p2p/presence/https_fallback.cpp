#include "p2p/presence/https_fallback.h"

#include <algorithm>
#include <memory>

#include "core/log.h"
#include "p2p/base/bootstrap_addrs.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/link/helper_https_workers.h"
#include "p2p/presence/presence_announcement.h"
#include "p2p/presence/presence_round.h"
#include "p2p/presence/presence_store.h"
#include "p2p/presence/route_query_pacing.h"
#include "storage/bootstrap_node_store.h"
#include "storage/db.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::presence"};
const core::Logger kRouteLog{"connection_manager"};

std::chrono::seconds https_publish_cadence(bool idle, bool backgrounded) {
  if (idle)
    return std::chrono::seconds(900);
  return backgrounded ? std::chrono::seconds(120) : std::chrono::seconds(60);
}

// The bootstrap nodes in the text order of their peer ids, so that every pass prefers the same
// helper while it serves.
std::vector<PeerId> bootstrap_candidates(const NodeState& state) {
  std::vector<PeerId> out;
  state.helpers.bootstrap_peers().for_each([&](const PeerId& peer) { out.push_back(peer); });
  std::ranges::sort(out, {}, [](const PeerId& p) { return p.to_string(); });
  return out;
}

// The candidates in the store's order of the helper nodes (the latest added or updated first,
// so a node the user just added is asked before the built-in ones), then the rest.
std::vector<PeerId> in_store_order(const std::filesystem::path& dir, std::vector<PeerId> peers,
                                   const core::Clock& clock) {
  std::vector<PeerId> out;
  if (auto db = storage::open_db(dir)) {
    if (auto nodes = storage::list_usable_bootstrap_nodes(*db, clock)) {
      for (const auto& node : *nodes) {
        auto it = std::ranges::find_if(
            peers, [&](const PeerId& p) { return p.to_string() == node.peer_id; });
        if (it != peers.end()) {
          out.push_back(std::move(*it));
          peers.erase(it);
        }
      }
    }
  }
  out.insert(out.end(), peers.begin(), peers.end());
  return out;
}

// The route for `table`'s kind of request among the bootstrap nodes; the strand waits for the
// store read, so the state is not changed meanwhile.
Task<std::optional<HttpsHelperRoute>> choose_route(NodeContext& ctx, DeadlineTable& cooldowns,
                                                   std::string_view reason) {
  NodeState* state = &ctx.state;
  DeadlineTable* table = &cooldowns;
  auto choose = [state, table, dir = ctx.profile_dir, candidates = bootstrap_candidates(ctx.state),
                 reason, &clock = ctx.clock] {
    const auto ordered = in_store_order(dir, candidates, clock);
    return select_https_helper_route(*state, dir, ordered, *table, reason);
  };
  auto choosing = on_blocking_pool(ctx, std::move(choose));
  auto route = co_await std::move(choosing);
  co_return route;
}

HelperRequestJob make_job(NodeContext& ctx, HttpsHelperRoute route) {
  HelperHttpsContext https;
  https.settings = ctx.helper_https;
  // The workers may outlive this node; only the process-wide skew store lives long enough to
  // take their clock samples.
  if (&ctx.clock_skew == &ClockSkewStore::process())
    https.clock_skew = &ClockSkewStore::process();
  return HelperRequestJob{ctx.commands, ctx.identity.clone(), std::move(route.helper),
                          std::move(route.endpoints), std::move(https)};
}

HelperHttpsWorkers& workers(NodeContext& ctx) {
  if (!ctx.helper_https_workers)
    ctx.helper_https_workers = ctx.helper_https_kit ? HelperHttpsWorkers::over(ctx.helper_https_kit)
                                                    : HelperHttpsWorkers::start();
  return *ctx.helper_https_workers;
}

std::vector<std::string> own_routes(const NodeState& state) {
  std::vector<std::string> routes;
  state.presence.advertised_routes.for_each(
      [&](const std::string& route) { routes.push_back(route); });
  return routes;
}

// This node's signed announcement with its current circuit routes; none while the profile is
// locked or when it cannot be built.
Task<std::optional<records::PresenceAnnouncementRequest>> own_announcement(
    NodeContext& ctx, std::chrono::seconds lifetime) {
  if (!ctx.profile)
    co_return std::nullopt;
  auto session_copy = ctx.profile->session();
  if (!session_copy || !*session_copy)
    co_return std::nullopt;
  auto session = std::make_shared<const storage::UnlockedSession>(std::move(**session_copy));
  auto describe = [stores = ctx.stores, dir = ctx.profile_dir, session, local = ctx.local_peer_id,
                   &clock = ctx.clock] {
    return local_device_descriptor(stores, dir, *session, local, clock);
  };
  auto describing = on_blocking_pool(ctx, std::move(describe));
  auto descriptor = co_await std::move(describing);
  const auto routes = own_routes(ctx.state);
  auto built =
      build_presence_announcement(session->public_key, session->signing_key, ctx.local_peer_id,
                                  routes, lifetime, std::move(descriptor), ctx.clock.wall_now());
  if (!built)
    co_return std::nullopt;
  co_return std::move(*built);
}

}  // namespace

std::optional<HttpsHelperRoute> select_https_helper_route(NodeState& state,
                                                          const std::filesystem::path& profile_dir,
                                                          const std::vector<PeerId>& candidates,
                                                          DeadlineTable& cooldowns,
                                                          std::string_view reason) {
  const Instant now = state.clock().monotonic_now();
  for (const auto& peer : candidates) {
    if (!deadline_ready(cooldowns, peer, now))
      continue;
    auto endpoints = collect_https_mailbox_endpoints(state, profile_dir, peer);
    if (endpoints.empty())
      continue;
    log_debug(kRouteLog, "HTTPS mailbox route candidate selected",
              {{"reason", reason}, {"bootstrap_peer", peer.to_string()}});
    return HttpsHelperRoute{peer, std::move(endpoints)};
  }
  return std::nullopt;
}

void start_https_presence(NodeContext& ctx, HttpsHelperRoute route,
                          records::PresenceAnnouncementRequest announcement) {
  spawn_https_helper_thread(workers(ctx), make_job(ctx, std::move(route)), std::move(announcement));
}

void start_https_route_query(NodeContext& ctx, HttpsHelperRoute route, const PeerId& target,
                             RouteQueryPurpose purpose) {
  auto query = make_route_query(ctx.local_peer_id, target, ctx.clock.wall_now());
  spawn_route_query_https_thread(workers(ctx), make_job(ctx, std::move(route)), target,
                                 std::move(query), purpose);
}

Task<void> run_https_presence_fallback(NodeContext& ctx) {
  NodeState& state = ctx.state;
  auto load_verified = [stores = ctx.stores, dir = ctx.profile_dir] {
    return load_verified_contact_peers(stores, dir);
  };
  auto loading = on_blocking_pool(ctx, std::move(load_verified));
  const PeerIdSet verified = co_await std::move(loading);
  for (const auto& peer : ctx.swarm->connected_peers())
    if (state.helpers.is_bootstrap(peer) || verified.contains(peer))
      co_return;  // a libp2p path serves

  auto read_pending = [stores = ctx.stores, dir = ctx.profile_dir] {
    return pending_outbox_peers(stores, dir);
  };
  auto reading = on_blocking_pool(ctx, std::move(read_pending));
  const PeerIdSet pending = co_await std::move(reading);
  const bool idle = state.idle_round_due(!pending.empty());
  const Instant now = ctx.clock.monotonic_now();
  auto& last_attempt = state.presence.tables.last_isolated_presence_attempt;
  if (idle) {
    if (last_attempt && now - *last_attempt < kIsolatedIdleSpacing) {
      log_trace(kLog, "HTTPS presence fallback skipped by background idle pacing");
      co_return;
    }
    last_attempt = now;
  }

  auto routing =
      choose_route(ctx, state.presence.tables.https_presence_cooldowns, "isolated_presence");
  auto route = co_await std::move(routing);
  if (!route)
    co_return;
  // A locked profile announces nothing.
  auto building = own_announcement(ctx, idle ? kIdlePresenceLifetime : kPresenceLifetime);
  auto announcement = co_await std::move(building);
  if (!announcement)
    co_return;

  if (state.presence.https_at &&
      now - *state.presence.https_at < https_publish_cadence(idle, state.backgrounded)) {
    log_trace(kLog, "HTTPS presence fallback skipped by publish cadence",
              {{"backgrounded", state.backgrounded}, {"background_idle", idle}});
    co_return;
  }
  state.presence.https_at = now;
  start_https_presence(ctx, *route, std::move(*announcement));

  std::vector<PeerId> targets;
  for (const auto& peer : pending)
    if (peer != ctx.local_peer_id && verified.contains(peer))
      targets.push_back(peer);
  std::ranges::sort(targets, {}, [](const PeerId& p) { return p.to_string(); });
  if (!deadline_ready(state.presence.tables.https_route_query_cooldowns, route->helper, now))
    co_return;
  for (const auto& target : targets) {
    if (!route_query_target_ready(state, target) ||
        !route_query_cooldown(state, target, /*has_due_outbox_work=*/true)) {
      log_trace(kLog, "HTTPS route-query fallback skipped by manager pacing",
                {{"target_peer_id", target.to_string()}, {"has_active_pending_outbox", true}});
      continue;
    }
    start_https_route_query(ctx, *route, target, RouteQueryPurpose::DeliveryDiscovery);
  }
}

Task<bool> retry_route_query_over_https(NodeContext& ctx, const PeerId& failed_helper,
                                        const PeerId& target, RouteQueryPurpose purpose) {
  NodeState* state = &ctx.state;
  DeadlineTable* table = &ctx.state.presence.tables.https_route_query_cooldowns;
  std::vector<PeerId> candidates = ctx.state.helpers.is_bootstrap(failed_helper)
                                       ? std::vector<PeerId>{failed_helper}
                                       : bootstrap_candidates(ctx.state);
  const std::string_view reason = purpose == RouteQueryPurpose::PresenceStatus
                                      ? "presence_status_https_fallback"
                                      : "route_query_https_fallback";
  auto choose = [state, table, dir = ctx.profile_dir, candidates = std::move(candidates), reason,
                 &clock = ctx.clock] {
    const auto ordered = in_store_order(dir, candidates, clock);
    return select_https_helper_route(*state, dir, ordered, *table, reason);
  };
  auto choosing = on_blocking_pool(ctx, std::move(choose));
  auto route = co_await std::move(choosing);
  if (!route)
    co_return false;
  start_https_route_query(ctx, std::move(*route), target, purpose);
  co_return true;
}

Task<bool> announce_over_https_after_failure(NodeContext& ctx, const PeerId& helper) {
  if (!ctx.state.helpers.is_bootstrap(helper))
    co_return false;
  auto building = own_announcement(ctx, kPresenceLifetime);
  auto announcement = co_await std::move(building);
  if (!announcement)
    co_return false;
  NodeState* state = &ctx.state;
  DeadlineTable* table = &ctx.state.presence.tables.https_presence_cooldowns;
  auto choose = [state, table, dir = ctx.profile_dir, helper] {
    return select_https_helper_route(*state, dir, {helper}, *table,
                                     "presence_https_after_native_failure");
  };
  auto choosing = on_blocking_pool(ctx, std::move(choose));
  auto route = co_await std::move(choosing);
  if (!route)
    co_return false;
  start_https_presence(ctx, std::move(*route), std::move(*announcement));
  co_return true;
}

Task<std::optional<PeerId>> request_presence_status_over_https(NodeContext& ctx,
                                                               const PeerId& contact) {
  auto routing = choose_route(ctx, ctx.state.presence.tables.https_route_query_cooldowns,
                              "presence_status_query");
  auto route = co_await std::move(routing);
  if (!route)
    co_return std::nullopt;
  PeerId helper = route->helper;
  start_https_route_query(ctx, std::move(*route), contact, RouteQueryPurpose::PresenceStatus);
  co_return helper;
}

}  // namespace halvo::p2p
