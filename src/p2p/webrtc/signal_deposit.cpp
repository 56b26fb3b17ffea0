/*
 * Sends one of the node's own signals to a mailbox host and settles the host's answer.
 * deposit_webrtc_signal picks the host, wraps the signal's JSON in a MailboxPut and sends it over
 * the swarm or queues it as an HTTPS job. A swarm put is tracked in signal_deposits by request id,
 * while a job carries its session along, so both kinds of answer can end in
 * settle_signal_deposit_of_session.
 */
#include "p2p/webrtc/signal_deposit.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/time.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/mailbox/https_mailbox_route.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/mailbox/mailbox_hosts.h"
#include "p2p/mailbox/mailbox_https_jobs.h"
#include "records/mailbox_request.h"
#include "records/webrtc_signal_response.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

}  // namespace

std::string signal_intent_text(SignalIntent intent) {
  switch (intent.intent) {
    case WebRtcSignalIntent::InitialOffer:
      return "InitialOffer";
    case WebRtcSignalIntent::InitialAnswer:
      return "InitialAnswer";
    case WebRtcSignalIntent::RetryOffer:
      return "RetryOffer { attempt: " + std::to_string(intent.attempt) + " }";
    case WebRtcSignalIntent::RetryAnswer:
      return "RetryAnswer { attempt: " + std::to_string(intent.attempt) + " }";
  }
  // Reached only by a value outside the enumerators; it gives every path a return value.
  return "InitialOffer";
}

bool deposit_webrtc_signal(NodeContext& ctx, const PeerId& recipient,
                           const records::WebRtcSignal& signal, SignalIntent intent,
                           std::optional<records::MailboxTransportHints> hints) {
  const core::Uuid session = records::webrtc_signal_session(signal.body);
  auto candidates = signal_mailbox_candidates(ctx.state, ctx.clock.monotonic_now());
  if (hints && hints->mailbox_peer_id) {
    auto named = PeerId::parse(*hints->mailbox_peer_id);
    // A host already listed keeps its place: with candidates A, B and the hint B, A is still tried
    // first. With the hint C, a bootstrap peer not in the list, the order becomes C, A, B.
    if (named && ctx.state.helpers.is_bootstrap(*named) &&
        std::find(candidates.begin(), candidates.end(), *named) == candidates.end()) {
      candidates.insert(candidates.begin(), std::move(*named));
    }
  }
  // Without a mailbox behaviour no request can go over the swarm, so the connection search is
  // skipped and the choice falls to HTTPS.
  auto behaviour = own_behaviour(*ctx.swarm, kMailboxMember);
  // A connected host takes the signal over the mailbox protocol whatever addresses it has.
  std::optional<PeerId> connected;
  if (behaviour) {
    for (const auto& candidate : candidates) {
      if (ctx.swarm->is_connected(candidate)) {
        connected = candidate;
        break;
      }
    }
  }
  std::optional<HttpsMailboxRoute> https;
  if (!connected) {
    // The candidates can be moved from here because nothing below reads them.
    https = select_https_mailbox_route(ctx.state, ctx.profile_dir, std::move(candidates),
                                       "webrtc_signal_deposit", /*allow_cooled=*/true,
                                       /*lease_mode=*/true);
  }
  if (!connected && !https) {
    core::log_debug(kLog, "webrtc mailbox deposit skipped: no HTTPS mailbox endpoint",
                    {{"recipient", recipient.to_string()}});
    return false;
  }
  // The return above guarantees that https holds a route whenever connected is empty.
  const PeerId host = connected ? *connected : https->helper;
  const std::string json = signal.to_json();
  // Read once, so both stamps share a base: a put created at 12:00:00 expires at 12:03:00.
  const auto created = ctx.clock.wall_now();
  records::MailboxPut put;
  put.protocol_version = std::string(records::kMailboxProtocolVersion);
  put.item_class = records::MailboxItemClass::Signal;
  put.recipient_peer_id = recipient.to_string();
  put.sender_peer_id = ctx.local_peer_id.to_string();
  put.signal_blob = core::to_bytes(json);
  put.created_at = core::format_rfc3339(created);
  put.expires_at = core::format_rfc3339(created + kSignalDepositLifetime);
  // hints is a by-value parameter, so naming the chosen host leaves the caller's copy as it was.
  // Without hints the put carries none, and the host is not named in it.
  if (hints) {
    hints->mailbox_peer_id = host.to_string();
    put.transport_hints = std::move(hints);
  }
  std::string_view route = "mailbox_protocol";
  if (connected) {
    core::Bytes bytes;
    records::WebRtcMailboxRequest{std::move(put)}.serialize_cbor(bytes);
    const auto request_id =
        ctx.swarm->request_response().send_request(*behaviour, host, std::move(bytes));
    auto& deposits = webrtc_route(ctx).signal_deposits;
    // At the limit the put has already gone out but is not tracked: its answer finds no entry in
    // settle_signal_deposit, and the signal stays cached.
    if (deposits.size() < kMaxWebRtcWaiters) {
      deposits[request_id] = session;
    }
  } else {
    route = "https_mailbox";
    // The session goes with the job because this way has no swarm request id to look it up by.
    enqueue_https_mailbox_request(ctx, std::move(*https),
                                  records::WebRtcMailboxRequest{std::move(put)},
                                  draw_mailbox_failure_token(ctx.state), std::nullopt, 0,
                                  MailboxMode::SignalingEphemeral, session);
  }
  core::log_info(kLog, "webrtc signal deposited to bootstrap mailbox",
                 {{"recipient", recipient.to_string()},
                  {"session_id", session.to_string()},
                  {"signal_intent", signal_intent_text(intent)},
                  {"bootstrap_peer", host.to_string()},
                  {"route", route}});
  // True means sent or queued, not accepted; the pending signal stays until an accepting answer is
  // settled.
  return true;
}

void settle_signal_deposit_of_session(NodeContext& ctx, const core::Uuid& session, bool accepted) {
  // The route can be absent when an answer arrives, and erasing a session that has no entry
  // changes nothing.
  if (accepted && ctx.state.webrtc.route) {
    ctx.state.webrtc.route->pending_signals.erase(session);
  }
}

bool settle_signal_deposit(NodeContext& ctx, std::uint64_t request_id, bool accepted) {
  if (!ctx.state.webrtc.route) {
    return false;
  }
  // The entry is taken out whatever the verdict, so a second answer with the same id returns
  // false.
  auto node = ctx.state.webrtc.route->signal_deposits.extract(request_id);
  if (node.empty()) {
    return false;
  }
  settle_signal_deposit_of_session(ctx, node.mapped(), accepted);
  return true;
}

}  // namespace halvo::p2p
