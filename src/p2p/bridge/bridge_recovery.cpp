/*
 * Keeps this node registered with realtime-bridge nodes and pulls the frames they hold for it. A
 * registration goes out on every road the bridge has; protocol answers come back through
 * complete_bridge_own_request, which finds their purpose by request id, and C-HTTP answers through
 * bridge_chttp. Acceptance starts a drain, and a full batch leads to another one. Failures that
 * are retried start a cool-down whose end sends RecoverBridge, and recover_realtime_bridge renews,
 * drains or registers anew. The in-flight tables in ctx.state.bridge hold back duplicate requests,
 * so an entry has to be erased before its follow-up work runs.
 */
#include "p2p/bridge/bridge_recovery.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "core/time.h"
#include "libp2p/clock_timer.h"
#include "p2p/bridge/bridge_chttp.h"
#include "p2p/bridge/bridge_requests.h"
#include "p2p/bridge/bridge_standby.h"
#include "p2p/delivery/ladder_steps.h"
#include "p2p/delivery/outbox_due.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

using E = libp2p::RequestResponseEvent;

// Delays by number of failures in a row. bridge_registration_retry_delay names the last index, 5,
// as a literal, so a change in length has to be made there too.
constexpr std::array<std::chrono::seconds, 6> kRetryDelays{
    std::chrono::seconds(2),  std::chrono::seconds(5),   std::chrono::seconds(10),
    std::chrono::seconds(30), std::chrono::seconds(120), std::chrono::seconds(600)};

// Gives bridges a fixed order that does not depend on how a table iterates; used for ties and for
// cutting the candidate list.
bool by_text(const PeerId& a, const PeerId& b) {
  return a.to_string() < b.to_string();
}

// Active alone is not enough, since nothing here switches an entry off when it runs out. At the
// exact moment of expiry it is no longer live.
bool registration_live(const NodeContext& ctx, const BridgeRegistration& registration) {
  return registration.active && registration.expires_at > ctx.clock.wall_now();
}

// Waits out the cool-down on the node's clock, then asks for a recovery.
Task<void> recover_after(const core::Clock& clock, std::chrono::seconds delay,
                         core::Sender<NodeCommand> commands) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The delay and the sender are held by the coroutine itself, but the clock is a reference and
  // has to outlive the wait.
  libp2p::ClockTimer timer(executor, clock);
  timer.expires_after(delay);
  // The result is not used: the command is sent whatever the wait reports. An early one does no
  // harm to the pacing, because recover_realtime_bridge leaves out bridges that are still cooling
  // down.
  const bool elapsed = co_await timer.wait();
  (void)elapsed;
  (void)commands.send(RecoverBridge{});
}

// Measured on the monotonic clock, so setting the wall clock does not stretch or cut a cool-down.
// An entry whose time has passed may stay in the table; it no longer counts.
bool cooling_down(const NodeContext& ctx, const PeerId& bridge) {
  const auto* until = ctx.state.bridge.registration_retry_at.find(bridge);
  return until != nullptr && *until > ctx.clock.monotonic_now();
}

// Connected, or reachable over C-HTTP.
bool reachable(const NodeContext& ctx, const PeerId& bridge) {
  return ctx.swarm->is_connected(bridge) || has_bridge_chttp_road(ctx, bridge);
}

}  // namespace

void schedule_bridge_registration_retry(NodeContext& ctx, const PeerId& bridge,
                                        std::string_view why) {
  // One registration can fail on both roads: the first failure schedules the retry.
  if (cooling_down(ctx, bridge)) {
    return;
  }
  // The count outlives the cool-down, so failures in a row move along the delay table. A second
  // failure inside the same cool-down returned above and is not counted.
  auto& failures = ctx.state.bridge.registration_retries.get_or_insert(bridge);
  // Stops at 255 so that the counter cannot wrap round to the short delays; the longest delay is
  // reached at the sixth failure anyway.
  if (failures < 255) {
    ++failures;
  }
  const auto delay = bridge_registration_retry_delay(failures);
  ctx.state.bridge.registration_retry_at.insert_or_assign(bridge,
                                                          ctx.clock.monotonic_now() + delay);
  core::log_debug(kLog, "realtime bridge registration retry scheduled",
                  {{"bridge_node", short_peer_id(bridge)},
                   {"reason", why},
                   {"retry_in_s", static_cast<std::int64_t>(delay.count())}});
  core::spawn_logged(ctx.swarm->executor(), recover_after(ctx.clock, delay, ctx.commands), kLog,
                     "realtime bridge registration retry");
}

