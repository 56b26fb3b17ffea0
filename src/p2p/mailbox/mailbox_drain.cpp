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
#include "records/mailbox_request.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

std::optional<PeerId> connected_mailbox_host(NodeContext& ctx) {
  for (auto& host : message_mailbox_candidates(ctx.state, ctx.clock.monotonic_now())) {
    if (ctx.swarm->is_connected(host) &&
        !collect_https_mailbox_endpoints(ctx.state, ctx.profile_dir, host).empty()) {
      return host;
    }
  }
  return std::nullopt;
}

}  // namespace

Task<void> drain_mailboxes(NodeContext& ctx, bool include_messages, bool /*urgent*/) {
  auto checking = has_due_outbox_work(ctx);
  const bool due = co_await std::move(checking);
  if (ctx.state.idle_round_due(due) && !ctx.state.idle_timer_elapsed()) {
    core::log_trace(kLog, "mailbox drain skipped by background idle pacing");
    co_return;
  }
  if (!include_messages) {
    co_return;
  }
  // One drain at a time: a second get before the first is answered would hand the same items
  // back and have them stored and answered twice.
  if (!ctx.state.mailbox.drains_in_flight.empty()) {
    co_return;
  }
  auto host = connected_mailbox_host(ctx);
  auto behaviour = own_behaviour(*ctx.swarm, kMailboxMember);
  if (!host || !behaviour) {
    co_return;  // the acknowledgements wait for the next drain
  }
  records::MailboxGet get;
  get.protocol_version = std::string(records::kMailboxProtocolVersion);
  get.item_class = records::MailboxItemClass::Message;
  get.requester_peer_id = ctx.local_peer_id.to_string();
  ctx.state.pending_mailbox_acks.for_each(
      [&](const std::string& id) { get.ack_item_ids.push_back(id); });
  ctx.state.pending_mailbox_acks.clear();
  get.created_at = core::format_rfc3339(ctx.clock.wall_now());
  core::Bytes bytes;
  records::WebRtcMailboxRequest{std::move(get)}.serialize_cbor(bytes);
  const auto id = ctx.swarm->request_response().send_request(*behaviour, *host, std::move(bytes));
  ctx.state.mailbox.drains_in_flight.insert(id);
  core::log_debug(kLog, "mailbox message drain requested", {{"bootstrap_peer", host->to_string()}});
}

}  // namespace halvo::p2p
