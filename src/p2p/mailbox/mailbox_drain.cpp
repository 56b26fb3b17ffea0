#include "p2p/mailbox/mailbox_drain.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "p2p/delivery/outbox_due.h"
#include "p2p/dispatch/protocol_requests.h"
#include "p2p/mailbox/mailbox_deposit.h"
#include "p2p/mailbox/mailbox_hosts.h"
#include "p2p/node/dial_candidates.h"
#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/signal_deposit.h"
#include "records/mailbox_request.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

std::optional<PeerId> first_connected_host(NodeContext& ctx, std::vector<PeerId> candidates) {
  for (auto& host : candidates) {
    if (ctx.swarm->is_connected(host) &&
        !collect_https_mailbox_endpoints(ctx.state, ctx.profile_dir, host).empty()) {
      return host;
    }
  }
  return std::nullopt;
}

// WebRTC signalling that waits for a peer's signal.
bool webrtc_signalling_in_progress(NodeContext& ctx, Instant now) {
  auto& route = webrtc_route(ctx);
  if (!route.signal_requests.empty() || !route.queued.empty()) {
    return true;
  }
  for (const auto& [id, session] : route.sessions) {
    const auto ice = session.shared->ice_state.load();
    const bool ended = ice == webrtc::IceState::Failed || ice == webrtc::IceState::Closed;
    if (!session.shared->channel_open.load() && !ended &&
        now - session.created_at < kWebRtcOpenTimeout) {
      return true;
    }
  }
  return false;
}

std::uint64_t send_get(NodeContext& ctx, std::size_t behaviour, const PeerId& host,
                       records::MailboxItemClass item_class, const std::vector<std::string>& acks) {
  records::MailboxGet get;
  get.protocol_version = std::string(records::kMailboxProtocolVersion);
  get.item_class = item_class;
  get.requester_peer_id = ctx.local_peer_id.to_string();
  get.ack_item_ids = acks;
  get.created_at = core::format_rfc3339(ctx.clock.wall_now());
  core::Bytes bytes;
  records::WebRtcMailboxRequest{std::move(get)}.serialize_cbor(bytes);
  return ctx.swarm->request_response().send_request(behaviour, host, std::move(bytes));
}

}  // namespace

Task<void> drain_mailboxes(NodeContext& ctx, bool include_messages, bool urgent) {
  auto checking = has_due_outbox_work(ctx);
  const bool due = co_await std::move(checking);
  if (ctx.state.idle_round_due(due) && !ctx.state.idle_timer_elapsed()) {
    core::log_trace(kLog, "mailbox drain skipped by background idle pacing");
    co_return;
  }
  auto behaviour = own_behaviour(*ctx.swarm, kMailboxMember);
  if (!behaviour) {
    co_return;  // the acknowledgements wait for the next drain
  }
  const auto now = ctx.clock.monotonic_now();
  // One message drain at a time: a second get before the first is answered would hand the same
  // items back and have them stored and answered twice.
  std::optional<PeerId> message_host;
  if (include_messages && ctx.state.mailbox.drains_in_flight.empty()) {
    message_host = first_connected_host(ctx, message_mailbox_candidates(ctx.state, now));
  }
  // A repeated signal changes nothing, so the signal class needs no such guard; its periodic
  // drain stays off the drains that fetch messages, which the 5 s drains already cover.
  const auto& last = ctx.state.mailbox.last_signal_drain;
  const bool signal_due = urgent || webrtc_signalling_in_progress(ctx, now) ||
                          (!include_messages && (!last || now - *last > std::chrono::seconds(4)));
  std::optional<PeerId> signal_host;
  if (signal_due) {
    ctx.state.mailbox.last_signal_drain = now;
    signal_host = first_connected_host(ctx, signal_mailbox_candidates(ctx.state, now));
  }
  if (!message_host && !signal_host) {
    co_return;  // the acknowledgements wait for the next drain
  }
  std::vector<std::string> acks;
  ctx.state.pending_mailbox_acks.for_each([&](const std::string& id) { acks.push_back(id); });
  ctx.state.pending_mailbox_acks.clear();
  if (message_host) {
    const auto id =
        send_get(ctx, *behaviour, *message_host, records::MailboxItemClass::Message, acks);
    ctx.state.mailbox.drains_in_flight.insert(id);
    core::log_debug(kLog, "mailbox message drain requested",
                    {{"bootstrap_peer", message_host->to_string()}});
  }
  if (signal_host) {
    (void)send_get(ctx, *behaviour, *signal_host, records::MailboxItemClass::Signal, acks);
    core::log_debug(kLog, "mailbox signal drain requested",
                    {{"bootstrap_peer", signal_host->to_string()}});
  }
}

}  // namespace halvo::p2p
