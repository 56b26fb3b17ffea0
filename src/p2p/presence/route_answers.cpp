/*
 * Takes a helper's reply to one of this node's route queries from the protocol checks to the
 * outbox wake. apply_route_query_answer settles the helper's pacing, filters the reply, then hands
 * presence-status replies to apply_presence_status_result and treats delivery replies itself. Both
 * paths verify the signed presence, record and cache it, store the unsigned hints, and wake the
 * outbox only for an offer that did not already wake it. Store work is awaited on the blocking
 * pool; node state is touched between those awaits, never inside the pool lambdas.
 */
#include "p2p/presence/route_answers.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/log.h"
#include "p2p/base/address_filters.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/base/dial_filters.h"
#include "p2p/link/outbox_wakes.h"
#include "p2p/link/ui_events.h"
#include "p2p/presence/inbound_announcement.h"
#include "p2p/presence/presence_announcement.h"
#include "p2p/presence/presence_store.h"
#include "p2p/presence/route_answer_wakes.h"
#include "p2p/presence/route_query_pacing.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::presence"};

// The announcement is copied into a shared_ptr so the pool task owns what it verifies and does not
// depend on the caller's response. The clock is captured by reference and must outlive the task.
Task<PresenceCheck> verify_on_pool(NodeContext& ctx, const PeerId& target,
                                   const records::PresenceAnnouncementRequest& announcement) {
  auto shared = std::make_shared<const records::PresenceAnnouncementRequest>(announcement);
  auto verify = [stores = ctx.stores, dir = ctx.profile_dir, target, shared, &clock = ctx.clock] {
    return verify_presence_announcement(stores, dir, target, *shared, clock);
  };
  auto verifying = on_blocking_pool(ctx, std::move(verify));
  PresenceCheck checked = co_await std::move(verifying);
  co_return checked;
}

Task<void> store_hint_routes(NodeContext& ctx, const PeerId& target,
                             std::vector<Multiaddr> routes) {
  auto store = [dir = ctx.profile_dir, target, routes = std::move(routes), &clock = ctx.clock] {
    persist_learned_routes(dir, target, routes, "contact_hint", clock);
  };
  auto storing = on_blocking_pool(ctx, std::move(store));
  co_await std::move(storing);
}

// The presence's circuit routes that may be dialled; the rest are dropped.
VerifiedPresence with_dialable_routes(VerifiedPresence presence) {
  // Only the parsed route list shrinks. The announcement beside it keeps its content, so its
  // signature still matches when it is stored or handed on.
  std::erase_if(presence.circuit_routes, [](const Multiaddr& a) { return !is_dialable_addr(a); });
  return presence;
}

}  // namespace

std::vector<Multiaddr> usable_fallback_routes(const PeerId& target,
                                              const std::vector<std::string>& fallback_routes) {
  std::vector<Multiaddr> out;
  for (const auto& text : fallback_routes) {
    // The limit counts kept routes, not read ones: with two private addresses ahead of six usable
    // ones, all six are kept.
    if (out.size() >= kMaxHintRoutes)
      break;
    auto addr = Multiaddr::parse(text);
    if (!addr || !is_public_addr(*addr))
      continue;
    const auto components = addr->components();
    // The last component must name the target, because in a circuit address an earlier /p2p id
    // belongs to the relay. An address that ends in /p2p-circuit, or in the relay's id, is
    // dropped.
    if (components.empty() || components.back().peer_id() != target)
      continue;
    // The answer's order is kept, and it matters: the same routes in another order give another
    // offer text, which counts as a new offer.
    if (std::find(out.begin(), out.end(), *addr) == out.end())
      out.push_back(std::move(*addr));
  }
  return out;
}

