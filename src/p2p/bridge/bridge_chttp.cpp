/*
 * Sends bridge requests over C-HTTP and applies what comes back. Each sender marks its request in
 * flight in ctx.state.bridge, builds the body and lets start_job run the blocking exchange on the
 * pool. The job holds its own copies of what it needs and returns its outcome as a BridgeChttpDone
 * command, so the tables are touched on the node strand alone. apply_bridge_chttp_outcome then
 * picks the handler by the kind of job, and that handler takes the in-flight mark away before
 * anything that could start the next request. A withdrawal skips this way back and ends inside its
 * pool job.
 */
#include "p2p/bridge/bridge_chttp.h"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "core/time.h"
#include "p2p/bridge/bridge_recovery.h"
#include "p2p/bridge/bridge_requests.h"
#include "p2p/bridge/bridge_standby.h"
#include "p2p/delivery/ladder_steps.h"
#include "p2p/link/crypto_http.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// The exchange at the endpoint the addresses name, on real time: it waits on real sockets. The
// chunk sizes probed are shared by every node of the process.
BridgeChttpCarrier network_carrier() {
  // Static storage lets the carrier below use the cache without capturing it, and keeps the
  // pointer valid for jobs that run after this call has returned.
  static ChttpChunkSizeCache chunk_sizes;
  return [](const std::vector<Multiaddr>& addrs, const PeerId& bridge, core::ByteView body,
            std::chrono::milliseconds limit) {
    return c_http_exchange(addrs, bridge, body, limit,
                           ChttpContext{&chunk_sizes, &core::SystemClock::instance()});
  };
}

// A carrier set in the context goes before the network one. It is returned by value, so a job owns
// its carrier and needs no context on the pool thread.
BridgeChttpCarrier carrier_of(const NodeContext& ctx) {
  return ctx.bridge_chttp ? ctx.bridge_chttp : network_carrier();
}

// One exchange, its answer read as a bridge answer. Blocking.
core::Result<records::RealtimeBridgeResponse> exchange(const BridgeChttpCarrier& carrier,
                                                       const std::vector<Multiaddr>& addrs,
                                                       const PeerId& bridge,
                                                       const std::string& body,
                                                       std::chrono::milliseconds limit) {
  // The result has to hold something before the try block; a returned answer and a caught
  // exception both replace it.
  core::Result<core::Bytes> answer =
      std::unexpected(core::AppError::internal("C-HTTP bridge request failed"));
  // A throwing carrier becomes an ordinary error here. If the exception left the job, no
  // BridgeChttpDone would be sent and the in-flight mark of the frame, registration or drain would
  // stay set.
  try {
    answer = carrier(addrs, bridge, core::as_bytes(body), limit);
  } catch (const std::exception& e) {
    answer = std::unexpected(core::AppError::internal(e.what()));
  }
  if (!answer) {
    return std::unexpected(answer.error());
  }
  // Answers on this road are JSON, while those over the protocol are CBOR. One that does not parse
  // becomes an error, so the handlers treat it like a failed exchange, not like a rejection.
  auto decoded = records::RealtimeBridgeResponse::from_json(core::as_text(*answer));
  if (!decoded) {
    return std::unexpected(core::AppError::internal("invalid realtime bridge answer: " +
                                                    std::string(decoded.error().text())));
  }
  return std::move(*decoded);
}

// Runs the exchange for `outcome` on the blocking pool and posts it back to the node.
void start_job(NodeContext& ctx, std::vector<Multiaddr> addrs, std::string body,
               BridgeChttpOutcome outcome) {
  // The outcome is shared by pointer so that the job can fill in the result and pass the same
  // object on, request included. The job gives its pointer away with the command and does not
  // touch the outcome afterwards.
  auto job = std::make_shared<BridgeChttpOutcome>(std::move(outcome));
  boost::asio::post(ctx.blocking_pool,
                    [carrier = carrier_of(ctx), commands = ctx.commands, addrs = std::move(addrs),
                     body = std::move(body), job = std::move(job)]() mutable {
                      job->result = exchange(carrier, addrs, job->bridge, body, kBridgeChttpLimit);
                      // A stopped node drops it.
                      (void)commands.send(BridgeChttpDone{std::move(job)});
                    });
}

// Keeps no zero counts: 2 becomes 1, and 1 removes the entry. A bridge without an entry is left
// alone, so a late outcome neither creates one nor counts below zero.
void lower_chttp_count(BridgeTables& tables, const PeerId& bridge) {
  const auto found = tables.chttp_in_flight.find(bridge);
  if (found == tables.chttp_in_flight.end()) {
    return;
  }
  if (found->second <= 1) {
    tables.chttp_in_flight.erase(found);
  } else {
    --found->second;
  }
}

