/*
 * Picks one address of a bootstrap node to dial, remembers the attempt and settles the replies
 * that wait for it. A dial leaves a pending entry and perhaps a waiter in state.helpers; the
 * connected or failed note for the same peer later removes both. The outcome also steers the next
 * choice: a failure cools the lane, a connection makes it sticky. The dial and connection checks
 * come in as functions, so the selection does not depend on a swarm.
 */
#include "p2p/relays/bootstrap_lanes.h"

#include <unordered_set>
#include <utility>

#include "core/log.h"
#include "libp2p/kad/kademlia.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/base/dial_filters.h"
#include "p2p/link/parked_work.h"
#include "p2p/link/peer_tables.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

// Base58 peer id text holds no space, so the first space splits peer from lane and two different
// pairs cannot share a key.
std::string cooldown_key(const PeerId& peer, std::string_view lane) {
  std::string key = peer.to_string();
  key += ' ';
  key += lane;
  return key;
}

// A reply waiting for a bootstrap node's dial; a dropped waiter hears PeerNotReachable.
class BootstrapDialWaiter final : public NodeEntry {
 public:
  explicit BootstrapDialWaiter(VoidReply reply) : reply_(std::move(reply)) {}
  void abandon(const core::AppError& why) noexcept override { reply_.fail(why); }
  void succeed() { reply_.answer(core::Result<void>{}); }

 private:
  ReplyOnce<core::Result<void>> reply_;
};

// Moves the reply into the waiter queue. The optional still reads as set afterwards, so the caller
// must return without using it again; without a reply nothing is queued.
void wait_for_dial(NodeState& state, const PeerId& peer, std::optional<VoidReply>& reply) {
  if (reply)
    state.helpers.dial_waiters.push(peer, std::make_unique<BootstrapDialWaiter>(std::move(*reply)));
}

void answer(std::optional<VoidReply>& reply, core::Result<void> outcome) {
  if (reply)
    ReplyOnce<core::Result<void>>(std::move(*reply)).answer(std::move(outcome));
}

}  // namespace

std::string bootstrap_lane(const Multiaddr& addr) {
  return describe_dial_addr(addr);
}

bool bootstrap_lane_cooling(const NodeState& state, const PeerId& peer, std::string_view lane,
                            Instant now) {
  const auto* entry = state.helpers.dial_lanes.find(cooldown_key(peer, lane));
  // A cool-down ending exactly now no longer counts, which agrees with the purge dropping entries
  // whose instant is at or before now.
  return entry != nullptr && entry->second > now;
}

void cool_bootstrap_dial_lane(NodeState& state, const PeerId& peer, std::string_view lane,
                              std::string_view reason) {
  const Instant until = state.clock().monotonic_now() + kBootstrapLaneCooldown;
  (void)state.helpers.dial_lanes.insert_or_assign(cooldown_key(peer, lane),
                                                  StampedText{std::string(reason), until});
  log_debug(kLog, "bootstrap dial lane cooled",
            {{"peer_id", peer.to_string()},
             {"lane", lane},
             {"reason", reason},
             {"cooldown_ms", std::chrono::milliseconds(kBootstrapLaneCooldown).count()}});
}

// The two stamps mean different things: dial_pending holds when the dial began, dial_lanes when
// the cooling ends. For a dial begun at 100 s the pending entry goes from 120 s on; for a lane
// cooled at 100 s the entry goes from 130 s on. Waiters are left queued for the peer's next
// connected or failed note.
void purge_bootstrap_dial_tables(NodeState& state, Instant now) {
  (void)state.helpers.dial_pending.erase_if(
      [&](const auto& entry) { return now - entry.second.second >= kBootstrapDialPendingMax; });
  (void)state.helpers.dial_lanes.erase_if(
      [&](const auto& entry) { return entry.second.second <= now; });
}

