// The node handle P2pRuntime and the node runtime that it fronts.
//
// start_node_runtime loads (or creates) the profile's identity on the calling thread, then
// starts the node thread: an io_context run by two worker threads and a small blocking pool,
// on which the swarm task runs until it ends. The handle is returned at once; commands posted
// before the run loop starts wait in the channel.
//
// The rest of the program reaches the node only through the handle: it posts NodeCommand
// values, and an operation that needs an answer waits on a one-shot reply with its limit. A
// closed channel, a dropped reply or a missed limit is PeerNotReachable. The waiting operations
// block their calling thread; never call them on the node's own threads.
//
// A stored identity key that cannot be read refuses the start: the handle then belongs to a
// node that never ran (stopped at once, every command PeerNotReachable), so the profile keeps
// its identity for the next start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/channel.h"
#include "core/clock.h"
#include "libp2p/mdns_service.h"
#include "p2p/base/clock_skew.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/base/published_tables.h"
#include "p2p/node/steps.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

// How long each waiting operation waits for the node's answer.
struct ReplyLimits {
  std::chrono::milliseconds dial_address{6000};
  std::chrono::milliseconds refresh_relay_reservations{10000};
};

// Set once by the node thread, as its last act (after its runtime is gone).
class StoppedFlag {
 public:
  void set();
  [[nodiscard]] bool is_set() const noexcept { return value_.load(); }
  // True when set within `limit` (returns as soon as it is set).
  [[nodiscard]] bool wait_for(std::chrono::milliseconds limit);

 private:
  std::atomic<bool> value_{false};
  std::mutex mutex_;  // pairs with changed_; value_ is written under it
  std::condition_variable changed_;
};

struct NodeRuntimeOptions {
  std::filesystem::path profile_dir;
  std::shared_ptr<const ProfileRuntimeView> profile;
  UiEventSink ui_events;
  // The node's time; must outlive the node thread.
  const core::Clock* clock = &core::SystemClock::instance();
  ClockSkewStore* clock_skew = &ClockSkewStore::process();
  NodeSteps steps = NodeSteps::defaults();
  ReplyLimits limits;
  // Local discovery over mDNS on the link. Off when absent: the program turns it on
  // (app::p2p_node_starter's caller); tests leave it off unless they run in namespaces of
  // their own, so that nothing they start multicasts on the host's network.
  std::optional<libp2p::MdnsConfig> local_discovery;
  // The CA bundle that signed HTTPS requests to helper nodes trust (tests); none: the system's.
  std::optional<std::filesystem::path> helper_ca_file;
  // The store connections the node, its outbox worker and its handlers borrow; the program
  // passes the pool its commands borrow from too, so that a step finds the connection that
  // committed last with its pages still cached (storage/store_pool.h). None: one of its own.
  std::shared_ptr<storage::StorePool> stores;
};

// The record of one peer's chat channel, as the node classified its connection.
using PeerChannelRecord = PeerRoute;

// One peer's presence: the rank of the contact list's presence kinds (0 offline to 5 online on
// the LAN) and the time it was last seen (RFC 3339).
struct PeerPresenceSnapshot {
  std::string peer_id;
  int kind = 0;
  std::optional<std::string> last_seen_at;
};

// One relay reservation as the node last published it.
struct RelayReservationSnapshot {
  PeerId relay_peer_id;
  RelayReservationRecord record;
};

// The node's part of the application status.
struct NodeStatusSummary {
  std::string p2p_node_status = "running";
  std::vector<std::string> listen_addresses;
  std::vector<std::string> p2p_listen_addresses_circuit;  // those through a relay circuit
  std::vector<std::string> transport_protocols{"tcp", "quic"};
  std::string reachability_status = "unknown";
  std::string connect_policy = "standard";
  std::uint64_t connected_peers = 0;
  std::uint64_t active_relay_reservations = 0;
  std::uint64_t known_contact_routes = 0;
};

class P2pRuntime {
 public:
  // `clock` (monotonic time of the back-off throttle, wall time of default channel records)
  // outlives the handle. `published`: the node's published tables; fresh (empty) ones when
  // none are given. `stores`: the store connections the handle shares with its node; without
  // one each step opens its own.
  P2pRuntime(std::filesystem::path location, std::optional<PeerId> local_peer_id,
             core::Sender<NodeCommand> commands, core::Sender<OutboxPeerWake> outbox_wakes,
             std::shared_ptr<StoppedFlag> stopped, ReplyLimits limits,
             const core::Clock& clock = core::SystemClock::instance(),
             std::shared_ptr<NodePublishedTables> published = {},
             std::shared_ptr<storage::StorePool> stores = {});
  P2pRuntime(const P2pRuntime&) = delete;
  P2pRuntime& operator=(const P2pRuntime&) = delete;

  [[nodiscard]] const std::filesystem::path& location() const noexcept { return location_; }
  // None when the node was refused its identity and never started.
  [[nodiscard]] const std::optional<PeerId>& local_peer_id() const noexcept {
    return local_peer_id_;
  }