// The count goes down first, so that every later step, the queue flush at the end included, sees
// this exchange as finished. The flush runs after a success and after a failure alike.
void frame_done(NodeContext& ctx, const PeerId& bridge, BridgeRequest request,
                const core::Result<records::RealtimeBridgeResponse>& result) {
  lower_chttp_count(ctx.state.bridge, bridge);
  if (result) {
    settle_bridge_request(ctx, std::move(request), *result);
  } else {
    core::log_debug(kLog, "realtime bridge frame failed",
                    {{"bridge_node", short_peer_id(bridge)},
                     {"target_peer_id", short_peer_id(request.target)},
                     {"error", result.error().message()},
                     {"route", kBridgeChttpRoute}});
    warm_standby_bridge(ctx, bridge);
    // The request travelled with the job, so it can be moved on here. If it comes back, no other
    // bridge took it and it must be resolved at once, or it would be left without an end.
    auto last = submit_bridge_frame_if_registered(ctx, std::move(request));
    if (last) {
      resolve_bridge_request(std::move(*last), records::BridgeDeliveryError::FederationUnavailable);
    }
  }
  flush_bridge_queue(ctx, bridge);
}

// The table is keyed by request id, hence the walk over its entries. The registration id has to
// match too: another registration pending at the same bridge does not count.
bool protocol_registration_in_flight(const BridgeTables& tables, const PeerId& bridge,
                                     const std::string& registration_id) {
  for (const auto& [id, pending] : tables.pending_registrations) {
    if (pending.bridge == bridge && pending.registration_id == registration_id) {
      return true;
    }
  }
  return false;
}

void registration_done(NodeContext& ctx, const PeerId& bridge,
                       const BridgeChttpOutcome::Registration& sent,
                       const core::Result<records::RealtimeBridgeResponse>& result) {
  auto& tables = ctx.state.bridge;
  const auto pending = tables.chttp_registrations.find(bridge);
  if (pending == tables.chttp_registrations.end() ||
      pending->second.registration_id != sent.registration_id ||
      pending->second.expires_at != sent.expires_at) {
    return;  // a newer registration, an answer over the protocol or a withdrawal came first
  }
  // Erased before the result is read: register_realtime_bridge turns away a bridge that has an
  // entry here, so one left behind would block the retry scheduled below.
  tables.chttp_registrations.erase(pending);
  if (!result) {
    core::log_debug(kLog, "realtime bridge registration failed",
                    {{"bridge_node", short_peer_id(bridge)},
                     {"error", result.error().message()},
                     {"route", kBridgeChttpRoute}});
    // The protocol road has not answered yet. No cool-down starts here, and
    // complete_bridge_own_request settles the registration when that answer or failure arrives.
    if (protocol_registration_in_flight(tables, bridge, sent.registration_id)) {
      return;
    }
    schedule_bridge_registration_retry(ctx, bridge, "crypto_http registration failed");
    warm_standby_bridge(ctx, bridge);
    return;
  }
  const auto* registered = std::get_if<records::BridgeRegistered>(&result->value);
  // Another kind of answer, or an expiry that does not parse, leaves this empty, and an empty
  // optional equals no time. The one comparison below therefore also rejects a changed expiry:
  // asked for 10:30 and granted 10:20 is not accepted.
  const auto granted =
      registered != nullptr ? core::parse_rfc3339(registered->expires_at) : std::nullopt;
  if (granted != sent.expires_at) {
    core::log_debug(kLog, "realtime bridge registration rejected",
                    {{"bridge_node", short_peer_id(bridge)},
                     {"response", records::bridge_response_debug_text(*result)},
                     {"route", kBridgeChttpRoute}});
    schedule_bridge_registration_retry(ctx, bridge, "crypto_http registration rejected");
    warm_standby_bridge(ctx, bridge);
    return;
  }
  // With these entries gone, a later protocol answer to the same registration finds nothing in
  // complete_bridge_own_request and cannot switch the registration off again.
  std::erase_if(tables.pending_registrations, [&](const auto& entry) {
    return entry.second.bridge == bridge && entry.second.registration_id == sent.registration_id;
  });
  // Replaces an older registration that stayed usable during the renewal, or the inactive entry
  // made when this one was sent.
  tables.registrations.insert_or_assign(
      bridge, BridgeRegistration{sent.registration_id, sent.expires_at, true});
  // Success ends the cool-down and the failure count, so the next failure starts again at the
  // shortest delay.
  ctx.state.bridge.registration_retry_at.erase(bridge);
  ctx.state.bridge.registration_retries.erase(bridge);
  core::log_debug(kLog, "realtime bridge registration active",
                  {{"bridge_node", short_peer_id(bridge)},
                   {"expires_at", core::format_rfc3339(sent.expires_at)},
                   {"route", kBridgeChttpRoute}});
  start_bridge_drain(ctx, bridge);
}

