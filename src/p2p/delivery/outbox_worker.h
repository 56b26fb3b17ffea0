// The outbox worker: the one long-lived task per node that turns due outbox rows into delivery
// attempts. It drains every due row at start and every 10 s, drains one peer's rows when a wake
// names that peer, and every 45 s asks the node for route hints about up to three peers with
// waiting rows.
//
// A drain collects its jobs, then runs one delivery operation per job: at most 8 at once (one
// semaphore shared by every drain of the worker), and per target peer in collection order, each
// job waiting until its predecessor to the same peer has released it (after the predecessor's
// live routes) or 15 s after the predecessor began. A drain returns only when all of its operations
// have ended; drains never overlap, so timer ticks that fall due meanwhile are skipped and wakes
// queue up, a peer at most once (its one drain takes all of its rows). A peer that answered
// "not now" is held (peer_pacing.h): its jobs are passed over until the hold ends, which queues
// a wake of that peer.
//
// Time comes from the injected clock only, so tests run the worker on virtual time.
//
// Threading: run_outbox_worker and every hook run on one strand (the worker's executor).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/app_error.h"
#include "core/channel.h"
#include "core/clock.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/delivery/delivery_sync.h"
#include "p2p/delivery/outbox_job.h"
#include "p2p/delivery/peer_pacing.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kOutboxDrainPeriod{10};
inline constexpr std::chrono::seconds kRouteHintPeriod{45};
inline constexpr std::chrono::seconds kRouteHintCooldown{120};
inline constexpr std::chrono::seconds kPredecessorWaitLimit{15};
inline constexpr std::size_t kDeliveryPermits = 8;
inline constexpr std::size_t kRouteHintPeersPerPass = 3;
inline constexpr std::int64_t kRouteHintJitterModulusMs = 5001;

// What one delivery operation hands to its attempt.
struct DeliveryAttempt {
  OutboxDrainKind kind;
  std::uint64_t drain_number = 0;
  // Fired by the attempt once its live routes have been tried; dropped (and so fired) when the
  // attempt ends, whichever comes first. It releases the next job to the same peer.
  CompletionSender live_routes_done;
};

// The worker's links to the store and the node, as callables so that tests script them.
struct OutboxWorkerHooks {
  // The jobs of one drain, in row order; none while the profile is locked. An error ends the
  // drain with its text.
  std::function<Task<core::Result<std::vector<OutboxJob>>>(const OutboxDrainKind&)> collect_jobs;
  // One delivery attempt, run to its end.
  std::function<Task<void>(OutboxJob, DeliveryAttempt)> deliver;
  // Peer id texts of the peers with waiting rows, oldest first; a failure gives none.
  std::function<Task<std::vector<std::string>>()> pending_peers;
  // Posts one route-hint request to the node; false when the command channel is closed.
  std::function<bool(const address::PeerId&)> request_route_hints;
  // Makes the peer's parked rows due again. Asked before a strong peer wake that came while a
  // row of that peer was in flight: the wake's drain would otherwise pass over the row which
  // that attempt parked after the wake; none: not asked.
  std::function<Task<void>(const address::PeerId&)> unpark_peer;
  // Told of every strong wake as it arrives, before its drain (which passes over the rows whose
  // attachment stream still runs); none: not told.
  std::function<void(const address::PeerId&)> peer_reachable;
  // The holds of peers that answered "not now" (shared with the attempts, which note them): no
  // attempt to a held peer starts, and the peer's rows are drained again when its hold ends;
  // none: no peer is held.
  std::shared_ptr<PeerPacing> pacing;
};

struct OutboxWorkerConfig {
  boost::asio::any_io_executor executor;
  const core::Clock* clock = nullptr;  // outlives the worker
  OutboxWorkerHooks hooks;
  // The drain numbers, shared with the node's mailbox job tokens so the two never collide.
  std::shared_ptr<std::atomic<std::uint64_t>> drain_numbers;
  // Draws which of the three branches a pass tries first (0 drain tick, 1 wake, 2 route-hint
  // tick); random by default so that none starves.
  std::function<std::size_t()> branch_start;
};

// Runs until every sender of `wakes` is gone ("outbox worker exited").
Task<void> run_outbox_worker(OutboxWorkerConfig config, core::Receiver<OutboxPeerWake> wakes);

// The next drain number; the counter starts at 1.
[[nodiscard]] std::shared_ptr<std::atomic<std::uint64_t>> make_drain_counter();

}  // namespace halvo::p2p
