/*
 * Sends a message put to one mailbox host and answers whether any host could take one.
 * deposit_mailbox_command reads the stored settings on the blocking pool, copies the host
 * lifetimes into the shared mailbox state, applies the offline switch and passes on to
 * deposit_mailbox_message. That function filters the hosts, chooses one, builds the put and sends
 * it over the mailbox protocol or HTTPS. A waiting reply travels with the request, either into
 * pending_puts under the request id or into the HTTPS job.
 */
#include "p2p/mailbox/mailbox_deposit.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "p2p/base/bootstrap_addrs.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/delivery/ladder_links.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/mailbox/mailbox_hosts.h"
#include "p2p/mailbox/mailbox_https_jobs.h"
#include "records/mailbox_payload.h"
#include "records/mailbox_request.h"
#include "storage/bootstrap_node_store.h"
#include "storage/db.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};
const core::Logger kConnectionManager{"connection_manager"};

// The mailbox hosts that can take a put, in candidate order: a connected one over the mailbox
// protocol, whatever its addresses; any other only through an HTTPS endpoint.
std::vector<PeerId> reachable_candidates(NodeContext& ctx) {
  // Without the own protocol member even a connected host counts only if it has an HTTPS endpoint.
  // With it, the connection test comes first and spares connected hosts the endpoint lookup.
  const bool protocol = own_behaviour(*ctx.swarm, kMailboxMember).has_value();
  std::vector<PeerId> out;
  for (auto& host : message_mailbox_candidates(ctx.state, ctx.clock.monotonic_now())) {
    if ((protocol && ctx.swarm->is_connected(host)) ||
        !collect_https_mailbox_endpoints(ctx.state, ctx.profile_dir, host).empty()) {
      out.push_back(std::move(host));
    }
  }
  return out;
}

// What the deposit command reads from the store: the offline-delivery switch (on when it cannot
// be read) and the item lifetimes the stored mailbox hosts ask for.
struct DepositSettings {
  bool offline_delivery_enabled = true;
  std::vector<std::pair<PeerId, std::int64_t>> host_ttls;
};

// Each failure leaves the defaults in place: if the database does not open, delivery stays on with
// no lifetimes, and if the rows cannot be listed, the switch already read is kept. It takes a
// directory and a clock instead of the context because it runs off the node strand.
DepositSettings read_deposit_settings(const std::filesystem::path& dir, const core::Clock& clock) {
  DepositSettings out;
  auto db = storage::open_db(dir);
  if (!db) {
    return out;
  }
  if (auto enabled = db->get_offline_delivery_enabled()) {
    out.offline_delivery_enabled = *enabled;
  }
  if (auto rows = storage::list_usable_bootstrap_nodes(*db, clock)) {
    for (const auto& row : *rows) {
      auto peer = PeerId::parse(row.peer_id);
      // A row with an unreadable peer id or no lifetime is passed over, so it does not cost the
      // other hosts theirs.
      if (peer && row.mailbox_message_ttl_seconds) {
        out.host_ttls.emplace_back(std::move(*peer), *row.mailbox_message_ttl_seconds);
      }
    }
  }
  return out;
}

}  // namespace

