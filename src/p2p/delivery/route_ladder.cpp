#include "p2p/delivery/route_ladder.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <variant>

#include "core/log.h"
#include "core/log_if_failed.h"
#include "p2p/delivery/attachment_stream_tasks.h"
#include "p2p/delivery/outcome_handling.h"
#include "records/envelope_constants.h"
#include "storage/db.h"
#include "storage/delivery_outcomes.h"
#include "storage/outbox_selection.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::outbox_worker"};
const core::Logger kConnectionManager{"connection_manager"};

constexpr std::string_view kNoMailboxHost = "no_store_and_forward_bootstrap";
constexpr std::string_view kDepositNotAccepted = "mailbox_deposit_not_accepted";

void log_not_delivered(std::string_view message, const OutboxJob& job,
                       const DirectSendOutcome& outcome) {
  core::log_info(kLog, message,
                 {{"message_id", job.message_id},
                  {"status", outcome.status},
                  {"reason", outcome.reason.value_or("")},
                  {"route_absent", outcome.route_absent}});
}

void log_deposit(std::string_view message, const OutboxJob& job, MailboxMode mode) {
  core::log_debug(kLog, message,
                  {{"message_id", job.message_id},
                   {"target_peer_id", job.recipient_peer.to_string()},
                   {"mailbox_mode", mailbox_mode_name(mode)}});
}

bool delivered(const DirectSendOutcome& outcome) {
  return classify_delivery_ack(outcome) == AckClass::Delivered;
}

// An answer that ends the attempt over the route that carried it: the message was taken, or the
// peer, which is plainly there, asked for time (another route to it would only be refused too).
bool settles_attempt(const DirectSendOutcome& outcome) {
  return delivered(outcome) || is_not_now_refusal(FinalOutcome{outcome});
}

// The final outcome lets the WebRTC fallback and the mailbox run.
bool is_error_or(const FinalOutcome& outcome, std::initializer_list<AckClass> classes) {
  const auto* answer = std::get_if<DirectSendOutcome>(&outcome);
  if (!answer)
    return true;
  const AckClass ack = classify_delivery_ack(*answer);
  for (const AckClass c : classes) {
    if (c == ack)
      return true;
  }
  return false;
}

bool offline_delivery_enabled(const LadderContext& ctx) {
  auto db = storage::borrow_db(ctx.stores.get(), ctx.profile_dir);
  if (!db)
    return true;
  auto enabled = (*db)->get_offline_delivery_enabled();
  return !enabled || *enabled;  // on unless a stored value says off
}

bool attachment_chunks_pending(const LadderContext& ctx, const std::string& message_id) {
  auto db = storage::borrow_db(ctx.stores.get(), ctx.profile_dir);
  if (!db)
    return false;
  auto pending = storage::delivered_message_needs_chunks(**db, message_id);
  return pending && *pending;
}

struct MailboxFacts {
  bool wanted = false;
  bool lan_route_active = false;
  bool https_transit = false;
  bool offline_enabled = true;
};

std::optional<MailboxMode> mailbox_mode_for(const MailboxFacts& facts) {
  if (!facts.wanted || facts.lan_route_active)
    return std::nullopt;
  if (facts.https_transit)
    return MailboxMode::HttpsTransit;
  if (facts.offline_enabled)
    return MailboxMode::OfflineStoreAndForward;
  return std::nullopt;
}

// The message over a connection to the peer that is already open, without dialling; the answer
// only when it delivered.
Task<std::optional<DirectSendOutcome>> send_if_connected(const LadderContext& ctx,
                                                         const OutboxJob& job,
                                                         const records::DirectRequest& request) {
  using Answer = core::Result<DirectSendOutcome>;
  auto post = [&](core::ReplySender<Answer> reply) {
    return ctx.links.post(
        SendDirectMessageIfConnected{std::move(reply), request, job.recipient_peer});
  };
  auto asking = ask<Answer>(post, kIfConnectedWait, ctx.wait);
  Asked<Answer> connected = co_await std::move(asking);
  if (connected.answer && *connected.answer && settles_attempt(**connected.answer))
    co_return **connected.answer;
  co_return std::nullopt;
}

