/*
 * Serves both ends of the route-query protocol. For an inbound request it checks the asker and
 * answers from this node's own announcement, a cached signed presence or stored routes, in that
 * order. For this node's own queries it matches a response or failure to its entry in
 * route_queries_in_flight, which is removed by the lookup, so one query is settled once. Responses
 * go on to apply_route_query_answer; failures are retried over HTTPS.
 */
#include "p2p/presence/route_query.h"

#include <memory>

#include "codec/cbor_reader.h"
#include "core/log.h"
#include "core/time.h"
#include "p2p/presence/https_fallback.h"
#include "p2p/presence/presence_announcement.h"
#include "p2p/presence/presence_store.h"
#include "p2p/presence/route_answers.h"
#include "p2p/presence/route_query_pacing.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::presence"};

// These texts travel to the asker in the refusal, and the asker logs them.
constexpr std::string_view kUnsupportedProtocol = "unsupported_protocol";
constexpr std::string_view kRequesterMismatch = "requester_peer_mismatch";
constexpr std::string_view kInvalidCreatedAt = "invalid_created_at";
constexpr std::string_view kStaleRequest = "stale_request";
constexpr std::string_view kRequesterNotVerified = "requester_not_verified";
constexpr std::string_view kInvalidTargetPeer = "invalid_target_peer";
constexpr std::string_view kTargetNotVerified = "target_not_verified";

// The node's own announcement for a query about itself; none while the profile is locked.
Task<std::optional<records::PresenceAnnouncementRequest>> own_announcement(NodeContext& ctx) {
  if (!ctx.profile)
    co_return std::nullopt;
  auto session = ctx.profile->session();
  if (!session || !*session)
    co_return std::nullopt;
  // The routes are copied on the strand, before the first await, so the announcement carries the
  // list as it stood at that moment.
  std::vector<std::string> routes;
  ctx.state.presence.advertised_routes.for_each(
      [&](const std::string& route) { routes.push_back(route); });
  // The session is shared because two places need its keys: the pool task signs the descriptor,
  // and this coroutine signs the announcement after the await.
  auto shared = std::make_shared<const storage::UnlockedSession>(std::move(**session));
  auto describe = [stores = ctx.stores, dir = ctx.profile_dir, shared, local = ctx.local_peer_id,
                   &clock = ctx.clock] {
    return local_device_descriptor(stores, dir, *shared, local, clock);
  };
  auto describing = on_blocking_pool(ctx, std::move(describe));
  auto descriptor = co_await std::move(describing);
  // The descriptor may be absent when the store step failed; the announcement is then built
  // without it.
  auto built = build_presence_announcement(shared->public_key, shared->signing_key,
                                           ctx.local_peer_id, routes, kPresenceLifetime,
                                           std::move(descriptor), ctx.clock.wall_now());
  if (!built)
    co_return std::nullopt;
  co_return std::move(*built);
}

}  // namespace

// The checks that need only the request run before the store is read, so a malformed,
// misattributed or stale query costs no database work.
Task<records::RouteQueryResponse> answer_route_query(NodeContext& ctx, const PeerId& peer,
                                                     core::ByteView bytes) {
  codec::CborReader reader(bytes);
  auto decoded = records::RouteQueryRequest::deserialize_cbor(reader);
  const std::string now_text = core::format_rfc3339(ctx.clock.wall_now());
  // A readable CBOR item that is no route query is refused, not failed: the asker learns at once
  // that asking again is useless (a stream without a whole item never reaches this handler).
  if (!decoded)
    co_return records::RouteQueryResponse::rejected({}, kUnsupportedProtocol, now_text);
  const records::RouteQueryRequest query = std::move(*decoded);
  auto reject = [&](std::string_view reason) {
    return records::RouteQueryResponse::rejected(query, reason, now_text);
  };
  if (query.protocol_version != records::kRouteQueryProtocol)
    co_return reject(kUnsupportedProtocol);
  // The id in the request must be that of the connected peer, so a query written for one requester
  // cannot be used by another.
  if (query.requester_peer_id != peer.to_string())
    co_return reject(kRequesterMismatch);
  const auto created = core::parse_rfc3339(query.created_at);
  if (!created)
    co_return reject(kInvalidCreatedAt);
  const WallTime now = ctx.clock.wall_now();
  // Both comparisons are strict, so a request created exactly at either limit is still accepted.
  if (*created > now + kRouteQueryMaxAhead || *created < now - kRouteQueryMaxAge)
    co_return reject(kStaleRequest);
  // One load serves both the requester check and the target check.
  auto load = [stores = ctx.stores, dir = ctx.profile_dir] {
    return load_verified_contact_peers(stores, dir);
  };
  auto loading = on_blocking_pool(ctx, std::move(load));
  const PeerIdSet verified = co_await std::move(loading);
  // This comes before the target is looked at, so an unverified asker gets the same refusal
  // whoever it asks about and learns nothing of the contact list.
  if (!verified.contains(peer))
    co_return reject(kRequesterNotVerified);
  auto target = PeerId::parse(query.target_peer_id);
  if (!target)
    co_return reject(kInvalidTargetPeer);
  // A query about this node is answered before the contact check, which would refuse it unless the
  // node's own id were among its contacts.
  if (*target == ctx.local_peer_id) {
    auto building = own_announcement(ctx);
    auto mine = co_await std::move(building);
    if (!mine)
      co_return records::RouteQueryResponse::not_found(query, now_text);
    co_return records::RouteQueryResponse::ok(query, std::move(*mine), {}, now_text);
  }
  if (!verified.contains(*target))
    co_return reject(kTargetNotVerified);
  // A cached signed presence is preferred because the asker can verify it; stored routes go out
  // unsigned, and only when no signed presence is cached.
  if (auto cached = cached_signed_presence(ctx.state, *target))
    co_return records::RouteQueryResponse::ok(query, *cached, {}, now_text);
  auto stored = [stores = ctx.stores, dir = ctx.profile_dir, t = *target, &clock = ctx.clock] {
    return stored_fallback_routes(stores, dir, t, clock);
  };
  auto reading = on_blocking_pool(ctx, std::move(stored));
  auto routes = co_await std::move(reading);
  // A failed store read also ends up here, so the asker sees "not found" rather than an error.
  if (routes.empty())
    co_return records::RouteQueryResponse::not_found(query, now_text);
  co_return records::RouteQueryResponse::ok(query, std::nullopt, std::move(routes), now_text);
}