namespace {

// Applies the bridge's answer to a registration sent over the protocol. The caller has already
// removed the pending entry, so a new registration may be sent from here on.
void registration_answered(NodeContext& ctx, const PendingBridgeRegistration& pending,
                           const PeerId& from, core::ByteView bytes) {
  auto& tables = ctx.state.bridge;
  const auto answer = records::RealtimeBridgeResponse::from_cbor(bytes);
  const records::BridgeRegistered* registered =
      answer ? std::get_if<records::BridgeRegistered>(&answer->value) : nullptr;
  std::optional<std::chrono::system_clock::time_point> granted;
  if (registered != nullptr) {
    granted = core::parse_rfc3339(registered->expires_at);
  }
  auto entry = tables.registrations.find(pending.bridge);
  // Accepted only as BridgeRegistered, from the bridge that was asked, with exactly the expiry
  // requested. An expiry that does not parse leaves granted empty, which equals no time.
  if (registered == nullptr || from != pending.bridge || granted != pending.expires_at) {
    // The ids differ when a renewal is rejected while an older registration is still held. That
    // older one stays active until it expires.
    if (entry != tables.registrations.end() &&
        entry->second.registration_id == pending.registration_id) {
      entry->second.active = false;
    }
    // With this entry gone, registration_done drops a C-HTTP outcome that arrives later for the
    // bridge.
    tables.chttp_registrations.erase(pending.bridge);
    core::log_debug(kLog, "realtime bridge registration rejected",
                    {{"bridge_node", short_peer_id(pending.bridge)},
                     {"response", answer ? records::bridge_response_debug_text(*answer)
                                         : answer.error().text()}});
    return;
  }
  // Only an entry that still exists is updated. If the registrations were forgotten while the
  // request was under way, a late acceptance does not bring one back, and no drain is started
  // below.
  if (entry != tables.registrations.end()) {
    entry->second = BridgeRegistration{pending.registration_id, pending.expires_at, true};
  }
  ctx.state.bridge.registration_retry_at.erase(pending.bridge);
  ctx.state.bridge.registration_retries.erase(pending.bridge);
  tables.chttp_registrations.erase(pending.bridge);
  core::log_debug(kLog, "realtime bridge registration active",
                  {{"bridge_node", short_peer_id(pending.bridge)},
                   {"expires_at", core::format_rfc3339(pending.expires_at)}});
  if (entry != tables.registrations.end()) {
    start_bridge_drain(ctx, pending.bridge);
  }
}

void registration_failed(NodeContext& ctx, const PendingBridgeRegistration& pending,
                         const libp2p::OutboundFailure& failure) {
  auto& tables = ctx.state.bridge;
  auto entry = tables.registrations.find(pending.bridge);
  // As with a rejection, an older registration under another id is left as it is.
  if (entry != tables.registrations.end() &&
      entry->second.registration_id == pending.registration_id) {
    entry->second.active = false;
  }
  const std::string error = failure.display();
  core::log_debug(kLog, "realtime bridge registration failed",
                  {{"bridge_node", short_peer_id(pending.bridge)}, {"error", error}});
  // A retry is scheduled only while the connection stands and the peer still counts as a bridge
  // node. A lost connection is handled by on_bridge_connection_lost.
  if (ctx.swarm->is_connected(pending.bridge) && ctx.state.bridge.nodes.contains(pending.bridge)) {
    schedule_bridge_registration_retry(ctx, pending.bridge, error);
    warm_standby_bridge(ctx, pending.bridge);
  }
}

// The frames of a drain answer; none when it is not Drained.
std::optional<std::vector<records::BridgeEnvelope>> drained_frames(NodeContext& ctx,
                                                                   const PeerId& bridge,
                                                                   core::ByteView bytes) {
  auto answer = records::RealtimeBridgeResponse::from_cbor(bytes);
  auto* drained = answer ? std::get_if<records::BridgeDrained>(&answer->value) : nullptr;
  if (drained == nullptr) {
    core::log_debug(kLog, "realtime bridge drain rejected",
                    {{"bridge_node", short_peer_id(bridge)},
                     {"response", answer ? records::bridge_response_debug_text(*answer)
                                         : answer.error().text()}});
    return std::nullopt;
  }
  auto& follow_ups = ctx.state.bridge.drain_follow_ups;
  // An empty batch is still a Drained answer: the caller gets an empty vector and names the bridge
  // as drained, whereas a rejection gives nullopt.
  if (drained->frames.empty()) {
    follow_ups.erase(bridge);
    return std::move(drained->frames);
  }
  core::log_info(kLog, "realtime bridge frames pulled",
                 {{"bridge_node", short_peer_id(bridge)}, {"frame_count", drained->frames.size()}});
  return std::move(drained->frames);
}

// One drain request, keeping the follow-up count as it is.
void send_bridge_drain(NodeContext& ctx, const PeerId& bridge) {
  auto& tables = ctx.state.bridge;
  // One drain at a time for each bridge, on either road.
  if (tables.drains_in_flight.contains(bridge)) {
    return;
  }
  // C-HTTP serves only when there is no connection. drain_bridge_over_chttp sets the in-flight
  // mark itself, and without a road nothing is marked or sent.
  if (!ctx.swarm->is_connected(bridge)) {
    (void)drain_bridge_over_chttp(ctx, bridge);
    return;
  }
  const auto id = send_bridge_protocol_request(
      ctx, bridge,
      records::RealtimeBridgeRequest{records::build_bridge_drain(
          ctx.identity.ed25519(), bridge.to_string(), ctx.clock.wall_now())});
  // Without an id no answer or failure can be matched, so nothing is marked; a mark set here would
  // hold back every later drain of this bridge.
  if (!id) {
    return;
  }
  // The first table stops a second drain, the second leads from the answer's request id back to
  // the bridge. complete_bridge_own_request clears both.
  tables.drains_in_flight.insert(bridge);
  tables.drain_requests.insert_or_assign(*id, bridge);
}

// Without a live registration: whether background-idle pacing holds a new registration back
// (the node is idle in the background and no idle round is open).
Task<bool> registration_deferred_by_idle_pacing(NodeContext& ctx) {
  const bool idle = co_await in_background_idle(ctx);
  // The window is read after the await, so the decision uses its state at this moment and not the
  // one before the coroutine was suspended.
  co_return idle && !ctx.state.idle_window_open();
}

// Bridge nodes kept across a lost connection whose registration has since run out and that
// did not come back: forgotten now, as a lost connection without a live registration is.
void forget_lapsed_bridge_nodes(NodeContext& ctx) {
  auto& tables = ctx.state.bridge;
  // Gathered first, so that forget_node cannot change the set while the loop walks it.
  std::vector<PeerId> lapsed;
  for (const auto& bridge : tables.awaiting_reconnect) {
    const auto found = tables.registrations.find(bridge);
    const bool live = found != tables.registrations.end() && registration_live(ctx, found->second);
    // Both have to be missing: a live registration keeps an unreachable node, and a reachable node
    // is kept so that it can be registered with again.
    if (!live && !reachable(ctx, bridge)) {
      lapsed.push_back(bridge);
    }
  }
  for (const auto& bridge : lapsed) {
    tables.forget_node(bridge);
  }
}

}  // namespace