// The first two live rungs: an open WebRTC session, then an existing connection; `early` is
// set when one of them delivered. With the node's combined ask both go in one command: the
// connection's reply comes (or is dropped) at once when no open session took the message, so
// the rungs cost one trip to the node and back instead of two.
Task<void> open_route_rungs(const LadderContext& ctx, const OutboxJob& job,
                            const records::DirectRequest& request, std::chrono::seconds budget,
                            std::optional<DirectSendOutcome>& early) {
  using Answer = core::Result<DirectSendOutcome>;
  std::optional<WebRtcDirectOutcome> open;  // the open-session rung's answer, when it had one
  bool connected_asked = false;
  if (ctx.links.send_over_open_route) {
    if (kLog.enabled(core::LogLevel::Info)) {
      core::log_info(kLog, "outbox trying webrtc direct route",
                     {{"message_id", job.message_id},
                      {"target_peer_id", short_peer_id(job.recipient_peer)},
                      {"existing_only", true}});
    }
    auto [over_webrtc, webrtc_slot] = core::make_reply_slot<WebRtcDirectOutcome>();
    auto [connected, connected_slot] = core::make_reply_slot<Answer>();
    if (!ctx.links.send_over_open_route(OpenRouteAsk{request, job.recipient_peer},
                                        std::move(over_webrtc), std::move(connected))) {
      open = WebRtcDirectOutcome{WebRtcDirectOutcome::Failed{std::string(kCommandChannelClosed)}};
    } else {
      auto waiting = await_answer<Answer>(std::move(connected_slot), kIfConnectedWait, ctx.wait);
      std::optional<Answer> answer = co_await std::move(waiting);
      auto taken = webrtc_slot.try_take();
      if (taken) {
        open = std::move(*taken);
      } else if (taken.error() == core::ReplyError::TimedOut) {
        // An open session has the message and has not answered yet.
        auto sending = await_answer<WebRtcDirectOutcome>(std::move(webrtc_slot), budget, ctx.wait);
        std::optional<WebRtcDirectOutcome> sent = co_await std::move(sending);
        open =
            sent
                ? std::move(*sent)
                : WebRtcDirectOutcome{WebRtcDirectOutcome::Deferred{
                      WebRtcDeferReason::AttemptWindowElapsed, 0, std::string(kNoAnswerRetryWake)}};
      } else {
        // No open session took it: the connection rung ran, answered or not within its limit.
        connected_asked = true;
        if (answer && *answer && settles_attempt(**answer))
          early = **answer;
      }
    }
  } else {
    auto opening = try_webrtc_direct(ctx, job, request, budget, true);
    open = co_await std::move(opening);
  }

  const auto* value = open ? &open->value : nullptr;
  if (value == nullptr) {
    // The connection rung answered: no open session had the message.
  } else if (auto* deferred = std::get_if<WebRtcDirectOutcome::Deferred>(value)) {
    core::log_debug(
        kConnectionManager,
        "open webrtc direct route deferred; primary route ladder remains eligible",
        {{"message_id", job.message_id}, {"reason", webrtc_defer_reason_name(deferred->reason)}});
  } else if (auto* failed = std::get_if<WebRtcDirectOutcome::Failed>(value)) {
    core::log_info(kLog, "open webrtc direct route failed; primary route ladder remains eligible",
                   {{"message_id", job.message_id}, {"error", failed->error}});
  } else if (auto* sent = std::get_if<WebRtcDirectOutcome::Sent>(value)) {
    if (delivered(sent->outcome)) {
      early = sent->outcome;
    } else {
      log_not_delivered(
          "open webrtc direct route did not deliver; primary route ladder remains eligible", job,
          sent->outcome);
    }
  }

  if (!early && !connected_asked) {
    auto sending = send_if_connected(ctx, job, request);
    early = co_await std::move(sending);
  }
}

