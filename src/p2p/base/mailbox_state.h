// The node's mailbox tables: the health of each mailbox host (failure streaks, parking), the
// proven HTTPS route lease, the hosts' stored item lifetimes, the deposits that wait for a
// host's answer and the ids of drained items the next drain acknowledges. Plain members of
// NodeState, touched only on the node strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "address/peer_id.h"
#include "p2p/base/bounded.h"
#include "p2p/base/commands.h"
#include "p2p/base/node_tables.h"

namespace halvo::p2p {

inline constexpr std::size_t kMaxMailboxHosts = 1024;
inline constexpr std::size_t kMaxMailboxPuts = 4096;
// Health batch ids remembered per host so that the jobs of one round count as one failure.
inline constexpr std::size_t kMailboxFailureBatchMemory = 64;
// Message drains asked at once after an answer, before a timer's drain must go ahead again.
inline constexpr std::uint32_t kMaxMessageDrainFollowUps = 64;

struct MailboxLease {
  address::PeerId host;
  std::chrono::steady_clock::time_point expires;
};

// A put sent over the mailbox protocol whose depositor waits for the host's answer.
struct PendingMailboxPut {
  MailboxDepositReply reply;
  std::int64_t ttl_seconds = 0;
};

struct MailboxState {
  using Instant = std::chrono::steady_clock::time_point;
  template <class V>
  using HostMap = BoundedMap<address::PeerId, V>;

  // A drained item was handled: the next drain acknowledges it, so that the host deletes it.
  void acknowledge(const std::string& item_id) { pending_acks.insert(item_id); }

  HostMap<std::uint32_t> target_failure_streaks{kMaxMailboxHosts};
  HostMap<Instant> target_parked_until{kMaxMailboxHosts};
  HostMap<std::deque<std::uint64_t>> target_failure_batches{kMaxMailboxHosts};
  HostMap<std::uint32_t> data_plane_failure_streaks{kMaxMailboxHosts};
  HostMap<Instant> data_plane_parked_until{kMaxMailboxHosts};
  std::optional<MailboxLease> https_lease;
  // The item lifetime each host's stored record asks for, in seconds.
  HostMap<std::int64_t> ttl_by_host{kMaxMailboxHosts};
  // Outbound request id -> the depositor waiting for the put_ack.
  BoundedMap<std::uint64_t, PendingMailboxPut> pending_puts{kMaxMailboxPuts};
  // The ids of drained items handled since the last drain asked (kMaxPendingMailboxAcks).
  BoundedSet<std::string> pending_acks{kMaxPendingMailboxAcks};
  // Outbound request ids of the drains in flight over the mailbox protocol.
  BoundedSet<std::uint64_t> drains_in_flight{kMaxMailboxPuts};
  // When the signal class was last drained.
  std::optional<Instant> last_signal_drain;
  // Whether WebRTC signalling waits for a peer's signal at `now`, which makes the signal class
  // due at every drain. The WebRTC route sets it when it is made (webrtc/data_route.h); unset,
  // no signalling is under way.
  std::function<bool(Instant now)> signalling_in_progress;
  // The newest HTTPS mailbox job that succeeded per host, by the pool's job number: a failure
  // of an older job that ends after it does not count against the host.
  HostMap<std::uint64_t> newest_https_success{kMaxMailboxHosts};
  // Picks among cooled hosts when only cooled ones are left; only grows.
  std::uint64_t cooled_rotation = 0;
  // A message drain over HTTPS waits for its answer (one message drain at a time).
  bool https_message_drain_in_flight = false;
  // The acknowledgements the message drain in flight carried, and how many drains in a row were
  // asked right after an answer instead of by a timer.
  std::vector<std::string> message_drain_acks;
  std::uint32_t message_drain_follow_ups = 0;
  // The last failure token drawn for the node's own mailbox jobs (mailbox_https_jobs.h).
  std::uint64_t last_failure_token = 0;
  // The last number drawn by the deposits that rotate through the hosts by a number of their
  // own (live-call signals, missed-call notices); the first draw gives 1.
  std::uint64_t last_deposit_sequence = 0;
};

}  // namespace halvo::p2p