// Asks for another batch while the bridge sends full ones. The caller must have cleared the
// bridge's in-flight mark, or the request at the end is not sent.
void follow_up_bridge_drain(NodeContext& ctx, const PeerId& bridge, std::size_t batch) {
  auto& follow_ups = ctx.state.bridge.drain_follow_ups;
  // A batch that is not full means the bridge had no more to give, so the chain ends and its count
  // goes.
  if (batch < kBridgeFullBatch) {
    follow_ups.erase(bridge);
    return;
  }
  auto& count = follow_ups[bridge];
  // Bounds one chain: the first drain plus kBridgeMaxFollowUps further ones, even if every batch
  // is full. Dropping the count lets a later chain start from zero.
  if (count >= kBridgeMaxFollowUps) {
    follow_ups.erase(bridge);
    return;
  }
  ++count;
  send_bridge_drain(ctx, bridge);
}

std::chrono::seconds bridge_registration_retry_delay(std::uint32_t failures) {
  // Zero is handled apart because subtracting one from it would wrap. Failures 0 and 1 give index
  // 0 and 2 s, 3 gives index 2 and 10 s, and 9 is held at index 5, which is 600 s.
  const std::size_t index = failures == 0 ? 0 : std::min<std::size_t>(failures - 1, 5);
  return kRetryDelays[index];
}