// The live rungs before the direct request: an open WebRTC session, then an existing
// connection, then the realtime bridge. True when the attempt ended (the bridge queued it).
Task<bool> early_rungs(const LadderContext& ctx, const OutboxJob& job,
                       const records::DirectRequest& request, std::chrono::seconds budget,
                       std::optional<DirectSendOutcome>& early) {
  auto opening = open_route_rungs(ctx, job, request, budget, early);
  co_await std::move(opening);

  if (!early) {
    const std::string target = short_peer_id(job.recipient_peer);
    core::log_info(kLog, "outbox trying federated realtime bridge",
                   {{"message_id", job.message_id}, {"target_peer_id", target}});
    auto post = [&](core::ReplySender<BridgeSendOutcome> reply) {
      return ctx.links.send_via_realtime_bridge(BridgeSendAsk{request, job.recipient_peer},
                                                std::move(reply));
    };
    auto asking = ask<BridgeSendOutcome>(post, kRealtimeBridgeWait, ctx.wait);
    Asked<BridgeSendOutcome> bridged = co_await std::move(asking);
    BridgeSendOutcome outcome{BridgeSendOutcome::Unavailable{
        bridged.posted ? BridgeDeliveryError::Timeout
                       : BridgeDeliveryError::FederationUnavailable}};
    if (bridged.answer)
      outcome = std::move(*bridged.answer);
    if (std::holds_alternative<BridgeSendOutcome::Queued>(outcome.value)) {
      core::log_info(kLog, "realtime bridge frame queued for recipient pull; awaiting receipt",
                     {{"message_id", job.message_id}, {"target_peer_id", target}});
      if (auto db = storage::borrow_db(ctx.stores.get(), ctx.profile_dir)) {
        const auto next = ctx.clock->wall_now() + kBridgeReceiptWait;
        core::log_if_failed(
            kLog, "park_outbox_row_for_receipt",
            storage::park_outbox_row_for_receipt(**db, job.row_id, next, *ctx.clock));
      }
      co_return true;
    }
    if (auto* unavailable = std::get_if<BridgeSendOutcome::Unavailable>(&outcome.value)) {
      core::log_debug(kLog, "realtime bridge unavailable; existing route ladder retained",
                      {{"message_id", job.message_id},
                       {"target_peer_id", target},
                       {"outcome", bridge_delivery_error_name(unavailable->reason)}});
    } else {
      early = std::get<BridgeSendOutcome::Response>(outcome.value).outcome;
    }
  }
  co_return false;
}

}  // namespace

records::DirectRequest direct_request_for(const OutboxJob& job) {
  records::DirectRequest request;
  request.protocol_version = std::string(records::kEnvelopeProtocolVersion);
  request.message_envelope_version = records::kEnvelopeVersionV2;
  request.crypto_suite_version = std::string(records::kCryptoSuiteV2);
  request.message_id = job.message_id;
  request.envelope_json = job.envelope_json;
  request.sender_display_name = job.sender_display_name;
  request.sender_peer_id = job.sender_peer_id;
  request.sender_public_key = job.sender_public_key;
  request.sender_fingerprint = job.sender_fingerprint;
  request.sender_listen_addresses = job.sender_listen_addresses;
  request.created_at = job.created_at;
  request.supports_transfer_control = true;
  request.sender_device_descriptor = job.sender_device_descriptor;
  return request;
}