// Returning means that the put was handed on, not that a host has stored it. This is a plain
// function without a suspension point, so no other strand work comes between the choice of host
// and the send.
void deposit_mailbox_message(NodeContext& ctx, const PeerId& recipient, std::string message_id,
                             std::string payload, MailboxMode mode, std::uint32_t attempt,
                             std::optional<MailboxDepositReply> reply,
                             std::optional<std::uint64_t> failure_token) {
  const auto candidates = reachable_candidates(ctx);
  // Leaving here also ensures that choose_mailbox_host below is given at least one host.
  if (candidates.empty()) {
    core::log_debug(kLog, "mailbox message deposit skipped: no store-and-forward bootstrap",
                    {{"recipient", recipient.to_string()}, {"message_id", message_id}});
    if (reply) {
      (void)reply->send(std::unexpected(core::AppError(core::AppErrorKind::PeerNotReachable)));
    }
    return;
  }
  // The put goes over the mailbox protocol to a connected host, else over HTTPS; a retry with
  // a higher attempt rotates to the next host. The connected hosts are preferred while any is
  // connected, as the protocol path needs no worker thread.
  std::vector<PeerId> connected;
  for (const auto& host : candidates) {
    if (ctx.swarm->is_connected(host)) {
      connected.push_back(host);
    }
  }
  const auto now = ctx.clock.monotonic_now();
  // If only the second of three candidates is connected, it is the only one offered, and a higher
  // attempt has no other host in the list to rotate to.
  const ChosenHost chosen =
      choose_mailbox_host(ctx.state, connected.empty() ? candidates : connected, attempt, now);
  core::log_debug(kConnectionManager,
                  chosen.from_lease ? "message deposit reusing proven Put lease"
                                    : "message deposit rotated to candidate",
                  {{"bootstrap_peer", chosen.host.to_string()},
                   {"attempt", attempt},
                   {"reason", "message_mailbox_deposit"}});
  // Asked for after the choice, because the lifetime depends on the host as well as the mode. The
  // same value sets the expiry and goes along with the reply.
  const std::int64_t ttl = mailbox_ttl_seconds(ctx.state, chosen.host, mode);
  // One reading serves both times, so they lie exactly the lifetime apart: 3600 seconds puts the
  // expiry one hour after creation. It is wall time because the value leaves this machine, where a
  // monotonic reading would mean nothing.
  const auto created = ctx.clock.wall_now();

  records::MailboxPut put;
  put.protocol_version = std::string(records::kMailboxProtocolVersion);
  put.item_class = records::MailboxItemClass::Message;
  put.recipient_peer_id = recipient.to_string();
  put.sender_peer_id = ctx.local_peer_id.to_string();
  put.signal_blob = core::to_bytes(payload);
  put.message_id = message_id;
  put.created_at = core::format_rfc3339(created);
  put.expires_at = core::format_rfc3339(created + std::chrono::seconds(ttl));

  auto behaviour = own_behaviour(*ctx.swarm, kMailboxMember);
  // Decided anew for the chosen host, as the candidates may include hosts with only an HTTPS
  // endpoint. The behaviour is tested first because the send below dereferences it.
  const bool over_protocol = behaviour && ctx.swarm->is_connected(chosen.host);
  std::string_view route = "mailbox_protocol";
  if (over_protocol) {
    core::Bytes bytes;
    records::WebRtcMailboxRequest{std::move(put)}.serialize_cbor(bytes);
    const auto id =
        ctx.swarm->request_response().send_request(*behaviour, chosen.host, std::move(bytes));
    // The request id exists only once the request is sent, so the reply is filed under it
    // afterwards. Without a waiting depositor nothing is filed.
    if (reply) {
      (void)ctx.state.mailbox.pending_puts.insert_or_assign(
          id, PendingMailboxPut{std::move(*reply), ttl});
    }
  } else {
    route = "https_mailbox";
    // Collected again because the candidate filter only tested for endpoints and kept the peer
    // ids.
    auto endpoints = collect_https_mailbox_endpoints(ctx.state, ctx.profile_dir, chosen.host);
    const std::uint64_t token =
        failure_token ? *failure_token : draw_mailbox_failure_token(ctx.state);
    // The host is copied, not moved, since the log line below still reads it.
    enqueue_https_mailbox_request(ctx, HttpsMailboxRoute{chosen.host, std::move(endpoints)},
                                  records::WebRtcMailboxRequest{std::move(put)}, token,
                                  std::move(reply), ttl, mode);
  }
  core::log_info(kLog, "mailbox message deposit queued to bootstrap mailbox",
                 {{"recipient", recipient.to_string()},
                  {"message_id", message_id},
                  {"bootstrap_peer", chosen.host.to_string()},
                  {"mailbox_mode", mailbox_mode_name(mode)},
                  {"route", route},
                  {"ttl_seconds", ttl},
                  {"attempt", attempt}});
}

// The command is taken by value so that it lives in the coroutine frame across the wait; the
// context is only referenced and must outlive the coroutine.
Task<void> deposit_mailbox_command(NodeContext& ctx, DepositMailboxMessage command) {
  auto read = [dir = ctx.profile_dir, clock = &ctx.clock]() {
    return read_deposit_settings(dir, *clock);
  };
  auto reading = on_blocking_pool(ctx, std::move(read));
  // The shared mailbox state is written only after this wait, back from the pool job, which itself
  // returns plain data.
  const DepositSettings settings = co_await std::move(reading);
  // Done before the policy check, so fresh lifetimes are kept even when this deposit is refused.
  // If a host appears twice the later row wins, and hosts without a row keep their earlier entry.
  for (const auto& [host, ttl] : settings.host_ttls) {
    (void)ctx.state.mailbox.ttl_by_host.insert_or_assign(host, ttl);
  }
  // The switch governs this one mode; a deposit in another mode goes ahead even when it is off.
  if (command.mode == MailboxMode::OfflineStoreAndForward && !settings.offline_delivery_enabled) {
    core::log_debug(kLog, "mailbox message deposit skipped by connection manager policy",
                    {{"recipient", command.peer.to_string()},
                     {"message_id", command.message_id},
                     {"mailbox_mode", "offline_store_and_forward"},
                     {"offline_delivery_enabled", false}});
    (void)command.reply.send(
        std::unexpected(core::AppError::internal("offline delivery disabled")));
    co_return;
  }
  std::string payload = records::MailboxMessagePayload{std::move(command.request)}.to_json();
  deposit_mailbox_message(ctx, command.peer, std::move(command.message_id), std::move(payload),
                          command.mode, command.attempt, std::move(command.reply),
                          command.drain_number);
}

// Also answers true for a connected host that has no HTTPS endpoint, because it shares the
// deposit's own filter.
void query_https_mailbox_route(NodeContext& ctx, QueryHttpsMailboxRoute command) {
  (void)command.reply.send(!reachable_candidates(ctx).empty());
}

}  // namespace halvo::p2p