// The event is taken by value, so it lives in the coroutine frame and the references into it stay
// valid across the awaits.
Task<void> handle_route_query_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  const PeerId& peer = event.peer;
  if (auto* request = std::get_if<libp2p::RequestResponseEvent::Request>(&event.message)) {
    auto answering = answer_route_query(ctx, peer, request->request);
    const records::RouteQueryResponse answer = co_await std::move(answering);
    if (answer.status == records::kRouteQueryOk) {
      log_debug(kLog, "answered route query",
                {{"requester_peer_id", peer.to_string()},
                 {"target_peer_id", answer.target_peer_id},
                 {"signed_presence", answer.signed_presence.has_value()},
                 {"fallback_routes", answer.fallback_routes.size()}});
    } else {
      log_debug(kLog, "rejected route query",
                {{"requester_peer_id", peer.to_string()},
                 {"target_peer_id", answer.target_peer_id},
                 {"status", answer.status},
                 {"reason", answer.reason.value_or("unknown")}});
    }
    // Refusals are sent as well as good answers, so the asker need not wait for a timeout.
    core::Bytes out;
    answer.serialize_cbor(out);
    (void)ctx.swarm->request_response().send_response(request->channel, std::move(out));
    co_return;
  }
  if (auto* response = std::get_if<libp2p::RequestResponseEvent::Response>(&event.message)) {
    codec::CborReader reader(response->response);
    auto decoded = records::RouteQueryResponse::deserialize_cbor(reader);
    // The entry is taken even when decoding failed; the error is passed on so that the helper's
    // pacing is still updated. It must stay alive until the await below ends, because the pending
    // query is passed by reference.
    auto entry = ctx.state.presence.route_queries_in_flight.take(response->request_id);
    auto* pending = dynamic_cast<PendingRouteQuery*>(entry.get());
    // A null entry also gives null from the cast, so a response whose id is no longer in flight is
    // dropped.
    if (pending == nullptr)
      co_return;
    auto applying = apply_route_query_answer(ctx, *pending, peer, std::move(decoded));
    co_await std::move(applying);
    co_return;
  }
  if (auto* failed = std::get_if<libp2p::RequestResponseEvent::OutboundFailed>(&event.message)) {
    // Taking the entry first matters: left in the table, the failed query would itself count as
    // pending for this target and block the retry.
    auto entry = ctx.state.presence.route_queries_in_flight.take(failed->request_id);
    auto* pending = dynamic_cast<PendingRouteQuery*>(entry.get());
    // The same question goes to a helper node's HTTPS endpoint, unless another query asks it
    // already; only when neither can be asked does the target count a miss.
    if (pending && !route_query_pending_for(ctx.state, pending->target, pending->purpose)) {
      const PeerId target = pending->target;
      const RouteQueryPurpose purpose = pending->purpose;
      auto retrying = retry_route_query_over_https(ctx, peer, target, purpose);
      const bool retried = co_await std::move(retrying);
      // A presence-status question never counts a miss, even when the retry cannot be made.
      if (!retried && purpose == RouteQueryPurpose::DeliveryDiscovery)
        note_route_query_miss(ctx.state, target);
    }
    // Set after the retry and whether or not an entry was found, so the cool-down runs from the
    // end of the retry.
    set_deadline(ctx.state.presence.tables.route_query_helper_cooldowns, peer,
                 ctx.clock.monotonic_now() + kRouteQueryHelperCooldown);
    log_debug(kLog, "outbound route-query failure",
              {{"helper_peer_id", peer.to_string()}, {"error", failed->failure.display()}});
    co_return;
  }
  // A failed inbound exchange is only logged, since no query of this node depends on it.
  if (auto* failed = std::get_if<libp2p::RequestResponseEvent::InboundFailed>(&event.message)) {
    log_debug(kLog, "inbound route-query failure",
              {{"helper_peer_id", peer.to_string()}, {"error", failed->failure.display()}});
  }
  co_return;
}

}  // namespace halvo::p2p