Task<void> apply_presence_status_result(NodeContext& ctx, const PeerId& helper,
                                        const PeerId& target,
                                        const records::RouteQueryResponse& response) {
  // The flags steer separate effects: changed tells the UI, learned means routes were stored and
  // leads to the outbox check, verified_presence lets the signature into the offer, and
  // learned_online is only logged.
  bool learned_online = false;
  bool changed = false;
  bool learned = false;
  bool verified_presence = false;
  if (response.signed_presence) {
    auto checking = verify_on_pool(ctx, target, *response.signed_presence);
    PresenceCheck verified = co_await std::move(checking);
    // A presence that fails to verify does not end the answer; the fallback routes below are still
    // examined on their own.
    if (!verified) {
      log_debug(kLog, "presence-status route query returned invalid signed presence",
                {{"helper_peer_id", helper.to_string()},
                 {"target_peer_id", target.to_string()},
                 {"reason", verified.error()}});
    } else {
      VerifiedPresence dialable = with_dialable_routes(std::move(*verified));
      auto touch = [stores = ctx.stores, dir = ctx.profile_dir, target, &clock = ctx.clock] {
        touch_contact_seen(stores, dir, target, clock);
      };
      auto touching = on_blocking_pool(ctx, std::move(touch));
      co_await std::move(touching);
      learned_online = true;
      verified_presence = true;
      changed = record_route_note(ctx, target, dialable);
      // Without a dialable route the contact is still marked seen and cached, but learned stays
      // false, so presence alone does not wake the outbox.
      if (!dialable.circuit_routes.empty()) {
        // The lambda takes a copy because the original is moved into the cache afterwards.
        auto persist = [stores = ctx.stores, dir = ctx.profile_dir, target, dialable,
                        &clock = ctx.clock] {
          persist_signed_presence(stores, dir, target, dialable, clock);
        };
        auto persisting = on_blocking_pool(ctx, std::move(persist));
        co_await std::move(persisting);
        learned = true;
      }
      ctx.state.presence.signed_cache.insert_or_assign(target, std::move(dialable));
    }
  }
  auto hints = usable_fallback_routes(target, response.fallback_routes);
  // The count and the offer are taken before the hints are moved into the store task, which leaves
  // the vector unusable for both.
  const std::size_t hint_count = hints.size();
  // Only a verified signature enters the offer; otherwise a changed but invalid signature would
  // make a repeated answer look new and wake the outbox again.
  std::string offer =
      route_answer_offer(verified_presence ? &*response.signed_presence : nullptr, hints);
  if (!hints.empty()) {
    auto storing = store_hint_routes(ctx, target, std::move(hints));
    co_await std::move(storing);
    learned = true;
  }
  if (changed)
    emit_chat_transport_changed(ctx, target);
  if (learned) {
    auto due = [stores = ctx.stores, dir = ctx.profile_dir, target, &clock = ctx.clock] {
      return count_outbox_rows_for_contact(stores, dir, target, clock);
    };
    auto counting = on_blocking_pool(ctx, std::move(due));
    const bool has_rows = co_await std::move(counting);
    // The order of the two tests matters, because offers_new_route records the offer. With no rows
    // due it is not called, so the same routes can still wake the outbox once a message is
    // waiting.
    if (has_rows && offers_new_route(ctx.state, target, std::move(offer))) {
      auto waking = wake_peer_outbox_on_strong_route(ctx, target, "presence_status_route_query");
      co_await std::move(waking);
    } else if (has_rows) {
      log_debug(kLog, "presence-status route query repeats the route that last woke the outbox",
                {{"helper_peer_id", helper.to_string()}, {"target_peer_id", target.to_string()}});
    }
  }
  log_debug(kLog, "presence-status route query outcome recorded",
            {{"helper_peer_id", helper.to_string()},
             {"target_peer_id", target.to_string()},
             {"learned_online_presence", learned_online},
             {"learned_presence_changed", changed},
             {"fallback_routes", hint_count},
             {"purpose", "presence_status"}});
}

