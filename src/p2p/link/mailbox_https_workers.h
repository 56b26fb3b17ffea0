// The worker pool that carries the node's mailbox requests over HTTPS: two long-lived threads
// fed by one bounded first-in first-out queue of 16 jobs. Mailbox requests block for seconds,
// so the node never runs them itself; it queues a job and learns the outcome through the job's
// completion callback, which must hand the outcome back to the node (a node command) rather
// than touch node state.
//
// Every job ends in exactly one callback: on a worker thread after its request, or at once on
// the submitting thread when the queue is full ("mailbox HTTPS request queue full") or closed
// ("mailbox HTTPS request queue unavailable"). The submitter never blocks. Jobs waiting when the
// pool is destroyed are answered "mailbox HTTPS request queue unavailable"; a running request
// ends by its own time limit and its callback still runs.
//
// The jobs run on a bounded worker kit (core/bounded_workers.h), whose other owner (the node
// runtime) joins it at stop; a running job holds the kit until it ends, so destroying the pool
// never waits for it. Thread names: "halvo-mbhttps-" and the index, the kernel keeping 15 bytes
// of a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>  // std::move_only_function
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/app_error.h"
#include "core/bounded_workers.h"
#include "libp2p/identity.h"
#include "p2p/base/https_client.h"
#include "p2p/link/crypto_http.h"
#include "records/mailbox_request.h"
#include "records/mailbox_response.h"

namespace halvo::p2p {

inline constexpr std::size_t kMailboxHttpsWorkerThreads = 2;
inline constexpr std::size_t kMailboxHttpsQueueCapacity = 16;
inline constexpr std::string_view kMailboxHttpsThreadPrefix = "halvo-mbhttps-";

// How the outcome came about.
enum class MailboxJobPath : std::uint8_t {
  Https = 2,  // the HTTPS request decided it
  CryptoHttp = 3,
  Refused = 5,  // the job never ran (queue full or closed)
};

struct MailboxHttpsOutcome {
  // The number of jobs the pool had taken before this one; none for a refused job.
  std::optional<std::uint64_t> sequence;
  core::Result<records::WebRtcMailboxResponse> result;
  MailboxJobPath path = MailboxJobPath::Https;
};

// A C-HTTP attempt after a failed HTTPS one gets this long in all.
inline constexpr std::chrono::milliseconds kMailboxChttpTimeLimit{8000};

// The two roads to a helper's mailbox: its HTTPS "/mailbox" URL and its C-HTTP endpoint.
struct MailboxRoads {
  std::optional<std::string> https_url;
  std::optional<std::string> chttp_endpoint;
  [[nodiscard]] static MailboxRoads of(std::span<const address::Multiaddr> addrs);
};

struct MailboxAttempt {
  core::Result<records::WebRtcMailboxResponse> result;
  MailboxJobPath path = MailboxJobPath::Https;
};

// Sends `request` over HTTPS; when that fails and the helper has a C-HTTP endpoint, signs it
// again and sends it over C-HTTP (path CryptoHttp, whatever its outcome). Both failing give
// "mailbox HTTPS failed: <HTTPS error>; C-HTTP failed: <C-HTTP error>". Blocking.
[[nodiscard]] MailboxAttempt send_mailbox_request(
    const MailboxRoads& roads, const address::PeerId& helper, const libp2p::Keypair& identity,
    const records::WebRtcMailboxRequest& request, const HttpsSettings& settings,
    const ChttpContext& chttp, std::chrono::milliseconds chttp_limit = kMailboxChttpTimeLimit);

struct MailboxHttpsJob {
  // The helper's TLS WebSocket addresses, which give its HTTPS URL and its C-HTTP endpoint.
  std::vector<address::Multiaddr> addresses;
  address::PeerId helper;
  libp2p::Keypair identity;  // signs the request
  records::WebRtcMailboxRequest request;
  std::move_only_function<void(MailboxHttpsOutcome)> on_done;
};

class MailboxHttpsWorkers {
 public:
  // What a worker does with a job; the default sends it with send_mailbox_request.
  using Sender =
      std::function<core::Result<records::WebRtcMailboxResponse>(const MailboxHttpsJob&)>;
  using RoadSender = std::function<MailboxAttempt(const MailboxHttpsJob&)>;

  // Starts the threads over a queue of `capacity` jobs, sending with `settings`
  // (mailbox_https_settings applied) and C-HTTP after a failure, with a chunk-size cache that
  // the pool's jobs share.
  static std::shared_ptr<MailboxHttpsWorkers> start(
      HttpsSettings settings, std::size_t threads = kMailboxHttpsWorkerThreads,
      std::size_t capacity = kMailboxHttpsQueueCapacity);
  // A sender whose every outcome has path Https.
  static std::shared_ptr<MailboxHttpsWorkers> start_with(
      Sender sender, std::size_t threads = kMailboxHttpsWorkerThreads,
      std::size_t capacity = kMailboxHttpsQueueCapacity);
  static std::shared_ptr<MailboxHttpsWorkers> start_with_roads(
      RoadSender sender, std::size_t threads = kMailboxHttpsWorkerThreads,
      std::size_t capacity = kMailboxHttpsQueueCapacity);
  // As start, on `kit` (made by make_kit), which its other owner joins.
  static std::shared_ptr<MailboxHttpsWorkers> over(std::shared_ptr<core::BoundedWorkers> kit,
                                                   HttpsSettings settings);
  static std::shared_ptr<core::BoundedWorkers> make_kit(
      std::size_t threads = kMailboxHttpsWorkerThreads,
      std::size_t capacity = kMailboxHttpsQueueCapacity);
  ~MailboxHttpsWorkers();
  MailboxHttpsWorkers(const MailboxHttpsWorkers&) = delete;
  MailboxHttpsWorkers& operator=(const MailboxHttpsWorkers&) = delete;

  void submit(MailboxHttpsJob job);

  struct Shared;

 private:
  MailboxHttpsWorkers(std::shared_ptr<core::BoundedWorkers> kit, std::shared_ptr<Shared> shared)
      : kit_(std::move(kit)), shared_(std::move(shared)) {}
  static std::shared_ptr<MailboxHttpsWorkers> make(std::shared_ptr<core::BoundedWorkers> kit,
                                                   RoadSender sender);
  std::shared_ptr<core::BoundedWorkers> kit_;
  std::shared_ptr<Shared> shared_;
};

inline constexpr std::string_view kMailboxQueueFull = "mailbox HTTPS request queue full";
inline constexpr std::string_view kMailboxQueueUnavailable =
    "mailbox HTTPS request queue unavailable";

}  // namespace halvo::p2p