BridgeOwnRequestEnd drain_done(NodeContext& ctx, const PeerId& bridge,
                               core::Result<records::RealtimeBridgeResponse> result) {
  BridgeOwnRequestEnd out;
  out.handled = true;
  auto& tables = ctx.state.bridge;
  // The mark has to go before follow_up_bridge_drain runs, since send_bridge_drain sends nothing
  // while a drain is marked as running. It goes on failure as well, or the bridge would not be
  // drained again.
  tables.drains_in_flight.erase(bridge);
  if (!result) {
    core::log_debug(kLog, "realtime bridge drain failed",
                    {{"bridge_node", short_peer_id(bridge)},
                     {"error", result.error().message()},
                     {"route", kBridgeChttpRoute}});
    return out;
  }
  auto* drained = std::get_if<records::BridgeDrained>(&result->value);
  if (drained == nullptr) {
    core::log_debug(kLog, "realtime bridge drain rejected",
                    {{"bridge_node", short_peer_id(bridge)},
                     {"response", records::bridge_response_debug_text(*result)},
                     {"route", kBridgeChttpRoute}});
    return out;
  }
  // An empty batch ends the chain of follow-ups. The request counts as handled, but no bridge is
  // named as drained because there is nothing to serve.
  if (drained->frames.empty()) {
    tables.drain_follow_ups.erase(bridge);
    return out;
  }
  core::log_info(kLog, "realtime bridge frames pulled",
                 {{"bridge_node", short_peer_id(bridge)},
                  {"frame_count", drained->frames.size()},
                  {"route", kBridgeChttpRoute}});
  // The batch size is read here, before the frames are moved into the result below.
  follow_up_bridge_drain(ctx, bridge, drained->frames.size());
  out.drained_from = bridge;
  out.frames = std::move(drained->frames);
  return out;
}

}  // namespace

std::optional<std::vector<Multiaddr>> bridge_chttp_addrs(const NodeContext& ctx,
                                                         const PeerId& bridge) {
  const auto* known = ctx.state.peer_dial_addrs.find(bridge);
  if (known == nullptr) {
    return std::nullopt;
  }
  std::vector<Multiaddr> addrs;
  known->for_each([&](const Multiaddr& addr) { addrs.push_back(addr); });
  // The endpoints found are only tested for. The unfiltered address list is returned, and the
  // exchange takes its endpoint from it.
  if (!chttp_endpoints_from_multiaddrs(addrs)) {
    return std::nullopt;
  }
  return addrs;
}

bool has_bridge_chttp_road(const NodeContext& ctx, const PeerId& bridge) {
  return bridge_chttp_addrs(ctx, bridge).has_value();
}

// Without a road the request goes back unchanged: no count raised, no submission time set.
// Otherwise the job owns it until frame_done, and the caller gets nothing back.
std::optional<BridgeRequest> submit_bridge_frame(NodeContext& ctx, BridgeRequest request) {
  auto addrs = bridge_chttp_addrs(ctx, request.bridge);
  if (!addrs) {
    return request;
  }
  // Copied because the request, which holds the original, is moved into the job further down.
  const PeerId bridge = request.bridge;
  // A bridge without an entry starts from zero. Each increment is paired with one
  // lower_chttp_count in frame_done.
  ++ctx.state.bridge.chttp_in_flight[bridge];
  request.submitted_at = ctx.clock.monotonic_now();
  std::string body = records::realtime_bridge_chttp_body(
      records::RealtimeBridgeRequest{records::BridgeSubmit{request.envelope}});
  core::log_debug(kLog, "realtime bridge frame submitted",
                  {{"bridge_node", short_peer_id(bridge)},
                   {"target_peer_id", short_peer_id(request.target)},
                   {"frame_kind", records::bridge_payload_kind_text(request.envelope.payload_kind)},
                   {"frame_size", request.envelope.payload.size()},
                   {"route", kBridgeChttpRoute}});
  start_job(ctx, std::move(*addrs), std::move(body),
            BridgeChttpOutcome{bridge, BridgeChttpOutcome::Frame{std::move(request)}});
  return std::nullopt;
}

