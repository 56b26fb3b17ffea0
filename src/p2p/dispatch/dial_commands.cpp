#include "p2p/dispatch/dial_commands.h"

#include <memory>
#include <vector>

#include "core/log.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/base/dial_filters.h"
#include "p2p/link/parked_work.h"
#include "p2p/link/peer_tables.h"
#include "p2p/relays/bootstrap_lanes.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::node"};

constexpr const char* kUnsupportedDialAddress =
    "Unsupported or non-routable multiaddr; use a TCP or relay route";
constexpr const char* kUnsupportedProbeTransport = "Unsupported transport on this platform";

core::AppError dial_refused(const libp2p::DialError& error) {
  return core::AppError::internal(error.display());
}

// Drops every probe started kBootstrapProbeMaxAge or longer ago and any probe of `address`.
void prune_probes(NodeState& state, Instant now, const std::string& address) {
  std::vector<std::uint64_t> stale;
  for (const auto& [connection, entry] : state.helpers.probes.entries()) {
    const auto* probe = dynamic_cast<const BootstrapProbeJob*>(entry.get());
    if (probe == nullptr || now - probe->started_at() >= kBootstrapProbeMaxAge ||
        probe->address() == address) {
      stale.push_back(connection);
    }
  }
  for (auto connection : stale) {
    auto dropped = state.helpers.probes.take(connection);
    abandon_entry(dropped);
  }
}

}  // namespace

void dial_address(NodeContext& ctx, DialAddress command) {
  auto parsed = Multiaddr::parse(command.address);
  // A stored bootstrap node is dialled through its dial lanes, one dial in flight at a time.
  if (parsed && is_dialable_addr(*parsed)) {
    const auto node = parsed->last_peer_id();
    if (node && ctx.state.helpers.is_bootstrap(*node)) {
      dial_bootstrap_node(*ctx.swarm, ctx.state, *node, {*parsed}, std::move(command.reply),
                          "explicit_dial");
      return;
    }
  }
  ReplyOnce<core::Result<void>> reply(std::move(command.reply));
  if (!parsed) {
    reply.fail(core::AppErrorKind::InvalidBootstrapNodeAddress);
    return;
  }
  const Multiaddr& addr = *parsed;
  if (!is_dialable_addr(addr)) {
    log_info(kLog, "skipping unsupported dial address", {{"address", command.address}});
    reply.fail(core::AppError::internal(kUnsupportedDialAddress));
    return;
  }
  const auto peer = addr.last_peer_id();
  if (!peer) {
    auto dialled = ctx.swarm->dial(libp2p::DialOpts::to_address(addr));
    if (!dialled) {
      reply.fail(dial_refused(dialled.error()));
      return;
    }
    ctx.state.dial_waiters.push(*dialled, std::make_unique<DialReplyJob>(std::move(reply)));
    return;
  }
  dialable_candidates(ctx.state, *peer, {addr});
  if (ctx.swarm->is_connected(*peer)) {
    reply.answer(core::Result<void>{});
    return;
  }
  // A peer dialled by hand is worth a fresh look at the DHT; with an empty routing table there
  // is nothing to refresh, and the refusal changes nothing.
  (void)ctx.swarm->kademlia().bootstrap();
  auto dialled = ctx.swarm->dial(libp2p::DialOpts::to_peer(*peer, {addr}));
  // A dial of the peer already in flight (discovery's, the outbox's, an earlier explicit one)
  // answers this one too: its connection or its failure settles every waiter of the peer, so
  // the asker is not told the dial failed while the peer is being reached.
  const bool joins_dial_in_flight =
      !dialled && dialled.error().kind == libp2p::DialErrorKind::DialPeerConditionFalse &&
      ctx.swarm->is_dialing(*peer);
  if (!dialled && !joins_dial_in_flight) {
    reply.fail(dial_refused(dialled.error()));
    handle_dial_refusal(ctx, *peer, dialled.error());
    return;
  }
  record_dialing_addrs(ctx.state, *peer, {addr});
  ctx.state.connect_waiters.push(*peer, std::make_unique<DialReplyJob>(std::move(reply)));
}

void probe_bootstrap_node(NodeContext& ctx, ProbeBootstrapNode command) {
  ReplyOnce<core::Result<BootstrapProbeOutcome>> reply(std::move(command.reply));
  auto parsed = Multiaddr::parse(command.address);
  if (!parsed) {
    reply.fail(core::AppErrorKind::InvalidBootstrapNodeAddress);
    return;
  }
  if (!is_dialable_addr(*parsed)) {
    reply.fail(core::AppError::internal(kUnsupportedProbeTransport));
    return;
  }
  const Instant now = ctx.clock.monotonic_now();
  prune_probes(ctx.state, now, command.address);
  auto dialled = ctx.swarm->dial(libp2p::DialOpts::to_address(*parsed));
  if (!dialled) {
    reply.fail(dial_refused(dialled.error()));
    return;
  }
  ctx.state.helpers.probes.put(
      *dialled, std::make_unique<BootstrapProbeJob>(std::move(reply), command.address, now));
}

}  // namespace halvo::p2p