// The live, reachable bridge whose registration lasts longest: of one expiring at 10:30 and one at
// 10:40, the second. Equal expiries go to the smaller peer id text, so the choice does not depend
// on table order.
std::optional<PeerId> pick_live_bridge_node(const NodeContext& ctx) {
  std::optional<PeerId> best;
  for (const auto& [bridge, registration] : ctx.state.bridge.registrations) {
    if (!registration_live(ctx, registration) || !reachable(ctx, bridge)) {
      continue;
    }
    if (!best) {
      best = bridge;
      continue;
    }
    // The entry is there for certain, since best was taken from this same table during this walk.
    const auto best_expiry = ctx.state.bridge.registrations.at(*best).expires_at;
    if (registration.expires_at > best_expiry ||
        (registration.expires_at == best_expiry && by_text(bridge, *best))) {
      best = bridge;
    }
  }
  return best;
}

// The awaitable form of register_realtime_bridge. It waits for nothing itself: when it finishes,
// the requests have been started, not answered.
Task<void> register_with_bridge(NodeContext& ctx, const PeerId& bridge) {
  register_realtime_bridge(ctx, bridge);
  co_return;
}

void register_realtime_bridge(NodeContext& ctx, const PeerId& bridge) {
  auto& tables = ctx.state.bridge;
  // Only known bridge nodes, and one registration at a time for each. This test covers the C-HTTP
  // road and the loop below the protocol.
  if (!ctx.state.bridge.nodes.contains(bridge) || tables.chttp_registrations.contains(bridge)) {
    return;
  }
  for (const auto& [id, pending] : tables.pending_registrations) {
    if (pending.bridge == bridge) {
      return;
    }
  }
  const bool connected = ctx.swarm->is_connected(bridge);
  const bool chttp = has_bridge_chttp_road(ctx, bridge);
  if (!connected && !chttp) {
    return;
  }
  const auto now = ctx.clock.wall_now();
  // Built once for both roads, so they carry the same id and expiry. That lets an acceptance on
  // one road settle the request on the other.
  records::BridgeRegister registration =
      records::build_bridge_registration(ctx.identity.ed25519(), bridge.to_string(), now);
  // Read back from the record's own text, because the expiry granted by the bridge is parsed from
  // text as well and has to compare equal.
  const auto expires = core::parse_rfc3339(registration.expires_at);
  if (!expires) {
    return;
  }
  const std::string registration_id = registration.registration_id;
  // A live registration stays usable until the new one is accepted.
  if (!tables.registrations.contains(bridge)) {
    // Inactive until accepted, so it is not picked as live. The entry has to exist already now,
    // because registration_answered only updates one that it finds.
    tables.registrations.emplace(bridge, BridgeRegistration{registration_id, *expires, false});
  }
  // Ends any cool-down, so that a failure of this attempt can schedule its own retry.
  ctx.state.bridge.registration_retry_at.erase(bridge);
  if (connected) {
    const auto id =
        send_bridge_protocol_request(ctx, bridge, records::RealtimeBridgeRequest{registration});
    // If the protocol request could not be started, nothing is recorded for it and the C-HTTP road
    // below is still tried.
    if (id) {
      tables.pending_registrations.insert_or_assign(
          *id, PendingBridgeRegistration{registration_id, bridge, *expires});
      // The bridge is connected again and has been asked, so it no longer counts as kept for a
      // reconnect.
      tables.awaiting_reconnect.erase(bridge);
      core::log_debug(kLog, "realtime bridge registration sent",
                      {{"bridge_node", short_peer_id(bridge)}});
    }
  }
  // The same registration on both roads: whichever is accepted first makes it active.
  if (chttp) {
    register_bridge_over_chttp(ctx, bridge, registration, *expires);
  }
}

