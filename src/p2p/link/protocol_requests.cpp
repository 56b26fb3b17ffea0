/*
 * Carries one request from the asker to a peer and its answer back, for the protocols that have a
 * lane here. The send functions wrap the asker's reply slot in a callable and pass it to one
 * shared coroutine, which reads the candidates on the blocking pool and then sends, parks or
 * refuses. A job object owns the callable throughout and moves from the coroutine to the lane's
 * queue and on to its in-flight table, from which the response event takes it. Both tables belong
 * to the lane, so sending and completing must agree on the lane.
 */
#include "p2p/link/protocol_requests.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "p2p/base/dial_candidates.h"
#include "p2p/base/dial_filters.h"
#include "p2p/base/own_protocols.h"
#include "p2p/base/route_class.h"
#include "p2p/link/parked_work.h"
#include "p2p/link/peer_candidates.h"
#include "p2p/link/peer_tables.h"
#include "storage/connect_policy.h"
#include "storage/db.h"
#include "storage/route_ranking.h"

namespace halvo::p2p {
namespace {

// The lanes whose requests these arms send; each lane's rule says how its request parks.
constexpr std::array<Lane, 7> kRequestLanes{
    Lane::BootstrapCatalog, Lane::DevicePair,    Lane::DeviceSync, Lane::ChatRestore,
    Lane::TurnCredentials,  Lane::ProfileAvatar, Lane::ProfileCard};

using BytesAnswer = ReplyOnce<core::Result<core::Bytes>>;

// Answers a BytesAnswer with the peer's response or the failure.
RequestAnswer answer_bytes(BytesAnswer reply) {
  // The callable owns the reply slot. If it is destroyed without being called, the slot's
  // destructor still answers the asker with PeerNotReachable. The slot can only be moved, so the
  // callable is move-only as well.
  return [reply = std::move(reply)](core::Result<core::Bytes> result) mutable {
    reply.answer(std::move(result));
  };
}

class ProtocolJob final : public ParkedJob {
 public:
  ProtocolJob(Lane lane, RequestAnswer reply, core::Bytes request, PeerId peer)
      : lane_(lane),
        reply_(std::move(reply)),
        request_(std::move(request)),
        peer_(std::move(peer)) {}

  // `self` owns this very object. On the early return the job is destroyed with `self`, after the
  // asker has heard the error; otherwise ownership passes to the in-flight table.
  void send_now(NodeContext& ctx, std::unique_ptr<ParkedJob> self) override {
    auto behaviour = own_behaviour(*ctx.swarm, lane_rule(lane_).member);
    if (!behaviour) {
      reply_(std::unexpected(behaviour.error()));
      return;
    }
    // The request id is the table key and exists only after the send, so the entry is stored
    // second. Nothing suspends between the two steps, so the response event cannot be handled on
    // the strand before the entry is there.
    const auto id = ctx.swarm->request_response().send_request(*behaviour, peer_, request_);
    ctx.state.lanes[lane_].in_flight.put(id, std::move(self));
  }
  void dial_failed(NodeContext&, const core::AppError& error) override {
    reply_(std::unexpected(error));
  }
  void abandon(const core::AppError& why) noexcept override { reply_(std::unexpected(why)); }

  void answer(core::Result<core::Bytes> result) { reply_(std::move(result)); }

 private:
  Lane lane_;
  RequestAnswer reply_;
  core::Bytes request_;
  PeerId peer_;
};

}  // namespace

Task<void> send_lane_request(NodeContext& ctx, Lane lane, RequestAnswer reply,
                             std::vector<Multiaddr> extra, core::Bytes request, PeerId peer) {
  const LaneRule& rule = lane_rule(lane);
  std::vector<Multiaddr> candidates;
  try {
    if (lane == Lane::DeviceSync) {
      // The lambda runs off the strand and holds its own copies of the directory and the peer;
      // `peer` itself is needed again after the wait.
      auto work = [state = &ctx.state, dir = ctx.profile_dir, peer, clock = &ctx.clock]() {
        return device_sync_candidates(*state, dir, peer, *clock);
      };
      // The running task is a named local for the same GCC 12 reason as in
      // dialable_peer_candidates.
      auto running = on_blocking_pool(ctx, std::move(work));
      candidates = co_await std::move(running);
    } else {
      // A bootstrap node asked for TURN credentials is a DHT server too.
      const bool add_to_kademlia =
          lane == Lane::TurnCredentials && ctx.state.helpers.is_bootstrap(peer);
      auto reading = dialable_peer_candidates(ctx, peer, std::move(extra), add_to_kademlia);
      candidates = co_await std::move(reading);
    }
  } catch (const std::exception& error) {
    // The blocking task could not run; the asker still gets its answer.
    reply(std::unexpected(
        core::AppError::internal(std::string("dial candidates unavailable: ") + error.what())));
    co_return;
  }
  // The reply moves into the job only now, because the catch branch above still needs it to answer
  // the asker.
  auto job = std::make_unique<ProtocolJob>(lane, std::move(reply), std::move(request), peer);
  // Asked after the wait, since a connection may have come up or closed while the candidates were
  // read. From here to the push nothing suspends, so a connection event cannot slip in between and
  // leave the job parked with nothing to release it.
  const bool connected = ctx.swarm->is_connected(peer);
  // Lanes with this rule refuse an empty list even over an open connection. The others use the
  // connection first and meet the same refusal further down only when there is none.
  if (rule.empty_list_first && candidates.empty()) {
    job->dial_failed(ctx, core::AppErrorKind::PeerNotReachable);
    co_return;
  }
  if (connected) {
    // The pointer is taken before `job` is moved from, so the call does not go through an emptied
    // unique_ptr.
    auto* raw = job.get();
    raw->send_now(ctx, std::move(job));
    co_return;
  }
  if (candidates.empty()) {
    job->dial_failed(ctx, core::AppErrorKind::PeerNotReachable);
    co_return;
  }
  auto dialled = ctx.swarm->dial(libp2p::DialOpts::to_peer(peer, candidates));
  // For example, a second request to a peer whose dial is still running gets
  // DialPeerConditionFalse. A lane that joins dials parks it to wait for that dial; in any other
  // lane the asker gets the refusal as an error.
  const bool joined = !dialled &&
                      dialled.error().kind == libp2p::DialErrorKind::DialPeerConditionFalse &&
                      rule.joins_dial;
  if (!dialled && !joined) {
    // This job has not entered the queue, so handle_dial_refusal, which answers the work already
    // parked for the peer, does not reach it. Its asker gets the dial error's text instead of
    // PeerNotReachable.
    job->dial_failed(ctx, core::AppError::internal(dialled.error().display()));
    handle_dial_refusal(ctx, peer, dialled.error());
    co_return;
  }
  if (rule.extends_dialing) {
    auto& set = ctx.state.dialing_addrs.get_or_insert(
        peer, [] { return AddrSet{kMaxAddrsPerPeer}; }, [](auto&&) {});
    for (const auto& addr : candidates) {
      set.insert(addr);
    }
  }
  ctx.state.lanes[lane].queued.push(peer, std::move(job));
}

// The request-response behaviour of an own protocol member: install_node_behaviours adds the
// own protocols first, in table order, so the member's row index is its behaviour index.
core::Result<std::size_t> own_behaviour(libp2p::Swarm& swarm, std::string_view member) {
  const auto rows = own_protocols();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].member != member) {
      continue;
    }
    try {
      // The row index is only an assumption about the install order, so the name at that index is
      // checked before it is used. A mismatch or an index out of range ends in the error below,
      // rather than sending on another protocol.
      if (swarm.request_response().config(i).member == member) {
        return i;
      }
    } catch (const std::out_of_range&) {
    }
    break;
  }
  return core::fail(core::AppError::internal("protocol not installed: " + std::string(member)));
}

