#include "p2p/mailbox/mailbox_drain.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/delivery/outbox_due.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/mailbox/https_mailbox_route.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/mailbox/mailbox_hosts.h"
#include "p2p/mailbox/mailbox_https_jobs.h"
#include "records/mailbox_request.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// A connected host is drained over the mailbox protocol whatever addresses it has; an HTTPS
// endpoint matters only for the hosts reached over HTTPS.
std::optional<PeerId> first_connected_host(NodeContext& ctx, std::vector<PeerId> candidates) {
  for (auto& host : candidates) {
    if (ctx.swarm->is_connected(host)) {
      return host;
    }
  }
  return std::nullopt;
}

// WebRTC signalling that waits for a peer's signal.
bool webrtc_signalling_in_progress(NodeContext& ctx, Instant now) {
  const auto& in_progress = ctx.state.mailbox.signalling_in_progress;
  return in_progress && in_progress(now);
}

records::WebRtcMailboxRequest get_request(NodeContext& ctx, records::MailboxItemClass item_class,
                                          const std::vector<std::string>& acks) {
  records::MailboxGet get;
  get.protocol_version = std::string(records::kMailboxProtocolVersion);
  get.item_class = item_class;
  get.requester_peer_id = ctx.local_peer_id.to_string();
  get.ack_item_ids = acks;
  get.created_at = core::format_rfc3339(ctx.clock.wall_now());
  return records::WebRtcMailboxRequest{std::move(get)};
}

// Where one class is drained: a connected host over the mailbox protocol, else a host's HTTPS
// endpoint.
struct DrainTarget {
  std::optional<PeerId> connected;
  std::optional<HttpsMailboxRoute> https;
  [[nodiscard]] bool any() const { return connected || https; }
};

DrainTarget drain_target(NodeContext& ctx, const std::optional<std::size_t>& behaviour,
                         std::vector<PeerId> candidates, std::string_view reason,
                         bool allow_cooled) {
  DrainTarget target;
  if (behaviour)
    target.connected = first_connected_host(ctx, candidates);
  if (!target.connected) {
    target.https = select_https_mailbox_route(ctx.state, ctx.profile_dir, std::move(candidates),
                                              reason, allow_cooled, /*lease_mode=*/true);
  }
  return target;
}

// Sends the get; true when it went over the mailbox protocol with `id` set to its request id.
bool send_get(NodeContext& ctx, const std::optional<std::size_t>& behaviour, DrainTarget target,
              records::MailboxItemClass item_class, const std::vector<std::string>& acks,
              std::uint64_t failure_token, std::uint64_t& id) {
  auto request = get_request(ctx, item_class, acks);
  if (target.connected) {
    core::Bytes bytes;
    request.serialize_cbor(bytes);
    id =
        ctx.swarm->request_response().send_request(*behaviour, *target.connected, std::move(bytes));
    return true;
  }
  enqueue_https_mailbox_request(ctx, std::move(*target.https), std::move(request), failure_token,
                                std::nullopt, 0, MailboxMode::OfflineStoreAndForward);
  return false;
}

std::string host_text(const DrainTarget& target) {
  return target.connected ? target.connected->to_string() : target.https->helper.to_string();
}

Task<void> drain(NodeContext& ctx, bool include_messages, bool urgent, bool follow_up) {
  auto checking = has_due_outbox_work(ctx);
  const bool due = co_await std::move(checking);
  if (ctx.state.idle_round_due(due) && !ctx.state.idle_timer_elapsed()) {
    core::log_trace(kLog, "mailbox drain skipped by background idle pacing");
    co_return;
  }
  std::optional<std::size_t> behaviour;
  if (auto found = own_behaviour(*ctx.swarm, kMailboxMember))
    behaviour = *found;
  const auto now = ctx.clock.monotonic_now();
  // One message drain at a time, whichever way it went: a second get before the first is
  // answered would hand the same items back and have them stored and answered twice.
  DrainTarget message;
  if (include_messages && ctx.state.mailbox.drains_in_flight.empty() &&
      !ctx.state.mailbox.https_message_drain_in_flight) {
    message = drain_target(ctx, behaviour, message_mailbox_candidates(ctx.state, now),
                           "message_mailbox_drain", /*allow_cooled=*/true);
  }
  // A repeated signal changes nothing, so the signal class needs no such guard; its periodic
  // drain stays off the drains that fetch messages, which the 5 s drains already cover.
  const auto& last = ctx.state.mailbox.last_signal_drain;
  const bool signal_due = urgent || webrtc_signalling_in_progress(ctx, now) ||
                          (!include_messages && (!last || now - *last > std::chrono::seconds(4)));
  DrainTarget signal;
  if (signal_due) {
    ctx.state.mailbox.last_signal_drain = now;
    signal = drain_target(ctx, behaviour, signal_mailbox_candidates(ctx.state, now),
                          "signal_mailbox_drain", /*allow_cooled=*/false);
  }
  if (!message.any() && !signal.any()) {
    co_return;  // the acknowledgements wait for the next drain
  }
  // Both requests of one drain share the token, so that failing together costs a host once.
  const std::uint64_t token = draw_mailbox_failure_token(ctx.state);
  std::vector<std::string> acks;
  ctx.state.mailbox.pending_acks.for_each([&](const std::string& id) { acks.push_back(id); });
  ctx.state.mailbox.pending_acks.clear();
  if (message.any()) {
    const std::string host = host_text(message);
    std::uint64_t id = 0;
    ctx.state.mailbox.message_drain_acks = acks;
    ctx.state.mailbox.message_drain_follow_ups =
        follow_up ? ctx.state.mailbox.message_drain_follow_ups + 1 : 0;
    if (send_get(ctx, behaviour, std::move(message), records::MailboxItemClass::Message, acks,
                 token, id)) {
      ctx.state.mailbox.drains_in_flight.insert(id);
    }
    core::log_debug(kLog, "mailbox message drain requested", {{"bootstrap_peer", host}});
  }
  if (signal.any()) {
    const std::string host = host_text(signal);
    std::uint64_t id = 0;
    (void)send_get(ctx, behaviour, std::move(signal), records::MailboxItemClass::Signal, acks,
                   token, id);
    core::log_debug(kLog, "mailbox signal drain requested", {{"bootstrap_peer", host}});
  }
}

}  // namespace

Task<void> drain_mailboxes(NodeContext& ctx, bool include_messages, bool urgent) {
  auto draining = drain(ctx, include_messages, urgent, /*follow_up=*/false);
  co_await std::move(draining);
}

Task<void> follow_up_message_drain(NodeContext& ctx) {
  auto& mailbox = ctx.state.mailbox;
  if (mailbox.message_drain_follow_ups >= kMaxMessageDrainFollowUps)
    co_return;
  const auto& sent = mailbox.message_drain_acks;
  bool fresh = false;
  ctx.state.mailbox.pending_acks.for_each([&](const std::string& id) {
    fresh = fresh || std::find(sent.begin(), sent.end(), id) == sent.end();
  });
  if (!fresh)
    co_return;
  core::log_debug(kLog, "mailbox message drain followed up",
                  {{"follow_up", static_cast<std::int64_t>(mailbox.message_drain_follow_ups + 1)}});
  auto draining = drain(ctx, /*include_messages=*/true, /*urgent=*/false, /*follow_up=*/true);
  co_await std::move(draining);
}

}  // namespace halvo::p2p
