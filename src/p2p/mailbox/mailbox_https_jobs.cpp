#include "p2p/mailbox/mailbox_https_jobs.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <functional>
#include <utility>

#include "core/log.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/mailbox/mailbox_health.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};
const core::Logger kConnectionManager{"connection_manager"};

constexpr std::uint64_t kNodeTokenBit = std::uint64_t{1} << 63;
constexpr std::uint8_t kRouteHttps = static_cast<std::uint8_t>(MailboxJobPath::Https);
constexpr std::uint8_t kRouteCryptoHttp = static_cast<std::uint8_t>(MailboxJobPath::CryptoHttp);

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

MailboxHttpsWorkers& workers(NodeContext& ctx) {
  if (!ctx.mailbox_https_workers)
    ctx.mailbox_https_workers =
        ctx.mailbox_https_kit ? MailboxHttpsWorkers::over(ctx.mailbox_https_kit, ctx.helper_https)
                              : MailboxHttpsWorkers::start(ctx.helper_https);
  return *ctx.mailbox_https_workers;
}

bool is_message_get(const records::WebRtcMailboxRequest& request) {
  const auto* get = std::get_if<records::MailboxGet>(&request.value);
  return get != nullptr && get->item_class == records::MailboxItemClass::Message;
}

void renew_lease(NodeContext& ctx, const MailboxHttpsJobDone& done) {
  const auto now = ctx.clock.monotonic_now();
  ctx.state.mailbox.https_lease = MailboxLease{done.helper, now + kHttpsMailboxLeaseTtl};
  core::log_debug(kConnectionManager, "HTTPS mailbox route lease renewed",
                  {{"bootstrap_peer", done.helper.to_string()},
                   {"request_generation", *done.generation},
                   {"lease_ttl_ms", static_cast<std::int64_t>(kHttpsMailboxLeaseTtl.count())},
                   {"reason", done.route == kRouteCryptoHttp ? "crypto_http_put_ack"
                                                             : "mailbox_https_put_ack"}});
}

void note_failure(NodeContext& ctx, const MailboxHttpsJobDone& done, std::string_view cls) {
  auto& mailbox = ctx.state.mailbox;
  const auto now = ctx.clock.monotonic_now();
  if (done.data_plane && note_data_plane_failure(mailbox, done.helper, now))
    invalidate_https_mailbox_route_lease(mailbox, done.helper, cls);
  const auto* newest = mailbox.newest_https_success.find(done.helper);
  if (newest != nullptr && *newest > *done.generation) {
    core::log_debug(kLog, "stale HTTPS mailbox failure ignored after newer success",
                    {{"peer_id", done.helper.to_string()}, {"failure_class", std::string(cls)}});
    return;
  }
  if (note_mailbox_target_failure(mailbox, done.helper, done.failure_token, now))
    invalidate_https_mailbox_route_lease(mailbox, done.helper, cls);
}

}  // namespace

std::uint64_t draw_mailbox_failure_token(NodeState& state) {
  return kNodeTokenBit | ++state.mailbox.last_failure_token;
}

std::string_view mailbox_route_name(std::uint8_t route) {
  switch (route) {
    case 0:
      return "live_p2p";
    case 1:
      return "realtime_bridge";
    case 2:
      return "https_mailbox";
    case 3:
      return "crypto_http";
    case 4:
      return "webrtc_data";
    default:
      return "local_queue";
  }
}

std::string_view mailbox_failure_class(const core::AppError& error, std::uint8_t route) {
  if (error.kind() == core::AppErrorKind::PeerNotReachable)
    return "no_wss_endpoint";
  if (route == kRouteCryptoHttp)
    return "crypto_http_failed";
  if (error.kind() != core::AppErrorKind::Internal)
    return "unexpected_error";
  const std::string_view text = error.detail();
  if (contains(text, "timeout=true") || contains(text, "timed out"))
    return "request_timeout";
  if (contains(text, "connect=true"))
    return "request_connect_error";
  if (contains(text, "dns error") || contains(text, "resolve host"))
    return "request_dns_error";
  if (contains(text, "certificate") || contains(text, "tls") || contains(text, "SSL"))
    return "request_tls_error";
  if (contains(text, "status=") && !contains(text, "status=0]"))
    return "http_status_error";
  if (contains(text, "error decoding response body"))
    return "body_decode_error";
  if (contains(text, "HTTPS request failed") || contains(text, "HTTPS answer"))
    return "request_transport_error";
  return "internal_request_error";
}

std::optional<MailboxDepositReply> reply_https_put_accepted(
    const MailboxHttpsOutcome& outcome, std::optional<MailboxDepositReply> reply,
    std::int64_t ttl_seconds, MailboxMode mode) {
  if (!reply || !outcome.result)
    return reply;
  const auto* ack = std::get_if<records::MailboxPutAck>(&outcome.result->value);
  if (ack == nullptr || !ack->accepted)
    return reply;
  std::size_t path = kTransitDeliveryPathIndex;
  if (mode != MailboxMode::OfflineStoreAndForward) {
    if (outcome.path == MailboxJobPath::Https)
      path = kHttpsDeliveryPathIndex;
    else if (outcome.path == MailboxJobPath::CryptoHttp)
      path = kCryptoHttpDeliveryPathIndex;
  }
  (void)reply->send(MailboxDepositAck{ttl_seconds, path});
  return std::nullopt;
}

