// The workers that carry this node's signed HTTPS requests to helper nodes ("/presence" and
// "/route-query"), off the node strand and off the blocking pool that the strand waits on.
//
// A request is a job for a small set of worker threads behind a bounded queue, not a thread of
// its own: a node with many contacts waiting for routes would otherwise start a thread per
// contact on every maintenance pass. Every job ends in exactly one node command posted on the
// command channel (HttpsPresenceDone or HttpsRouteQueryDone), a refused job (full queue) too,
// at once with an error; the command is dropped when the channel has closed.
//
// Lifetime: the jobs run on a bounded worker kit (core/bounded_workers.h); the node runtime owns
// the node's kit and joins it at stop. Destroying the workers stops the kit, drops the jobs not
// yet started and does not wait for the running request: that job holds the kit until it ends
// (bounded by the client's time limits), and whoever holds the kit last joins its threads.
#pragma once

#include <cstddef>
#include <functional>  // std::move_only_function
#include <memory>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/bounded_workers.h"
#include "core/channel.h"
#include "libp2p/identity.h"
#include "p2p/base/commands.h"
#include "p2p/link/helper_https.h"
#include "records/presence_announcement.h"
#include "records/route_query.h"

namespace halvo::p2p {

inline constexpr std::size_t kHelperHttpsWorkerThreads = 2;
inline constexpr std::size_t kHelperHttpsQueueCapacity = 16;

class HelperHttpsWorkers {
 public:
  using Job = std::move_only_function<void()>;

  // Runs the jobs on a kit of its own: up to `threads` threads over a queue of `capacity` jobs.
  static std::shared_ptr<HelperHttpsWorkers> start(
      std::size_t threads = kHelperHttpsWorkerThreads,
      std::size_t capacity = kHelperHttpsQueueCapacity);
  // Runs the jobs on `kit`, which its other owner (the node runtime) joins.
  static std::shared_ptr<HelperHttpsWorkers> over(std::shared_ptr<core::BoundedWorkers> kit);
  ~HelperHttpsWorkers();
  HelperHttpsWorkers(const HelperHttpsWorkers&) = delete;
  HelperHttpsWorkers& operator=(const HelperHttpsWorkers&) = delete;

  // Queues a job; false (the job is not kept) when the queue is full or closed.
  [[nodiscard]] bool submit(Job job);

  // The kit of a node's helper requests.
  static std::shared_ptr<core::BoundedWorkers> make_kit(
      std::size_t threads = kHelperHttpsWorkerThreads,
      std::size_t capacity = kHelperHttpsQueueCapacity);

 private:
  explicit HelperHttpsWorkers(std::shared_ptr<core::BoundedWorkers> kit) : kit_(std::move(kit)) {}
  std::shared_ptr<core::BoundedWorkers> kit_;
};

// What a request job takes along: its own copies only, nothing of the node state.
struct HelperRequestJob {
  core::Sender<NodeCommand> commands;
  libp2p::Keypair identity;  // the node's libp2p key, which signs the request
  PeerId helper;
  std::vector<address::Multiaddr> endpoints;  // the helper's TLS WebSocket addresses
  HelperHttpsContext https;
};

// The bodies of the two jobs: one signed request each, then one posted command.
void https_presence_publish(HelperRequestJob job,
                            const records::PresenceAnnouncementRequest& announcement);
void https_route_query(HelperRequestJob job, const PeerId& target, RouteQueryPurpose purpose,
                       const records::RouteQueryRequest& query);

// Queue the request on `workers`. Nothing happens for an empty endpoint list; a full queue
// posts the failure command at once.
void spawn_https_helper_thread(HelperHttpsWorkers& workers, HelperRequestJob job,
                               records::PresenceAnnouncementRequest announcement);
void spawn_route_query_https_thread(HelperHttpsWorkers& workers, HelperRequestJob job,
                                    PeerId target, records::RouteQueryRequest query,
                                    RouteQueryPurpose purpose);

}  // namespace halvo::p2p