std::vector<Multiaddr> device_sync_candidates(const NodeState& state,
                                              const std::filesystem::path& profile_dir,
                                              const PeerId& peer, const core::Clock& clock) {
  std::vector<Multiaddr> list;
  // Known addresses go in first, and unique_addrs keeps first occurrences, so they stay ahead of
  // the stored routes.
  if (const auto* known = state.peer_dial_addrs.find(peer)) {
    known->for_each([&](const Multiaddr& addr) { list.push_back(addr); });
  }
  if (auto db = storage::open_db(profile_dir)) {
    if (auto policy = storage::get_connect_policy(*db)) {
      if (auto stored = storage::dial_addrs_for_peer(
              *db, peer.to_string(), {}, storage::connect_policy_lan_only(*policy), clock)) {
        std::size_t taken = 0;
        for (const auto& text : *stored) {
          if (taken == 8) {
            break;
          }
          // Counted before parsing, so a text that does not parse still uses up one of the eight
          // places: with ten stored routes and the second unreadable, seven are added.
          ++taken;
          if (auto addr = Multiaddr::parse(text)) {
            list.push_back(std::move(*addr));
          }
        }
      }
    }
  }
  std::vector<Multiaddr> dialable;
  for (auto& addr : list) {
    if (is_dialable_addr(addr)) {
      dialable.push_back(std::move(addr));
    }
  }
  std::vector<Multiaddr> out;
  for (auto& addr : unique_addrs(std::move(dialable))) {
    if (!addr.contains(address::Protocol::P2pCircuit) && multiaddr_has_private_ip(addr)) {
      out.push_back(std::move(addr));
    }
  }
  return out;
}

Task<void> send_device_pair_request(NodeContext& ctx, SendDevicePairRequest command) {
  co_await send_lane_request(
      ctx, Lane::DevicePair, answer_bytes(BytesAnswer(std::move(command.reply))),
      std::move(command.extra_addrs), std::move(command.request), std::move(command.peer));
}

Task<void> send_device_sync_request(NodeContext& ctx, SendDeviceSyncRequest command) {
  // The extra addresses are left empty because the device-sync branch of send_lane_request does
  // not read them.
  co_await send_lane_request(ctx, Lane::DeviceSync,
                             answer_bytes(BytesAnswer(std::move(command.reply))), {},
                             std::move(command.request), std::move(command.peer));
}

Task<void> send_chat_restore_request(NodeContext& ctx, SendChatRestoreRequest command) {
  co_await send_lane_request(
      ctx, Lane::ChatRestore, answer_bytes(BytesAnswer(std::move(command.reply))),
      std::move(command.extra_addrs), std::move(command.request), std::move(command.peer));
}

Task<void> request_turn_credentials(NodeContext& ctx, RequestTurnCredentials command) {
  co_await send_lane_request(
      ctx, Lane::TurnCredentials, answer_bytes(BytesAnswer(std::move(command.reply))),
      std::move(command.extra_addrs), std::move(command.request), std::move(command.peer));
}

bool complete_lane_request(NodeContext& ctx, const libp2p::RequestResponseEvent& event) {
  // The event's member name picks the lane, and the request id is then looked up in that lane's
  // table alone. A member of no listed lane returns false with every table untouched.
  const auto* lane = std::find_if(kRequestLanes.begin(), kRequestLanes.end(),
                                  [&](Lane l) { return lane_rule(l).member == event.member; });
  if (lane == kRequestLanes.end()) {
    return false;
  }
  return complete_in_flight<ProtocolJob>(
      ctx.state.lanes[*lane].in_flight, event,
      [](ProtocolJob& job, const auto& bytes) { job.answer(bytes); });
}

}  // namespace halvo::p2p