Task<void> deliver_outbox_row(std::shared_ptr<const LadderContext> shared, OutboxJob job,
                              DeliveryAttempt attempt) {
  const LadderContext& ctx = *shared;
  // The message's chunks are streaming: that stream writes the row when it ends.
  if (ctx.chunk_streams && ctx.chunk_streams->active(job.message_id)) {
    core::log_debug(kLog, "outbox row skipped while its attachment streams",
                    {{"message_id", job.message_id}});
    co_return;
  }
  const records::DirectRequest request = direct_request_for(job);
  const std::chrono::seconds budget =
      attempt.kind.is_peer_wake() ? kPeerWakeStepBudget : kScheduledStepBudget;

  std::optional<DirectSendOutcome> early;
  auto climbing = early_rungs(ctx, job, request, budget, early);
  const bool ended = co_await std::move(climbing);
  if (ended)
    co_return;

  FinalOutcome final_outcome{std::string("timeout")};
  if (early) {
    final_outcome = std::move(*early);
  } else {
    // The fields are made only for a line that is written: each peer id is a base58 text.
    if (kLog.enabled(core::LogLevel::Info)) {
      core::log_info(kLog, "outbox dispatching direct message",
                     {{"drain", drain_kind_debug(attempt.kind)},
                      {"message_id", job.message_id},
                      {"target_peer_id", job.recipient_peer.to_string()},
                      {"address_count", job.recipient_addresses.size()}});
    }
    using Answer = core::Result<DirectSendOutcome>;
    auto post = [&](core::ReplySender<Answer> reply) {
      return ctx.links.post(SendDirectMessage{std::move(reply), job.recipient_addresses, request,
                                              job.recipient_peer});
    };
    auto asking = ask<Answer>(post, budget, ctx.wait);
    Asked<Answer> direct = co_await std::move(asking);
    if (!direct.posted)
      co_return;  // the node has stopped: the row stays for a later drain
    if (direct.answer && *direct.answer)
      final_outcome = std::move(**direct.answer);
    else if (direct.answer)
      final_outcome = direct.answer->error().message();
  }

  using enum AckClass;
  const bool not_now = is_not_now_refusal(final_outcome);
  if (!not_now && is_error_or(final_outcome, {RouteAbsent, TransientRejection})) {
    auto fallback = try_webrtc_direct(ctx, job, request, budget, false);
    WebRtcDirectOutcome answer = co_await std::move(fallback);
    if (auto* deferred = std::get_if<WebRtcDirectOutcome::Deferred>(&answer.value)) {
      core::log_debug(kConnectionManager,
                      "connection manager deferred WebRTC fallback; mailbox remains eligible",
                      {{"message_id", job.message_id},
                       {"reason", webrtc_defer_reason_name(deferred->reason)},
                       {"retry_wait_seconds", deferred->retry_wait_seconds},
                       {"retry_wake", deferred->retry_wake}});
    } else if (auto* failed = std::get_if<WebRtcDirectOutcome::Failed>(&answer.value)) {
      core::log_info(kLog, "webrtc direct fallback failed; mailbox remains eligible",
                     {{"message_id", job.message_id}, {"error", failed->error}});
    } else if (auto* sent = std::get_if<WebRtcDirectOutcome::Sent>(&answer.value)) {
      if (delivered(sent->outcome)) {
        final_outcome = sent->outcome;
      } else {
        log_not_delivered("webrtc direct fallback did not deliver; mailbox remains eligible", job,
                          sent->outcome);
      }
    }
  }

  // The mailbox: only for a message whose live routes found no route or gave no answer.
  MailboxFacts facts;
  // The attachment check opens the store, so only an attempt that might want the mailbox asks.
  facts.wanted =
      is_error_or(final_outcome, {RouteAbsent}) && !attachment_chunks_pending(ctx, job.message_id);
  if (facts.wanted) {
    // Only an attempt that wants the mailbox reads the setting: nothing else depends on it.
    facts.offline_enabled = offline_delivery_enabled(ctx);
    auto lan_post = [&](core::ReplySender<bool> reply) {
      return ctx.links.query_live_lan_route(job.recipient_peer, std::move(reply));
    };
    auto lan_asking = ask<bool>(lan_post, kRouteQueryWait, ctx.wait);
    Asked<bool> lan = co_await std::move(lan_asking);
    facts.lan_route_active = lan.answer.value_or(false);
    if (!facts.lan_route_active) {
      auto route_post = [&](core::ReplySender<std::uint8_t> reply) {
        return ctx.links.query_webrtc_route(job.recipient_peer, std::move(reply));
      };
      auto route_asking = ask<std::uint8_t>(route_post, kRouteQueryWait, ctx.wait);
      Asked<std::uint8_t> route = co_await std::move(route_asking);
      facts.https_transit = route.answer == kWebRtcRouteStateHttpsTransit;
    }
  }
  std::optional<MailboxMode> mode = mailbox_mode_for(facts);
  std::optional<std::string> reason;
  bool deposit_made = false;  // one deposit per attempt at most
  if (mode) {
    auto querying = query_https_mailbox_route(ctx);
    const bool host = co_await std::move(querying);
    if (!host) {
      mode.reset();
      reason = std::string(kNoMailboxHost);
    } else {
      deposit_made = true;
      auto depositing = mailbox_deposit(ctx, job, request, attempt.drain_number, *mode);
      const bool accepted = co_await std::move(depositing);
      if (accepted) {
        log_deposit("connection manager paused live fallback after accepted mailbox deposit", job,
                    *mode);
        co_return;
      }
      reason = std::string(kDepositNotAccepted);
      log_deposit("mailbox deposit was not accepted; live fallback remains eligible", job, *mode);
    }
  }
  // The final decision: a deposit already tried is not tried again; otherwise a mailbox host
  // that turned up since the first question still takes the message after outcome handling.
  mode = mailbox_mode_for(facts);
  if (mode && deposit_made) {
    mode.reset();
    reason = std::string(kDepositNotAccepted);
  } else if (mode) {
    auto querying = query_https_mailbox_route(ctx);
    const bool host = co_await std::move(querying);
    if (!host) {
      mode.reset();
      reason = std::string(kNoMailboxHost);
    }
  }

  bool park = should_park_until_network_event(facts.wanted, facts.lan_route_active, mode, reason,
                                              facts.offline_enabled);
  if (park) {
    // The peer may have connected while the rungs above ran. Its connection's outbox wake then
    // came while this row was still in flight, and a parked row waits for the next strong
    // network event, up to half an hour, though a connection to its peer is open. An open
    // connection takes the message now instead.
    auto sending = send_if_connected(ctx, job, request);
    std::optional<DirectSendOutcome> late = co_await std::move(sending);
    if (late) {
      final_outcome = std::move(*late);
      park = false;
    }
  }
  // The hold is noted before the next row to the peer is released, so that row waits too.
  std::chrono::milliseconds hold = kNotNowFirstHold;
  if (ctx.pacing && not_now)
    hold = ctx.pacing->note_refusal(job.recipient_peer);
  else if (ctx.pacing && std::holds_alternative<DirectSendOutcome>(final_outcome) &&
           delivered(std::get<DirectSendOutcome>(final_outcome)))
    ctx.pacing->note_accepted(job.recipient_peer);
  attempt.live_routes_done.fire();
  OutcomeInputs outcome_inputs{ctx.profile_dir,      ctx.clock, ctx.ui_events, budget,
                               ctx.connection.get(), hold};
  const bool stream = handle_delivery_outcome(outcome_inputs, job, final_outcome, park);
  if (stream) {
    if (ctx.chunk_streams) {
      ctx.chunk_streams->start(job);
    } else {
      // No stream to hand the chunks to: the row waits on the retry ladder.
      finish_attachment_stream(
          ChunkStreamInputs{ctx.profile_dir, ctx.clock, ctx.ui_events, {}, nullptr}, job,
          StreamEnd::PausedTransport);
    }
  }
  if (!mode) {
    if (facts.wanted) {
      core::log_debug(kLog, "connection manager kept message local; mailbox fallback unavailable",
                      {{"message_id", job.message_id},
                       {"offline_delivery_enabled", facts.offline_enabled},
                       {"reason", reason.value_or("offline_delivery_disabled")}});
    }
    co_return;
  }
  auto late = mailbox_deposit(ctx, job, request, attempt.drain_number, *mode);
  const bool late_accepted = co_await std::move(late);
  (void)late_accepted;
}

}  // namespace halvo::p2p