std::vector<Multiaddr> dial_bootstrap_peer(NodeState& state, const BootstrapDialer& dial,
                                           const std::function<bool(const PeerId&)>& connected,
                                           const PeerId& peer, const std::vector<Multiaddr>& addrs,
                                           std::optional<VoidReply> reply,
                                           std::string_view reason) {
  // Purging comes first so that a pending entry whose outcome was never noted stops blocking new
  // dials after 20 s.
  purge_bootstrap_dial_tables(state, state.clock().monotonic_now());
  if (connected(peer)) {
    answer(reply, core::Result<void>{});
    return {};
  }
  // Only one dial per peer is tracked, so a second request queues its reply behind the first,
  // whatever addresses it brings.
  if (const auto* pending = state.helpers.dial_pending.find(peer)) {
    log_debug(kLog, "bootstrap dial skipped: equivalent lane already pending",
              {{"peer_id", peer.to_string()}, {"lane", pending->first}, {"reason", reason}});
    wait_for_dial(state, peer, reply);
    return {};
  }

  std::vector<Multiaddr> candidates;
  std::unordered_set<Multiaddr> seen;
  for (const auto& addr : addrs) {
    if (is_dialable_addr(addr) && seen.insert(addr).second)
      candidates.push_back(addr);
  }
  if (candidates.empty()) {
    answer(reply, std::unexpected(core::AppError(core::AppErrorKind::InvalidBootstrapNodeAddress)));
    return {};
  }
  // Recorded before a lane is chosen, so new addresses are returned even when every lane cools.
  // The choice below goes over candidates, not fresh, because an already known address is still
  // worth dialling.
  std::vector<Multiaddr> fresh = dialable_candidates(state, peer, candidates);

  const Instant now = state.clock().monotonic_now();
  // Points into candidates, which must not change until the dial has been made and logged.
  const Multiaddr* chosen = nullptr;
  if (const auto* sticky = state.helpers.sticky_lanes.find(peer)) {
    for (const auto& addr : candidates) {
      // The lane, not the address text: a connection's remote address carries no /p2p
      // suffix while stored addresses usually do.
      if (bootstrap_lane(addr) == sticky->first &&
          !bootstrap_lane_cooling(state, peer, sticky->first, now)) {
        chosen = &addr;
        break;
      }
    }
  }
  // Reached when there is no sticky lane, it is not among the candidates, or it is cooling. With
  // candidates A, B, C and A cooling, B is chosen.
  if (chosen == nullptr) {
    for (const auto& addr : candidates) {
      if (!bootstrap_lane_cooling(state, peer, bootstrap_lane(addr), now)) {
        chosen = &addr;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    log_debug(kLog, "bootstrap dial skipped: all lanes in cooldown",
              {{"peer_id", peer.to_string()}, {"reason", reason}});
    answer(reply, std::unexpected(core::AppError(core::AppErrorKind::BootstrapNodeUnreachable)));
    return fresh;
  }

  const std::string lane = bootstrap_lane(*chosen);
  // Passing a single address ties the outcome to one lane, so a failure cools that lane and leaves
  // the others usable.
  auto started = dial(libp2p::DialOpts::to_peer(peer, {*chosen}));
  if (started) {
    (void)state.helpers.dial_pending.insert_or_assign(peer, StampedText{lane, now});
    state.dialing_addrs
        .get_or_insert(
            peer, [] { return AddrSet(kMaxAddrsPerPeer); }, [](auto&&) {})
        .insert(*chosen);
    wait_for_dial(state, peer, reply);
    log_debug(kLog, "bootstrap dial started",
              {{"peer_id", peer.to_string()},
               {"lane", lane},
               {"address", chosen->to_string()},
               {"reason", reason}});
    return fresh;
  }
  // The swarm refused because of the peer's state, not because the address failed, so the lane is
  // not cooled. The reply waits for the peer's next connected or failed note.
  if (started.error().kind == libp2p::DialErrorKind::DialPeerConditionFalse) {
    (void)state.helpers.dial_pending.insert_or_assign(peer, StampedText{lane, now});
    wait_for_dial(state, peer, reply);
    log_debug(kLog, "bootstrap dial joined existing peer dial",
              {{"peer_id", peer.to_string()},
               {"lane", lane},
               {"address", chosen->to_string()},
               {"reason", reason}});
    return fresh;
  }
  // The dial never started, so the reply is answered here instead of being queued. With this lane
  // cooled, the next call moves on to another candidate.
  const std::string error = started.error().display();
  cool_bootstrap_dial_lane(state, peer, lane, error);
  answer(reply, std::unexpected(core::AppError::internal(error)));
  return fresh;
}

void dial_bootstrap_node(libp2p::Swarm& swarm, NodeState& state, const PeerId& peer,
                         const std::vector<Multiaddr>& addrs, std::optional<VoidReply> reply,
                         std::string_view reason) {
  const auto fresh = dial_bootstrap_peer(
      state, [&swarm](libp2p::DialOpts opts) { return swarm.dial(std::move(opts)); },
      [&swarm](const PeerId& p) { return swarm.is_connected(p); }, peer, addrs, std::move(reply),
      reason);
  // Empty when the peer was connected or already pending, since those paths return before the
  // addresses are recorded.
  for (const auto& addr : fresh) {
    // A full bucket refuses the address; the dial goes ahead all the same.
    (void)swarm.kademlia().add_address(peer, addr);
  }
}

void note_bootstrap_connected(NodeState& state, const PeerId& peer, const Multiaddr& remote) {
  state.helpers.dial_pending.erase(peer);
  // The lane comes from the connection's own address, not the pending entry, because the
  // connection may have come up over another lane than the one dialled.
  const std::string lane = bootstrap_lane(remote);
  state.helpers.dial_lanes.erase(cooldown_key(peer, lane));
  (void)state.helpers.sticky_lanes.insert_or_assign(peer, std::pair{lane, remote});
  // Taking the waiters empties the queue, so none is answered twice. The cast needs every entry in
  // dial_waiters to be a BootstrapDialWaiter, the type wait_for_dial pushes.
  for (auto& waiter : state.helpers.dial_waiters.take(peer))
    static_cast<BootstrapDialWaiter&>(*waiter).succeed();
}

void note_bootstrap_dial_failed(NodeState& state, const PeerId& peer, std::string_view lane,
                                std::string_view reason) {
  // Taken even when the caller names a lane, so the peer can be dialled again at once. A named
  // lane wins over the pending one; with neither, nothing cools. The sticky entry stays, but its
  // lane is passed over while it cools.
  auto pending = state.helpers.dial_pending.take(peer);
  if (!lane.empty())
    cool_bootstrap_dial_lane(state, peer, lane, reason);
  else if (pending)
    cool_bootstrap_dial_lane(state, peer, pending->first, reason);
  for (auto& waiter : state.helpers.dial_waiters.take(peer))
    abandon_entry(waiter);
}

}  // namespace halvo::p2p
