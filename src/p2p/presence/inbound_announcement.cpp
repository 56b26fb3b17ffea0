/*
 * Handles the presence protocol's events and keeps the peer notes on the shared registry. A
 * request is decoded, verified and stored, then noted, cached and announced to the outbox and the
 * UI, and only after that is the answer sent. An answer or failure for an own announcement settles
 * the in-flight entry and the publish cool-down, and a failure at a bootstrap node also leads to a
 * try over HTTPS. The note functions take the registry lock for the length of one short,
 * non-suspending call.
 */
#include "p2p/presence/inbound_announcement.h"

#include <memory>

#include "codec/cbor_reader.h"
#include "core/log.h"
#include "core/time.h"
#include "p2p/base/published_tables.h"
#include "p2p/link/outbox_wakes.h"
#include "p2p/link/ui_events.h"
#include "p2p/presence/https_fallback.h"
#include "p2p/presence/presence_announcement.h"
#include "p2p/presence/presence_store.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::presence"};

// The decoding error is dropped, since the caller has one refusal code for all malformed input.
// Success says only that the bytes have the right form; signature, times and sender are still
// unchecked.
std::optional<records::PresenceAnnouncementRequest> decode_announcement(core::ByteView bytes) {
  codec::CborReader reader(bytes);
  auto decoded = records::PresenceAnnouncementRequest::deserialize_cbor(reader);
  if (!decoded)
    return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

// False has two meanings: the window did not change, or nothing was recorded because the
// announcement, the published tables or the lock was not available.
bool record_route_note(NodeContext& ctx, const PeerId& peer, const VerifiedPresence& presence) {
  if (!presence.announcement || !ctx.state.published)
    return false;
  const auto observed = core::parse_rfc3339(presence.announcement->created_at);
  auto registry = ctx.state.published->presence->lock();
  if (!registry)
    return false;
  const std::string peer_text = peer.to_string();
  // The announcement's own time is used, not that of its arrival, since a helper may deliver it
  // late: one created at 12:00 and received at 12:20 counts as activity at 12:00. The current time
  // stands in only if the text does not parse.
  const auto at = observed.value_or(ctx.clock.wall_now());
  (*registry)->note_activity(peer_text, at);
  return (*registry)->record_lease(peer_text, at, presence.expires_at);
}

void record_delivery_note(NodeContext& ctx, const PeerId& peer) {
  if (!ctx.state.published)
    return;
  // The lock is held by the if statement's variable and is released as soon as the note is made.
  if (auto registry = ctx.state.published->presence->lock())
    (*registry)->note_inbound(peer.to_string(), ctx.clock.wall_now());
}

void record_connection_note(NodeContext& ctx, const PeerId& peer, RouteKind kind) {
  if (!ctx.state.published)
    return;
  // Only the two direct LAN kinds count as LAN; any other kind is noted as not LAN.
  const bool lan = kind == RouteKind::DirectLanTcp || kind == RouteKind::DirectLanQuic;
  if (auto registry = ctx.state.published->presence->lock())
    (*registry)->note_connection(peer.to_string(), lan, ctx.clock.wall_now());
}

Task<records::PresenceAnnouncementResponse> respond_to_presence(NodeContext& ctx,
                                                                const PeerId& peer,
                                                                core::ByteView request) {
  // The request view is read only here, before the first suspension; later steps work on the
  // decoded copy.
  auto announcement = decode_announcement(request);
  if (!announcement) {
    // Not an announcement at all: the sender's form is wrong, whatever it claims.
    co_return records::PresenceAnnouncementResponse::rejected(kPresenceUnsupportedProtocol);
  }
  auto shared =
      std::make_shared<const records::PresenceAnnouncementRequest>(std::move(*announcement));
  const std::filesystem::path dir = ctx.profile_dir;
  storage::StorePool* stores = ctx.stores;
  const core::Clock& clock = ctx.clock;
  // The announcement must be the requesting peer's own: that peer is the expected sender, so
  // another contact's announcement passed on by it is refused.
  auto verify = [stores, dir, shared, peer, &clock] {
    return verify_presence_announcement(stores, dir, peer, *shared, clock);
  };
  auto verifying = on_blocking_pool(ctx, std::move(verify));
  PresenceCheck verified = co_await std::move(verifying);
  // The sender gets the same refusal code that is logged.
  if (!verified) {
    log_debug(kLog, "rejected presence route announcement",
              {{"peer_id", peer.to_string()}, {"reason", verified.error()}});
    co_return records::PresenceAnnouncementResponse::rejected(verified.error());
  }
  const bool has_routes = !verified->circuit_routes.empty();
  if (has_routes) {
    log_debug(kLog, "accepted signed presence route announcement",
              {{"peer_id", peer.to_string()},
               {"route_count", verified->circuit_routes.size()},
               {"expires_at", shared->expires_at}});
    // The job gets a copy of the verified presence, because the registry note and the cache below
    // still need it after the wait.
    auto persist = [stores, dir, peer, presence = *verified, &clock] {
      persist_signed_presence(stores, dir, peer, presence, clock);
    };
    auto persisting = on_blocking_pool(ctx, std::move(persist));
    co_await std::move(persisting);
  } else {
    // Nothing is written over the stored routes here; the contact is only marked seen.
    auto touch = [stores, dir, peer, &clock] { touch_contact_seen(stores, dir, peer, clock); };
    auto touching = on_blocking_pool(ctx, std::move(touch));
    co_await std::move(touching);
  }
  (void)record_route_note(ctx, peer, *verified);
  // Done after the store step has finished, so when the outbox is woken below the routes are both
  // stored and cached. An entry without routes replaces an older one that had some.
  ctx.state.presence.signed_cache.insert_or_assign(peer, *verified);
  if (has_routes) {
    // The back-off is lifted before the outbox is woken, so it is already gone when the wake runs.
    ctx.state.presence.tables.route_query_target_backoff.erase(peer);
    // The wake is awaited, so the acknowledgement goes out only after it has ended.
    auto waking = wake_peer_outbox_on_strong_route(ctx, peer, "presence_announcement");
    co_await std::move(waking);
  }
  // Sent for each accepted announcement, without the notify windows that the HTTPS path applies.
  emit_chat_transport_changed(ctx, peer);
  co_return records::PresenceAnnouncementResponse::ack();
}

// The event is taken by value, so peer and the pointers from get_if stay valid across the
// suspensions below.
Task<void> handle_presence_event(NodeContext& ctx, libp2p::RequestResponseEvent event) {
  NodeState& state = ctx.state;
  const PeerId& peer = event.peer;
  if (auto* request = std::get_if<libp2p::RequestResponseEvent::Request>(&event.message)) {
    auto responding = respond_to_presence(ctx, peer, request->request);
    const records::PresenceAnnouncementResponse response = co_await std::move(responding);
    // The effects of an accepted announcement are already in place here, and they stay even if the
    // answer cannot be sent.
    core::Bytes out;
    response.serialize_cbor(out);
    (void)ctx.swarm->request_response().send_response(request->channel, std::move(out));
    co_return;
  }
  if (auto* answer = std::get_if<libp2p::RequestResponseEvent::Response>(&event.message)) {
    // Erasing also tells whether the request was tracked: a known id gives true and is gone
    // afterwards, an unknown one gives false.
    const bool pending = state.presence.requests_in_flight.erase(answer->request_id);
    // Happens before the answer is decoded, so a rejection lifts the cool-down as well; its reason
    // is only logged.
    if (pending || state.helpers.is_bootstrap(peer))
      state.presence.tables.presence_publish_cooldowns.erase(peer);
    codec::CborReader reader(answer->response);
    auto decoded = records::PresenceAnnouncementResponse::deserialize_cbor(reader);
    if (decoded && decoded->status == records::kPresenceRejected)
      log_debug(kLog, "presence route announcement rejected",
                {{"peer_id", peer.to_string()}, {"reason", decoded->reason.value_or("unknown")}});
    co_return;
  }
  if (auto* failed = std::get_if<libp2p::RequestResponseEvent::OutboundFailed>(&event.message)) {
    const bool pending = state.presence.requests_in_flight.erase(failed->request_id);
    const bool bootstrap = state.helpers.is_bootstrap(peer);
    // Set before the HTTPS attempt is awaited, so the cool-down already holds while that attempt
    // is being prepared. It stays whatever the attempt returns.
    if (pending || bootstrap)
      set_deadline(state.presence.tables.presence_publish_cooldowns, peer,
                   ctx.clock.monotonic_now() + kPresencePublishCooldown);
    if (bootstrap) {
      // The helper node may still take it over its HTTPS endpoint.
      auto retrying = announce_over_https_after_failure(ctx, peer);
      (void)co_await std::move(retrying);
    }
    log_debug(kLog, "outbound presence announcement failed",
              {{"peer_id", peer.to_string()}, {"error", failed->failure.display()}});
    co_return;
  }
  // A failed inbound exchange is only logged; no cool-down or in-flight entry changes.
  if (auto* failed = std::get_if<libp2p::RequestResponseEvent::InboundFailed>(&event.message)) {
    log_debug(kLog, "inbound presence announcement failed",
              {{"peer_id", peer.to_string()}, {"error", failed->failure.display()}});
  }
  co_return;
}

}  // namespace halvo::p2p
