/*
 * Applies the outcomes of HTTPS requests to helper nodes to the node's state. Both entry points
 * settle the helper's cool-down before they look at what the answer says, and a presence outcome
 * ends there. A route-query answer goes on only when its status is ok and it names the target
 * asked about; it then splits by purpose. Discovered presence makes two trips to the blocking
 * pool, one to verify and one to store, and between and after them changes the registry, the
 * cache, the pacing tables, the UI and the outbox from the coroutine itself.
 */
#include "p2p/presence/https_helper_results.h"

#include <memory>
#include <string>

#include "core/log.h"
#include "p2p/base/dial_filters.h"
#include "p2p/link/outbox_wakes.h"
#include "p2p/link/ui_events.h"
#include "p2p/presence/https_fallback.h"
#include "p2p/presence/inbound_announcement.h"
#include "p2p/presence/presence_announcement.h"
#include "p2p/presence/presence_store.h"
#include "p2p/presence/route_answer_wakes.h"
#include "p2p/presence/route_answers.h"
#include "p2p/presence/route_query_pacing.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::presence"};

// The notify decision of an accepted presence, and the pacing it leaves behind.
bool take_notify_window(PresenceTables& tables, const PeerId& contact, bool has_outbox_rows,
                        Instant now) {
  bool notify = deadline_ready(tables.contact_notify_pacing, contact, now);
  // A contact without waiting messages must pass both windows, so the longer one governs: 12 s
  // after its last accepted presence the 10 s window is open but the 300 s one still says no. The
  // call stands left of && so that the idle table is asked even when notify is already false.
  if (!has_outbox_rows)
    notify = deadline_ready(tables.contact_idle_notify_pacing, contact, now) && notify;
  // The window restarts on each call, also when the answer is no. With messages waiting and
  // presences accepted at 0 s and 8 s, the deadline moves from 10 s to 18 s, so one at 12 s is
  // still held back.
  set_deadline(tables.contact_notify_pacing, contact, now + kContactNotifyPacing);
  if (!has_outbox_rows)
    set_deadline(tables.contact_idle_notify_pacing, contact, now + kContactIdleNotifyPacing);
  return notify;
}

// The reference parameters are read after suspension points, so the caller has to keep what they
// refer to alive until this task ends.
Task<void> apply_discovered_presence(NodeContext& ctx, const PeerId& helper, const PeerId& target,
                                     const records::PresenceAnnouncementRequest& announcement) {
  auto shared = std::make_shared<const records::PresenceAnnouncementRequest>(announcement);
  // What this answer offers the outbox, once the presence verifies (HTTPS answers bring no
  // fallback routes to this step).
  std::string offer = route_answer_offer(shared.get(), {});
  // The closure runs on a pool thread, so it holds its own target and a share of the announcement;
  // the clock is held by reference and must outlive the job.
  auto verify = [stores = ctx.stores, dir = ctx.profile_dir, target, shared, &clock = ctx.clock] {
    return verify_presence_announcement(stores, dir, target, *shared, clock);
  };
  auto verifying = on_blocking_pool(ctx, std::move(verify));
  PresenceCheck verified = co_await std::move(verifying);
  // A refused presence leaves here before the registry, the cache, the notify pacing and the probe
  // attempts are touched.
  if (!verified) {
    log_debug(kLog, "HTTPS contact presence rejected",
              {{"helper_peer_id", helper.to_string()},
               {"target_peer_id", target.to_string()},
               {"reason", verified.error()}});
    co_return;
  }
  VerifiedPresence presence = std::move(*verified);
  // Only circuit_routes shrinks. announced_routes and the announcement keep the full list, because
  // the signature covers that list as it was sent.
  std::erase_if(presence.circuit_routes, [](const Multiaddr& a) { return !is_dialable_addr(a); });
  // Judged after the filter: three signed circuits of which none can be dialed count as no routes,
  // so nothing is persisted for them and the outbox is not woken.
  const bool has_routes = !presence.circuit_routes.empty();
  // False also when the registry could not be reached; the UI event then depends on the notify
  // pacing alone.
  const bool presence_changed = record_route_note(ctx, target, presence);
  // One trip to the pool: the routes and lease (when any), the last-seen time, and whether
  // messages wait for the contact.
  auto store = [stores = ctx.stores, dir = ctx.profile_dir, target, presence, has_routes,
                &clock = ctx.clock] {
    // Without routes the signed-presence write is skipped, and the contact is only marked seen.
    if (has_routes)
      persist_signed_presence(stores, dir, target, presence, clock);
    touch_contact_seen(stores, dir, target, clock);
    return count_outbox_rows_for_contact(stores, dir, target, clock);
  };
  auto storing = on_blocking_pool(ctx, std::move(store));
  const bool has_rows = co_await std::move(storing);
  NodeState& state = ctx.state;
  // presence is moved from here and must not be read below; has_routes was taken earlier, and the
  // store job worked on its own copy.
  state.presence.signed_cache.insert_or_assign(target, std::move(presence));
  // Called even when presence_changed already decides the event, because the call also restarts
  // the pacing windows.
  const bool notify =
      take_notify_window(state.presence.tables, target, has_rows, ctx.clock.monotonic_now());
  state.presence.tables.presence_probe_attempts.erase(target);
  if (presence_changed || notify) {
    emit_chat_transport_changed(ctx, target);
    log_debug(kLog, "HTTPS contact presence accepted",
              {{"helper_peer_id", helper.to_string()},
               {"target_peer_id", target.to_string()},
               {"presence_changed", presence_changed},
               {"route_query_notify", notify}});
  } else {
    log_debug(kLog, "HTTPS contact presence coalesced by manager pacing",
              {{"helper_peer_id", helper.to_string()}, {"target_peer_id", target.to_string()}});
  }
  // Waking needs both a route to try and a message to send.
  if (!has_routes || !has_rows)
    co_return;
  // The offer was built before verification but is used only now. A helper that gives the same
  // answer again therefore does not set off another outbox retry.
  if (!offers_new_route(state, target, std::move(offer))) {
    log_debug(kLog, "HTTPS contact presence repeats the route that last woke the outbox",
              {{"helper_peer_id", helper.to_string()}, {"target_peer_id", target.to_string()}});
    co_return;
  }
  auto waking = wake_peer_outbox_on_strong_route(ctx, target, "https_route_query_presence");
  co_await std::move(waking);
}

}  // namespace