// Has two parts: with a live registration it renews or drains and returns, and without one it
// registers with several candidates at once.
Task<void> recover_realtime_bridge(NodeContext& ctx) {
  auto& tables = ctx.state.bridge;
  forget_lapsed_bridge_nodes(ctx);
  if (const auto live = pick_live_bridge_node(ctx)) {
    const auto& registration = tables.registrations.at(*live);
    // Close to expiry only a registration is sent, because its acceptance starts the drain. The
    // old registration remains usable in the meantime.
    if (registration.expires_at - ctx.clock.wall_now() <= kBridgeRenewWindow) {
      co_await register_with_bridge(ctx, *live);
    } else {
      start_bridge_drain(ctx, *live);
    }
    // The other live bridges may hold frames too. They are gathered before the first drain starts,
    // so the table is not walked while requests go out.
    std::vector<PeerId> others;
    for (const auto& [bridge, other] : tables.registrations) {
      if (bridge != *live && registration_live(ctx, other)) {
        others.push_back(bridge);
      }
    }
    for (const auto& bridge : others) {
      start_bridge_drain(ctx, bridge);
    }
    co_return;
  }
  // Asked only when no registration is live, so background idling never holds back a renewal or a
  // drain above.
  const bool deferred = co_await registration_deferred_by_idle_pacing(ctx);
  if (deferred) {
    core::log_debug(kLog, "realtime bridge recovery deferred by background idle pacing");
    co_return;
  }
  std::vector<PeerId> candidates;
  ctx.state.bridge.nodes.for_each([&](const PeerId& bridge) {
    // Bridges in a cool-down are left out; the timer started with the cool-down asks for a
    // recovery again when it ends.
    if (reachable(ctx, bridge) && !cooling_down(ctx, bridge)) {
      candidates.push_back(bridge);
    }
  });
  // Sorted before the cut, so the same set of candidates keeps the same bridges each time,
  // whatever order the table gives.
  std::ranges::sort(candidates, by_text);
  if (candidates.size() > kMaxBridgeNodesHeld) {
    candidates.erase(candidates.begin() + kMaxBridgeNodesHeld, candidates.end());
  }
  if (candidates.empty()) {
    const auto now = ctx.clock.monotonic_now();
    // The first kick goes out at once, later ones only after the spacing. Without it, each
    // recovery that finds no candidate would set off another bootstrap reconnect.
    if (!tables.last_recovery_kick ||
        now - *tables.last_recovery_kick >= kBridgeRecoveryKickSpacing) {
      tables.last_recovery_kick = now;
      core::log_info(kLog,
                     "realtime bridge recovery has no eligible candidates; kicking bootstrap "
                     "reconnect");
      (void)ctx.commands.send(ReconnectAndRecoverBridge{});
    }
    co_return;
  }
  // Every remaining candidate is asked, not just the first that works. Those with a registration
  // already in flight are skipped inside the call.
  for (const auto& bridge : candidates) {
    co_await register_with_bridge(ctx, bridge);
  }
}

void on_bridge_connection_lost(NodeContext& ctx, const PeerId& bridge) {
  auto& tables = ctx.state.bridge;
  const auto found = tables.registrations.find(bridge);
  const bool registered = found != tables.registrations.end();
  // Returns with all tables untouched, so the registration stays in place and the bridge is not
  // marked as awaiting a reconnect.
  if ((tables.nodes.contains(bridge) || registered) && ctx.state.bridge_peer_known(bridge)) {
    core::log_debug(kLog, "bridge node disconnected; C-HTTP endpoint keeps registration alive",
                    {{"bridge_node", short_peer_id(bridge)}});
    return;
  }
  // No live registration means there is nothing to keep the node for.
  if (!registered || !registration_live(ctx, found->second)) {
    tables.forget_node(bridge);
    return;
  }
  // The bridge holds the registration until it expires and delivers this node's frames on the
  // next connection: forgetting it here refused those frames until a new registration was
  // answered. What went over the closed connection is gone with it.
  tables.forget_protocol_requests(bridge);
  // The failures belong to the closed connection. A cool-down left standing would keep this bridge
  // out of the candidates after it comes back.
  tables.registration_retry_at.erase(bridge);
  tables.registration_retries.erase(bridge);
  // Makes bridge_registration_wanted true for this bridge on its return, even if another one is
  // live by then.
  tables.awaiting_reconnect.insert(bridge);
  core::log_debug(kLog, "bridge node disconnected; registration kept until it expires",
                  {{"bridge_node", short_peer_id(bridge)},
                   {"expires_at", core::format_rfc3339(found->second.expires_at)}});
  (void)ctx.commands.send(RecoverBridge{});
}

// A bridge kept across a lost connection is registered with again in any case; another one only
// while no live registration is reachable.
bool bridge_registration_wanted(const NodeContext& ctx, const PeerId& bridge) {
  return ctx.state.bridge.awaiting_reconnect.contains(bridge) || !pick_live_bridge_node(ctx);
}

// Starts a new chain with the full allowance of follow-ups. If a drain is already running no
// second one is sent, but the count is reset all the same and the running drain continues from
// zero.
void start_bridge_drain(NodeContext& ctx, const PeerId& bridge) {
  ctx.state.bridge.drain_follow_ups.erase(bridge);
  send_bridge_drain(ctx, bridge);
}