  // Queues a command; false when the node has ended.
  bool post(NodeCommand command) const { return commands_.send(std::move(command)); }
  // ---- outbox wakes ----
  // Wakes the outbox worker for a peer id text; a text that is not a peer id is dropped, a
  // closed channel is logged.
  void queue_outbox_peer_wake(std::string_view peer_id) const;
  // Wakes every member of the chat that is not blocked. Fails only on the store.
  [[nodiscard]] core::Result<void> wake_outbox_for_chat(std::string_view chat_id) const;
  // The same for members the caller has read already (storage::chat_transport_peers).
  void wake_outbox_for_chat_peers(std::string_view chat_id,
                                  const std::vector<std::string>& peer_ids) const;
  // One wake per peer with a pending or sent row; every failure is silent.
  void wake_pending_outbox() const;
  // Makes pending rows with no or a short (at most 300 s) back-off, and rows parked for a
  // network event, due at once, at most once every 5 s (the first call after a start always
  // runs). True when it ran the update. With `gated` false it runs regardless of the last call
  // (a proxy healthy again: its outage parked rows after any earlier reset).
  bool reset_outbox_backoff(bool gated = true);
  // The way out works again (the proxy in force turned healthy): the node dials its helper
  // nodes at once and lets the waiting rows go once that reconnect settles (WayOutRestored).
  // When the node has ended and cannot take the command, the rows are made due and woken here.
  void note_way_out_restored();

  // Dials a multiaddr text; waits at most 6 s.
  [[nodiscard]] core::Result<void> dial_address(std::string address) const;
  // Asks for a presence probe of the peer without waiting; a text that is not a peer id or a
  // node that has ended is PeerNotReachable.
  [[nodiscard]] core::Result<void> refresh_presence(std::string_view peer_id) const;
  // Renews the relay reservations; waits at most 10 s.
  // The number of relay reservation attempts the forced round started.
  [[nodiscard]] core::Result<std::uint64_t> refresh_relay_reservations() const;

  // Asks the node to end and waits at most `limit` for its thread to finish; true when it did.
  // Never forces the node: one that misses the limit ends when it reaches the command.
  [[nodiscard]] bool stop(std::chrono::milliseconds limit) const;
  [[nodiscard]] bool stopped() const noexcept { return stopped_->is_set(); }

  // ---- snapshots of the published tables (runtime_snapshots.cpp) ----
  // Each locks one table, copies and unlocks; none waits for the node, and after the node has
  // ended they read what it last published. A poisoned lock gives the neutral value named.
  // The listen address texts in text order; empty list.
  [[nodiscard]] std::vector<std::string> listen_addresses() const;
  // Every connected-peer entry in text order; empty list.
  [[nodiscard]] std::vector<std::string> connected_peer_entries() const;
  // The peer ids of the "libp2p:" entries, prefix removed, in text order; empty list.
  [[nodiscard]] std::vector<std::string> connected_libp2p_peers() const;
  // Whether the text is one of connected_libp2p_peers; false.
  [[nodiscard]] bool is_connected_libp2p_peer(std::string_view peer_id) const;
  // Every reservation record in relay order; empty list.
  [[nodiscard]] std::vector<RelayReservationSnapshot> relay_reservations() const;
  // The records that are pending or active; 0.
  [[nodiscard]] std::uint64_t active_relay_reservation_count() const;
  // Unknown.
  [[nodiscard]] Reachability reachability() const;
  // The peer ids of the peers with an open WebRTC data channel, in text order; empty list.
  [[nodiscard]] std::vector<std::string> webrtc_peers() const;
  // Whether the peer is present (online): connected, or holding a live presence lease.
  [[nodiscard]] bool is_peer_present(std::string_view peer_id) const;
  // What the node knows of each peer's presence: connected peers online, leased peers online
  // while the lease lasts, then recently online, then last seen; in peer text order.
  [[nodiscard]] std::vector<PeerPresenceSnapshot> peer_presence() const;
  // The peer's current channel record, else its last live one; a text that is not a peer id,
  // a peer in neither or a poisoned lock gives {now, direct, unknown scope, channel unknown
  // when `connected`, else none}.
  [[nodiscard]] PeerChannelRecord peer_channel(std::string_view peer_id, bool connected) const;
  // peer_channel(connected) of each connected libp2p peer, in text order, with its peer id.
  [[nodiscard]] std::vector<std::pair<std::string, PeerChannelRecord>> peer_channels_of_connected()
      const;
  // The delivery path a direct chat with the peer uses now: the kind of its current channel,
  // else "web_rtc" while a data channel of the peer is open; none without either.
  [[nodiscard]] std::optional<TransportKind> chat_delivery_path(std::string_view peer_id) const;
  // The node's status for the application status; reads the profile database for the contact
  // route count (0 on failure) and the connect policy ("standard" on failure).
  [[nodiscard]] NodeStatusSummary node_status_summary() const;

 private:
  std::filesystem::path location_;
  std::optional<PeerId> local_peer_id_;
  core::Sender<NodeCommand> commands_;
  core::Sender<OutboxPeerWake> outbox_wakes_;
  std::shared_ptr<StoppedFlag> stopped_;
  ReplyLimits limits_;
  const core::Clock* clock_;
  std::mutex backoff_mutex_;                   // guards last_backoff_reset_
  std::optional<Instant> last_backoff_reset_;  // none: no reset since the start
  std::shared_ptr<NodePublishedTables> published_;
  std::shared_ptr<storage::StorePool> stores_;
};

// Starts the node of a profile folder and returns its handle at once (blocking only for the
// identity file).
[[nodiscard]] std::shared_ptr<P2pRuntime> start_node_runtime(NodeRuntimeOptions options);

}  // namespace halvo::p2p