void apply_https_presence_done(NodeContext& ctx, HttpsPresenceDone done) {
  auto& cooldowns = ctx.state.presence.tables.https_presence_cooldowns;
  const auto helper = done.helper.to_string();
  if (!done.result) {
    set_deadline(cooldowns, done.helper, ctx.clock.monotonic_now() + kHttpsHelperCooldown);
    log_debug(kLog, "HTTPS presence fallback failed",
              {{"peer_id", helper}, {"err", done.result.error().message()}});
    return;
  }
  // Lifted before the status is read, so a helper that refuses the announcement is not cooled down
  // here; only a request that failed is.
  cooldowns.erase(done.helper);
  if (done.result->status == records::PresenceAnnouncementResponse::ack().status) {
    log_debug(kLog, "HTTPS presence fallback accepted", {{"peer_id", helper}});
    return;
  }
  log_debug(kLog, "HTTPS presence fallback rejected",
            {{"peer_id", helper}, {"reason", done.result->reason.value_or("unknown")}});
}

// done is taken by value, so it lives in this coroutine's frame; answer and the references given
// to the awaited tasks point into it.
Task<void> apply_https_route_query_done(NodeContext& ctx, HttpsRouteQueryDone done) {
  PresenceTables& tables = ctx.state.presence.tables;
  const Instant now = ctx.clock.monotonic_now();
  const std::string_view purpose = route_query_purpose_text(done.purpose);
  if (!done.result) {
    set_deadline(tables.https_route_query_cooldowns, done.helper, now + kHttpsHelperCooldown);
    log_debug(kLog, "HTTPS route-query fallback failed",
              {{"helper_peer_id", done.helper.to_string()},
               {"target_peer_id", done.target.to_string()},
               {"purpose", purpose}});
    co_return;
  }
  tables.https_route_query_cooldowns.erase(done.helper);
  // Set before the answer is judged, so one without a usable presence spaces the helper's next
  // query too.
  set_deadline(tables.route_query_helper_spacing, done.helper, now + kRouteQueryHelperSpacing);
  const records::RouteQueryResponse& answer = *done.result;
  // An ok answer that names another peer is dropped like a failed lookup, so it cannot be applied
  // to the contact asked about.
  if (answer.status != records::kRouteQueryOk || answer.target_peer_id != done.target.to_string()) {
    log_debug(kLog, "HTTPS route-query found no fresh presence",
              {{"helper_peer_id", done.helper.to_string()},
               {"target_peer_id", done.target.to_string()},
               {"purpose", purpose},
               {"status", answer.status}});
    co_return;
  }
  // Decided before signed_presence is tested, so a status answer is passed on even when it carries
  // no signed presence.
  if (done.purpose == RouteQueryPurpose::PresenceStatus) {
    auto applying = apply_presence_status_result(ctx, done.helper, done.target, answer);
    co_await std::move(applying);
    co_return;
  }
  if (!answer.signed_presence)
    co_return;
  // The helper only carries the announcement; it is verified against the target, not against the
  // helper.
  auto applying = apply_discovered_presence(ctx, done.helper, done.target, *answer.signed_presence);
  co_await std::move(applying);
}

}  // namespace halvo::p2p