void withdraw_bridge_registrations(NodeContext& ctx) {
  auto& tables = ctx.state.bridge;
  for (const auto& [bridge, registration] : tables.registrations) {
    // Each withdrawal takes one road, the connection if there is one and C-HTTP otherwise. With
    // neither, the entry is only forgotten locally.
    if (!ctx.swarm->is_connected(bridge)) {
      if (withdraw_bridge_over_chttp(ctx, bridge,
                                     records::build_bridge_withdrawal(
                                         ctx.identity.ed25519(), bridge.to_string(),
                                         registration.registration_id, ctx.clock.wall_now()))) {
        continue;
      }
      core::log_debug(kLog, "realtime bridge withdrawal skipped; node-side TTL cleans up",
                      {{"bridge_node", short_peer_id(bridge)}});
      continue;
    }
    const auto id = send_bridge_protocol_request(
        ctx, bridge,
        records::RealtimeBridgeRequest{
            records::build_bridge_withdrawal(ctx.identity.ed25519(), bridge.to_string(),
                                             registration.registration_id, ctx.clock.wall_now())});
    // The id is kept so that complete_bridge_own_request recognises the answer as this node's own.
    if (id) {
      tables.withdrawals.insert(*id);
    }
  }
  // A node kept only for the registration it held while disconnected goes with it; it counts
  // as a bridge node again when it identifies on a new connection.
  for (const auto& bridge : tables.awaiting_reconnect) {
    tables.nodes.erase(bridge);
  }
  // Does not wait for the withdrawals: the registrations are dropped here whatever the bridges
  // answer, and the answers are only logged.
  tables.forget_registrations();
}

// Ends a registration, drain or withdrawal sent over the protocol. Each id is looked up in the
// three tables in turn; an id found in none leaves the result as it was created, without marking
// the event handled.
BridgeOwnRequestEnd complete_bridge_own_request(NodeContext& ctx,
                                                const libp2p::RequestResponseEvent& event) {
  BridgeOwnRequestEnd out;
  if (event.member != kRealtimeBridgeMember) {
    return out;
  }
  auto& tables = ctx.state.bridge;
  std::optional<std::uint64_t> id;
  const E::Response* response = std::get_if<E::Response>(&event.message);
  const E::OutboundFailed* failed = std::get_if<E::OutboundFailed>(&event.message);
  if (response != nullptr) {
    id = response->request_id;
  } else if (failed != nullptr) {
    id = failed->request_id;
  } else {
    // Neither an answer nor a failure of an outbound request, so there is no id to look up.
    return out;
  }
  if (auto pending = tables.pending_registrations.find(*id);
      pending != tables.pending_registrations.end()) {
    // Copied because the entry is erased next. It has to be gone before the handlers run, since
    // register_realtime_bridge refuses a bridge that has a pending registration.
    const PendingBridgeRegistration registration = pending->second;
    tables.pending_registrations.erase(pending);
    out.handled = true;
    if (response != nullptr) {
      // The answering peer is passed on so that the handler can check it against the bridge that
      // was asked.
      registration_answered(ctx, registration, event.peer, response->response);
    } else {
      registration_failed(ctx, registration, failed->failure);
    }
    return out;
  }
  if (auto drain = tables.drain_requests.find(*id); drain != tables.drain_requests.end()) {
    const PeerId bridge = drain->second;
    tables.drain_requests.erase(drain);
    // Cleared before the result is looked at: a failed drain must not block the next one, and the
    // follow-up below is sent only when no mark is left.
    tables.drains_in_flight.erase(bridge);
    out.handled = true;
    if (failed != nullptr) {
      core::log_debug(
          kLog, "realtime bridge drain failed",
          {{"bridge_node", short_peer_id(bridge)}, {"error", failed->failure.display()}});
      return out;
    }
    auto frames = drained_frames(ctx, bridge, response->response);
    if (!frames) {
      return out;
    }
    // The size is needed before the frames are moved out. The next request may thus be on its way
    // before the caller has served this batch.
    follow_up_bridge_drain(ctx, bridge, frames->size());
    out.drained_from = bridge;
    out.frames = std::move(*frames);
    return out;
  }
  // Erasing is the lookup as well: a count above zero says that the id was a withdrawal, and
  // removes it in the same step.
  if (tables.withdrawals.erase(*id) > 0) {
    out.handled = true;
    if (response != nullptr) {
      core::log_debug(kLog, "realtime bridge registration withdrawn",
                      {{"bridge_node", short_peer_id(event.peer)}});
    } else {
      core::log_debug(
          kLog, "realtime bridge withdrawal failed; node-side TTL cleans up",
          {{"bridge_node", short_peer_id(event.peer)}, {"error", failed->failure.display()}});
    }
  }
  return out;
}

}  // namespace halvo::p2p
