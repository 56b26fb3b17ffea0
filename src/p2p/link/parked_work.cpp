/*
 * Settles the work parked behind a dial: sends it when the connection comes up, fails it when the
 * dial does not succeed, and answers bootstrap probes once identify arrives. Work is filed by peer
 * (connect waiters and lanes) or by connection id (dial waiters and probes), so both keys have to
 * be looked up. Entries are taken out of the node state before they are sent or failed.
 */
#include "p2p/link/parked_work.h"

#include <algorithm>
#include <deque>
#include <string_view>

namespace halvo::p2p {
namespace {

// Takes the queue by value, so a job that parks new work while it is being sent does not disturb
// this loop.
void send_all(NodeContext& ctx, std::deque<NodeEntryPtr> jobs) {
  for (auto& entry : jobs) {
    // Ownership moves from the entry to a ParkedJob pointer, and the job receives itself: it can
    // pass that pointer on to live longer, or let it go and be destroyed after the call.
    if (auto* job = dynamic_cast<ParkedJob*>(entry.get())) {
      (void)entry.release();
      job->send_now(ctx, std::unique_ptr<ParkedJob>(job));
    } else {
      abandon_entry(entry);
    }
  }
}

void fail_all(NodeContext& ctx, std::deque<NodeEntryPtr> jobs, const core::AppError& error) {
  for (auto& entry : jobs) {
    if (auto* job = dynamic_cast<ParkedJob*>(entry.get())) {
      // Unlike send_now, the job is not given itself: the queue still owns it and destroys it when
      // fail_all ends.
      job->dial_failed(ctx, error);
    } else if (entry) {
      entry->abandon(error);
    }
  }
}

}  // namespace

void DialReplyJob::send_now(NodeContext&, std::unique_ptr<ParkedJob>) {
  // Nothing has to be sent: the open connection is what the waiter asked for, so the reply is an
  // empty success.
  reply_.answer(core::Result<void>{});
}

void DialReplyJob::dial_failed(NodeContext&, const core::AppError& error) {
  reply_.fail(error);
}

void release_waiting_work(NodeContext& ctx, const libp2p::ConnectionEstablished& event) {
  NodeState& state = ctx.state;
  send_all(ctx, state.connect_waiters.take(event.peer));
  // Only a connection this node dialled can match a dial waiter or a probe by its id.
  if (event.endpoint.is_dialer()) {
    send_all(ctx, state.dial_waiters.take(event.connection));
    if (auto* entry = state.helpers.probes.find(event.connection)) {
      if (auto* probe = dynamic_cast<BootstrapProbeJob*>(entry)) {
        // The probe stays filed here, as its answer needs the identify record that
        // complete_bootstrap_probe brings later.
        probe->connected(event.peer);
      }
    }
  }
  // Lane by lane, in lane order (base/protocol_lanes.h).
  for (const LaneRule& rule : lane_rules()) {
    send_all(ctx, state.lanes[rule.lane].queued.take(event.peer));
  }
}

// Either key may be missing. With only a connection, the peer's lanes stay parked; with only a
// peer, dial waiters and probes stay.
void fail_waiting_work(NodeContext& ctx, const std::optional<PeerId>& peer,
                       std::optional<libp2p::ConnectionId> connection,
                       const core::AppError& error) {
  NodeState& state = ctx.state;
  if (connection) {
    fail_all(ctx, state.dial_waiters.take(*connection), error);
    if (auto probe = state.helpers.probes.take(*connection)) {
      probe->abandon(error);
    }
  }
  if (!peer) {
    return;
  }
  fail_all(ctx, state.connect_waiters.take(*peer), error);
  for (const LaneRule& rule : lane_rules()) {
    fail_all(ctx, state.lanes[rule.lane].queued.take(*peer), error);
  }
}

bool answer_bootstrap_probe(NodeState& state, libp2p::ConnectionId connection,
                            BootstrapProbeOutcome outcome) {
  // dynamic_cast passes a null pointer through, so an unknown connection also ends in false. A
  // probe that has no peer yet stays filed.
  auto* probe = dynamic_cast<BootstrapProbeJob*>(state.helpers.probes.find(connection));
  if (probe == nullptr || !probe->peer()) {
    return false;
  }
  // `entry` now owns the probe and keeps `probe` valid until the return.
  auto entry = state.helpers.probes.take(connection);
  // Replaces any address the caller filled in with the one the probe holds.
  outcome.address = probe->address();
  probe->answer(std::move(outcome));
  return true;
}

bool answer_bootstrap_probe_of_peer(NodeState& state, const PeerId& peer,
                                    BootstrapProbeOutcome outcome) {
  for (const auto& [connection, entry] : state.helpers.probes.entries()) {
    const auto* probe = dynamic_cast<const BootstrapProbeJob*>(entry.get());
    if (probe != nullptr && probe->peer() == peer) {
      // Returns at once, because answering removes the entry from the collection this loop is
      // walking. At most one probe is answered per call.
      return answer_bootstrap_probe(state, connection, std::move(outcome));
    }
  }
  return false;
}

BootstrapProbeOutcome probe_outcome_from_identify(const PeerId& peer,
                                                  const libp2p::IdentifyInfo& info) {
  constexpr std::string_view kBootstrap = "/halvo/bootstrap/1.1";
  constexpr std::string_view kRelayHop = "/libp2p/circuit/relay/0.2.0/hop";
  const auto lists = [&](std::string_view id) {
    return std::find(info.protocols.begin(), info.protocols.end(), id) != info.protocols.end();
  };
  // The bootstrap id counts in either place, as the protocol version or in the protocol list; the
  // relay hop counts only in the list.
  return BootstrapProbeOutcome{info.agent_version, "", peer,
                               info.protocol_version == kBootstrap || lists(kBootstrap),
                               lists(kRelayHop)};
}

// A failed dial gets the same error kind that handle_dial_refusal gives, so callers see one kind
// for an unreachable peer.
core::AppError outbound_failure_error(const libp2p::OutboundFailure& failure) {
  if (failure.kind == libp2p::OutboundFailureKind::DialFailure) {
    return core::AppError(core::AppErrorKind::PeerNotReachable);
  }
  return core::AppError::internal(failure.display());
}

void handle_dial_refusal(NodeContext& ctx, const PeerId& peer, const libp2p::DialError& error) {
  switch (error.kind) {
    case libp2p::DialErrorKind::LocalPeerId:
    case libp2p::DialErrorKind::NoAddresses:
    case libp2p::DialErrorKind::Denied:
    case libp2p::DialErrorKind::Aborted:
    case libp2p::DialErrorKind::WrongPeerId:
    case libp2p::DialErrorKind::Transport:
      // No connection id is passed, so only work filed under the peer fails.
      fail_waiting_work(ctx, peer, std::nullopt,
                        core::AppError(core::AppErrorKind::PeerNotReachable));
      return;
    case libp2p::DialErrorKind::DialPeerConditionFalse:
      // The dial was not attempted because its condition did not hold, which says nothing about
      // reachability, so the parked work is left in place.
      return;
  }
}

Task<void> flush_parked_requests(NodeContext& ctx, const PeerId&,
                                 const libp2p::ConnectionEstablished& event) {
  release_waiting_work(ctx, event);
  co_return;
}

Task<void> complete_bootstrap_probe(NodeContext& ctx, const PeerId& peer,
                                    libp2p::ConnectionId connection,
                                    const libp2p::IdentifyInfo& info) {
  (void)answer_bootstrap_probe(ctx.state, connection, probe_outcome_from_identify(peer, info));
  co_return;
}

Task<void> hand_read_receipts_to_retry(NodeContext&, const PeerId&,
                                       std::deque<NodeEntryPtr> receipts) {
  for (auto& receipt : receipts)
    abandon_entry(receipt);
  co_return;
}

}  // namespace halvo::p2p