Task<void> apply_route_query_answer(NodeContext& ctx, const PendingRouteQuery& pending,
                                    const PeerId& helper,
                                    codec::CodecResult<records::RouteQueryResponse> answer) {
  NodeState& state = ctx.state;
  const PeerId target = pending.target;
  const RouteQueryPurpose purpose = pending.purpose;
  const std::string_view purpose_text = route_query_purpose_text(purpose);
  // Pacing is settled before the reply is checked, so an unreadable or mismatched one counts as
  // contact with the helper too. A reply at second 100 puts the spacing deadline at second 102.
  state.presence.tables.route_query_helper_cooldowns.erase(helper);
  set_deadline(state.presence.tables.route_query_helper_spacing, helper,
               ctx.clock.monotonic_now() + kRouteQueryHelperSpacing);
  const bool delivery = purpose == RouteQueryPurpose::DeliveryDiscovery;
  // A failed decode is tested first because the other half reads the answer. Neither this return
  // nor the one for a mismatched target counts as a miss for the target.
  if (!answer || answer->protocol_version != records::kRouteQueryProtocol) {
    log_debug(kLog, "ignored route-query response with unsupported protocol",
              {{"peer", helper.to_string()},
               {"target_peer_id", target.to_string()},
               {"purpose", purpose_text}});
    co_return;
  }
  if (answer->target_peer_id != target.to_string()) {
    log_debug(kLog, "ignored route-query response for mismatched target",
              {{"peer", helper.to_string()},
               {"target_peer_id", target.to_string()},
               {"purpose", purpose_text},
               {"response_target", answer->target_peer_id}});
    co_return;
  }
  // A helper that knows nothing counts as a miss only for delivery discovery; a presence-status
  // query just ends here.
  if (answer->status != records::kRouteQueryOk) {
    if (delivery)
      note_route_query_miss(state, target);
    log_debug(kLog, "route query had no usable route",
              {{"helper_peer_id", helper.to_string()},
               {"target_peer_id", target.to_string()},
               {"purpose", purpose_text},
               {"status", answer->status},
               {"reason", answer->reason.value_or("unknown")}});
    co_return;
  }
  if (!delivery) {
    auto applying = apply_presence_status_result(ctx, helper, target, *answer);
    co_await std::move(applying);
    co_return;
  }

  // verified_any alone makes the answer a success, since the contact is known to be online. Waking
  // the outbox also needs had_routes or at least one hint.
  bool presence_changed = false;
  bool verified_any = false;
  bool had_routes = false;
  if (answer->signed_presence) {
    auto checking = verify_on_pool(ctx, target, *answer->signed_presence);
    PresenceCheck verified = co_await std::move(checking);
    if (!verified) {
      log_debug(kLog, "route query returned invalid signed presence",
                {{"helper_peer_id", helper.to_string()},
                 {"target_peer_id", target.to_string()},
                 {"reason", verified.error()}});
    } else {
      verified_any = true;
      auto touch = [stores = ctx.stores, dir = ctx.profile_dir, target, &clock = ctx.clock] {
        touch_contact_seen(stores, dir, target, clock);
      };
      auto touching = on_blocking_pool(ctx, std::move(touch));
      co_await std::move(touching);
      presence_changed = record_route_note(ctx, target, *verified);
      if (!verified->circuit_routes.empty()) {
        // The presence is copied into the task because the verified value is moved into the cache
        // below.
        auto persist = [stores = ctx.stores, dir = ctx.profile_dir, target, presence = *verified,
                        &clock = ctx.clock] {
          persist_signed_presence(stores, dir, target, presence, clock);
        };
        auto persisting = on_blocking_pool(ctx, std::move(persist));
        co_await std::move(persisting);
        had_routes = true;
      }
      state.presence.signed_cache.insert_or_assign(target, std::move(*verified));
    }
  }
  auto hints = usable_fallback_routes(target, answer->fallback_routes);
  const std::size_t hint_count = hints.size();
  std::string offer = route_answer_offer(verified_any ? &*answer->signed_presence : nullptr, hints);
  if (!hints.empty()) {
    auto storing = store_hint_routes(ctx, target, std::move(hints));
    co_await std::move(storing);
  }
  // An "ok" status is not enough: an answer with an invalid signature and two private addresses
  // leaves zero hints and no verified presence, so it counts as a miss.
  if (hint_count == 0 && !verified_any) {
    note_route_query_miss(state, target);
    co_return;
  }
  auto due_check = [stores = ctx.stores, dir = ctx.profile_dir, target, &clock = ctx.clock] {
    return count_outbox_rows_for_contact(stores, dir, target, clock);
  };
  auto counting = on_blocking_pool(ctx, std::move(due_check));
  const bool due = co_await std::move(counting);
  const bool fresh = note_route_query_success(state, target, due);
  // The backoff is lifted before the freshness check, so an answer that is coalesced below still
  // clears it.
  state.presence.tables.route_query_target_backoff.erase(target);
  if (fresh || presence_changed)
    emit_chat_transport_changed(ctx, target);
  // This return comes before offers_new_route, so a coalesced answer does not record its offer,
  // and the same routes can still wake the outbox later.
  if (!fresh) {
    log_debug(kLog, "route-query response coalesced by recent success",
              {{"helper_peer_id", helper.to_string()},
               {"target_peer_id", target.to_string()},
               {"presence_changed", presence_changed}});
    co_return;
  }
  // The route test comes first so that a presence without routes never replaces the remembered
  // offer.
  if ((had_routes || hint_count > 0) && !offers_new_route(state, target, std::move(offer))) {
    log_debug(kLog, "route-query response repeats the route that last woke the outbox",
              {{"helper_peer_id", helper.to_string()},
               {"target_peer_id", target.to_string()},
               {"signed_routes", had_routes},
               {"fallback_routes", hint_count}});
    co_return;
  }
  if (had_routes || hint_count > 0) {
    log_debug(kLog, "accepted route query response",
              {{"helper_peer_id", helper.to_string()},
               {"target_peer_id", target.to_string()},
               {"signed_routes", had_routes},
               {"fallback_routes", hint_count}});
    // When the answer brought both kinds of route, the wake is labelled with the signed presence.
    auto waking = wake_peer_outbox_on_strong_route(
        ctx, target, had_routes ? "route_query_signed_presence" : "route_query_fallback");
    co_await std::move(waking);
    co_return;
  }
  // Reached only with a verified presence that has no circuit routes and no usable hints: the
  // contact is marked seen and cached, but the outbox is left alone.
  log_debug(kLog, "accepted online presence without dialable routes",
            {{"helper_peer_id", helper.to_string()},
             {"target_peer_id", target.to_string()},
             {"presence_changed", presence_changed}});
}

}  // namespace halvo::p2p