void register_bridge_over_chttp(NodeContext& ctx, const PeerId& bridge,
                                const records::BridgeRegister& registration,
                                std::chrono::system_clock::time_point expires_at) {
  auto addrs = bridge_chttp_addrs(ctx, bridge);
  if (!addrs) {
    return;
  }
  // Lifts the cool-down for this attempt. schedule_bridge_registration_retry does nothing during a
  // cool-down, so an old one would swallow the retry if this attempt failed.
  ctx.state.bridge.registration_retry_at.erase(bridge);
  // Replaces an earlier entry for the bridge. The outcome carries the same id and expiry, and
  // registration_done compares both, so the replaced registration's late outcome is ignored.
  ctx.state.bridge.chttp_registrations.insert_or_assign(
      bridge, PendingBridgeRegistration{registration.registration_id, bridge, expires_at});
  std::string body =
      records::realtime_bridge_chttp_body(records::RealtimeBridgeRequest{registration});
  start_job(ctx, std::move(*addrs), std::move(body),
            BridgeChttpOutcome{bridge, BridgeChttpOutcome::Registration{
                                           registration.registration_id, expires_at}});
  core::log_debug(kLog, "realtime bridge registration sent",
                  {{"bridge_node", short_peer_id(bridge)}, {"route", kBridgeChttpRoute}});
}

bool drain_bridge_over_chttp(NodeContext& ctx, const PeerId& bridge) {
  auto addrs = bridge_chttp_addrs(ctx, bridge);
  if (!addrs) {
    return false;
  }
  // Shared with the protocol road, so one drain at a time runs for a bridge whichever road it
  // took. drain_done clears the mark.
  ctx.state.bridge.drains_in_flight.insert(bridge);
  std::string body = records::realtime_bridge_chttp_body(
      records::RealtimeBridgeRequest{records::build_bridge_drain(
          ctx.identity.ed25519(), bridge.to_string(), ctx.clock.wall_now())});
  start_job(ctx, std::move(*addrs), std::move(body),
            BridgeChttpOutcome{bridge, BridgeChttpOutcome::Drain{}});
  return true;
}

// True means only that the job was posted, not that the bridge accepted the withdrawal.
bool withdraw_bridge_over_chttp(NodeContext& ctx, const PeerId& bridge,
                                const records::BridgeWithdraw& withdrawal) {
  auto addrs = bridge_chttp_addrs(ctx, bridge);
  if (!addrs) {
    return false;
  }
  std::string body =
      records::realtime_bridge_chttp_body(records::RealtimeBridgeRequest{withdrawal});
  // Posts no command back and captures no node state, so the caller may forget its registrations
  // right after this call.
  boost::asio::post(ctx.blocking_pool, [carrier = carrier_of(ctx), addrs = std::move(*addrs),
                                        bridge, body = std::move(body)] {
    const auto result = exchange(carrier, addrs, bridge, body, kBridgeChttpWithdrawalLimit);
    if (result && std::holds_alternative<records::BridgeWithdrawn>(result->value)) {
      core::log_debug(kLog, "realtime bridge registration withdrawn",
                      {{"bridge_node", short_peer_id(bridge)}, {"route", kBridgeChttpRoute}});
      return;
    }
    // Also reached when the bridge answered with something other than BridgeWithdrawn; the logged
    // error is then that answer's text.
    core::log_debug(kLog, "realtime bridge withdrawal failed; node-side TTL cleans up",
                    {{"bridge_node", short_peer_id(bridge)},
                     {"route", kBridgeChttpRoute},
                     {"error", result ? records::bridge_response_debug_text(*result)
                                      : result.error().message()}});
  });
  return true;
}

BridgeOwnRequestEnd apply_bridge_chttp_outcome(NodeContext& ctx, BridgeChttpOutcome outcome) {
  // A mutable pointer, because the request is moved out of the outcome into frame_done.
  if (auto* frame = std::get_if<BridgeChttpOutcome::Frame>(&outcome.job)) {
    frame_done(ctx, outcome.bridge, std::move(frame->request), outcome.result);
    return BridgeOwnRequestEnd{true, std::nullopt, {}};
  }
  if (const auto* registration = std::get_if<BridgeChttpOutcome::Registration>(&outcome.job)) {
    registration_done(ctx, outcome.bridge, *registration, outcome.result);
    return BridgeOwnRequestEnd{true, std::nullopt, {}};
  }
  // Drain is the one alternative left, so it is not tested for. A new kind of job would end up
  // here unless it gets its own branch above.
  return drain_done(ctx, outcome.bridge, std::move(outcome.result));
}

}  // namespace halvo::p2p