void enqueue_https_mailbox_request(NodeContext& ctx, HttpsMailboxRoute route,
                                   records::WebRtcMailboxRequest request,
                                   std::uint64_t failure_token,
                                   std::optional<MailboxDepositReply> reply,
                                   std::int64_t ttl_seconds, MailboxMode mode,
                                   std::optional<core::Uuid> signal_session) {
  if (route.endpoints.empty())
    return;  // the reply goes unanswered
  const bool message_drain = is_message_get(request);
  const bool data_plane = reply.has_value() || message_drain;
  // Made as the job's own function type at once: GCC 12 takes the moved-from lambda's reply
  // for uninitialized (-Wmaybe-uninitialized) when the lambda is a named local moved in later.
  std::move_only_function<void(MailboxHttpsOutcome)> done =
      [commands = ctx.commands, reply = std::move(reply), ttl_seconds, mode, helper = route.helper,
       failure_token, data_plane, message_drain,
       signal_session](MailboxHttpsOutcome outcome) mutable {
        // An unused reply is dropped here: the depositor sees its slot closed.
        (void)reply_https_put_accepted(outcome, std::move(reply), ttl_seconds, mode);
        (void)commands.send(MailboxHttpsJobDone{
            outcome.sequence, std::move(outcome.result), std::move(helper), failure_token,
            data_plane, static_cast<std::uint8_t>(outcome.path), message_drain, signal_session});
      };
  if (message_drain)
    ctx.state.mailbox.https_message_drain_in_flight = true;
  workers(ctx).submit(MailboxHttpsJob{std::move(route.endpoints), std::move(route.helper),
                                      ctx.identity.clone(), std::move(request), std::move(done)});
}

Task<MailboxHttpsHandoff> apply_mailbox_https_job_done(NodeContext& ctx, MailboxHttpsJobDone done) {
  MailboxHttpsHandoff handoff;
  if (done.message_drain)
    ctx.state.mailbox.https_message_drain_in_flight = false;
  const std::string route(mailbox_route_name(done.route));
  auto& mailbox = ctx.state.mailbox;
  if (!done.outcome) {
    const auto& error = done.outcome.error();
    const std::string cls(mailbox_failure_class(error, done.route));
    if (!done.generation) {
      core::log_debug(kLog, "local mailbox helper queue rejected request",
                      {{"peer_id", done.helper.to_string()},
                       {"route", route},
                       {"failure_class", cls},
                       {"err", error.message()}});
      co_return handoff;
    }
    note_failure(ctx, done, cls);
    if (error.kind() == core::AppErrorKind::PeerNotReachable) {
      core::log_debug(
          kLog, "mailbox helper skipped: no WSS endpoint",
          {{"peer_id", done.helper.to_string()}, {"route", route}, {"failure_class", cls}});
    } else {
      core::log_debug(kLog, "mailbox helper request failed",
                      {{"peer_id", done.helper.to_string()},
                       {"route", route},
                       {"failure_class", cls},
                       {"err", error.message()}});
    }
    co_return handoff;
  }
  note_mailbox_target_success(mailbox, done.helper);
  if (done.data_plane)
    note_data_plane_success(mailbox, done.helper);
  if (done.generation) {
    auto& newest = mailbox.newest_https_success.get_or_insert(done.helper);
    newest = std::max(newest, *done.generation);
  }
  if (auto* ack = std::get_if<records::MailboxPutAck>(&done.outcome->value)) {
    // Only an accepted put proves the host takes deposits; a refusing host must not keep
    // drawing them through the lease.
    if (done.generation && ack->accepted)
      renew_lease(ctx, done);
    if (done.signal_session) {
      handoff.settled_signal_session = *done.signal_session;
      handoff.signal_accepted = ack->accepted;
    }
    core::log_debug(kLog, "webrtc mailbox HTTPS put acknowledged",
                    {{"peer_id", done.helper.to_string()},
                     {"route", route},
                     {"accepted", ack->accepted},
                     {"reason", ack->reason.value_or("")}});
    co_return handoff;
  }
  auto& signals = std::get<records::MailboxSignals>(done.outcome->value);
  core::log_debug(kLog, "webrtc mailbox HTTPS signals drained",
                  {{"peer_id", done.helper.to_string()},
                   {"route", route},
                   {"item_count", static_cast<std::int64_t>(signals.items.size())}});
  handoff.drained = MailboxHttpsHandoff::Drained{std::move(done.helper), std::move(signals.items),
                                                 done.message_drain};
  co_return handoff;
}

}  // namespace halvo::p2p
