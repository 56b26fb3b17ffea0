// NodeState: the one mutable record of a running node besides the swarm. The swarm task creates
// it once, owns it for the node's life and lends it by exclusive reference to the command
// dispatcher, the swarm-event handler and the timer steps, one at a time, on the node strand;
// nothing else touches it, so its plain tables take no lock. The shared WebRTC tables carry
// their own lock (held only for one lookup or update).
//
// The domains' tables are grouped in one state struct per domain (relays, presence, mailbox and
// the others below); the capacities of all tables are in node_tables.h.
//
// Idle pacing reads the injected clock: elapsed time of an idle round is the larger of the
// monotonic and the wall-clock measure, so time the machine spent asleep counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "p2p/base/address_class.h"
#include "p2p/base/bounded.h"
#include "p2p/base/bridge_state.h"
#include "p2p/base/consent_table.h"
#include "p2p/base/dial_filters.h"
#include "p2p/base/helper_state.h"
#include "p2p/base/mailbox_state.h"
#include "p2p/base/node_tables.h"
#include "p2p/base/presence_tables.h"
#include "p2p/base/protocol_lanes.h"
#include "p2p/base/relay_state.h"
#include "p2p/base/route_tracker.h"
#include "p2p/base/webrtc_state.h"
#include "records/presence_announcement.h"

namespace halvo::p2p {

struct NodePublishedTables;
class FileChunkArrivals;

static_assert(ProtocolLane::kPeers == kMaxPeers &&
              ProtocolLane::kQueuedPerPeer == kMaxQueuedPerPeer &&
              ProtocolLane::kInFlight == kMaxInFlight);
// File-chunk jobs a peer may have in flight before further jobs wait in its queue.
inline constexpr std::uint32_t kFileChunkSendWindow = 3;

inline constexpr std::chrono::seconds kIdleWindow{30};
inline constexpr std::chrono::seconds kIdleRoundSpacing{600};
inline constexpr std::chrono::seconds kIdleJitterMax{119};

// A presence announcement that passed verification, kept per peer while it is fresh.
struct VerifiedPresence {
  std::vector<Multiaddr> circuit_routes;
  std::vector<std::string> announced_routes;  // the announcement's own route texts
  WallTime expires_at;
  // The signed announcement itself, handed on unchanged in route-query answers.
  std::shared_ptr<const records::PresenceAnnouncementRequest> announcement = nullptr;
};

// The presence domain's tables (presence/): its probes and requests in flight, the verified
// announcements, the route queries and their answers, and what this node announces. Other rooms
// reach them through the functions below.
struct PresenceState {
  // The circuit routes of the peer's verified announcement while it is fresh at `now`; none
  // otherwise.
  [[nodiscard]] std::vector<Multiaddr> fresh_circuit_routes(const PeerId& peer, WallTime now) const;
  // The same, and an announcement found expired is forgotten.
  [[nodiscard]] std::vector<Multiaddr> fresh_circuit_routes_or_forget(const PeerId& peer,
                                                                      WallTime now);
  // Takes the circuit route out of the peer's verified announcement and forgets the
  // announcement when no circuit route is left in it; how many routes were taken out.
  std::size_t drop_circuit_route(const PeerId& peer, const Multiaddr& route);
  // The peer's connections changed: an earlier answer to a route query about it is stale.
  void forget_route_answer(const PeerId& peer) { route_query_fresh_until.erase(peer); }
  // This node announces the route from now on, or no longer.
  void advertise_route(std::string route) { advertised_routes.insert(std::move(route)); }
  void withdraw_route(const std::string& route) { advertised_routes.erase(route); }

  PeerSet probes_in_flight{kMaxPeers};
  BoundedMap<std::uint64_t, PeerId> requests_in_flight{kMaxInFlight};
  PeerMap<VerifiedPresence> signed_cache{kMaxPeers};
  InFlight route_queries_in_flight{kMaxInFlight};  // PendingRouteQuery entries
  PresenceTables tables;
  // The node's own route texts that presence announcements publish.
  BoundedSet<std::string> advertised_routes{kMaxRelayEntries};
  // Until when an answer to a route query about the peer counts as fresh.
  PeerMap<Instant> route_query_fresh_until{kMaxPeers};
  std::optional<Instant> https_at;
  // When this node's presence was last published; cleared on the return to the foreground.
  std::optional<Instant> published_at;
};

// The calls domain's tables (calls/): the delivery attempts of each call signal and the missed-
// call notices already deposited, by call id (both cleared on the return to the foreground),
// and the TURN nodes of each peer's current call.
struct CallState {
  BoundedMap<Id16, std::uint8_t, Id16Hash> signal_states{kMaxSessions};
  BoundedMap<Id16, std::uint8_t, Id16Hash> missed_notice_states{kMaxSessions};
  // Voice-call media: the TURN nodes whose credentials went into the ICE servers of the current
  // call with each peer, until the page reports the call's ICE outcome.
  PeerMap<std::vector<PeerId>> media_turn_nodes{kMaxPeers};
};

// The chat-restore domain's table (chat_restore/): the restores of this user's chats that
// contacts asked for (chat_restore/chat_restore_service.h).
struct ChatRestoreState {
  ChatRestoreConsents consents;
};

// The own-devices domain's table (devices/): when the nearby own-device sync last started with
// each own device (devices/nearby_sync.h).
struct DeviceState {
  PeerMap<Instant> nearby_sync_stamps{kMaxPeers};
};

// A file-chunk job in flight and the peer it goes to.
struct FileChunkJobSlot {
  PeerId target;
  NodeEntryPtr job;
};

// Attachment chunks: the jobs in flight and queued per peer, those sent through a realtime
// bridge, and the order inbound chunks are stored in (handlers/file_chunk).
struct FileChunkState {
  BoundedMap<std::uint64_t, FileChunkJobSlot> jobs_in_flight{kMaxInFlight};
  PeerMap<std::uint32_t> bridge_counts{kMaxPeers};
  PeerQueues job_queues{kMaxPeers, kMaxQueuedFileChunkJobs};
  // Inbound chunks are checked and stored one after another on the chunk store line (the
  // blocking pool when the node has none), in the order they arrived: a chunk looked at while
  // its predecessor was still being stored would be answered with a gap that is not there.
  // Made by the first chunk.
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> store_order;
  // The arrival order those chunks keep while their cryptography runs side by side, and each
  // transfer's next index, for which a chunk read before its predecessor waits.
  std::shared_ptr<FileChunkArrivals> arrivals;
};

// Accepted inbound envelopes of one peer in the current rate window.
struct RateWindow {
  Instant started_at;
  std::uint32_t count = 0;
};

// The inbound rate windows of unverified senders (handlers/inbound_rate.h): per peer, all of
// them together, so that fresh peer ids, which push older windows out of the per-peer table,
// cannot multiply the per-peer allowance, and per source address group of the connection.
struct InboundRateState {
  PeerMap<RateWindow> per_peer{kMaxPeers};
  RateWindow total;
  BoundedMap<std::string, RateWindow> by_source{kMaxPeers};
};

class NodeState {
 public:
  // Draws the random extra length of an idle round (0 to 119 whole seconds).
  using JitterSource = std::function<std::chrono::seconds()>;

  // `clock` must outlive the state. `bootstrap` is the set of stored bootstrap peers.
  // `published`: the tables the node handle reads; fresh ones when none are given.
  NodeState(const core::Clock& clock, const std::vector<PeerId>& bootstrap,
            JitterSource jitter = {}, std::shared_ptr<NodePublishedTables> published = {});

  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;

  // Whether background-idle pacing applies now: backgrounded, no outbox work due, no work of
  // any protocol lane queued or in flight and the shared WebRTC tables empty.
  [[nodiscard]] bool idle_round_due(bool has_due_outbox_work);
  // Whether idle-round work may run now; starts a new round when none is open or the last one
  // is over (rounds begin 600 s plus jitter apart and are open for their first 30 s).
  [[nodiscard]] bool idle_timer_elapsed();
  // Whether the current round is in its first 30 s; never starts a round.
  [[nodiscard]] bool idle_window_open() const;
  // True once per round, 30 s or more after it started.
  [[nodiscard]] bool deep_sleep_allowed();
  // Clears the round so that the next idle_timer_elapsed starts one at once.
  void reset_idle_round();
  // The application came back to the foreground: the network may have changed, so the epoch
  // moves on (saturating) and the per-network tables (the WebRTC open cool-downs and budgets
  // among them), the presence publish stamp, the last bridge-recovery kick and the bootstrap
  // dial-lane cool-downs are cleared. Reconnecting the bootstrap nodes is the caller's.
  void return_to_foreground();
  // Forgets the TURN route health and cursors and the set of TURN nodes already probed: on the
  // return to the foreground and on every change of the application's lifecycle state.
  void forget_turn_routes();
  // Whether no dial, request or probe of the node is pending (every protocol lane idle among
  // them, as idle_round_due counts them).
  [[nodiscard]] bool has_no_work_in_flight() const;
  // File-chunk jobs in flight to the peer, over the swarm or a realtime bridge.
  [[nodiscard]] std::uint32_t peer_cooldown(const PeerId& peer) const;
  [[nodiscard]] bool bridge_peer_known(const PeerId& peer) const {
    return bridge.peer_addrs.contains(peer);
  }

  // The time left while the transport base of (peer, addr) backs off; none otherwise.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> addr_backoff_deadline(
      const PeerId& peer, const Multiaddr& addr) const;
  // The time left while the relay peer cools down; none otherwise.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> relay_peer_cooldown_remaining(
      const PeerId& relay) const;
  // At least one address keeps a transport once its peer suffix is cut, and every such address
  // backs off; addresses without a transport are passed over.
  [[nodiscard]] bool all_addrs_backing_off(const PeerId& peer,
                                           const std::vector<Multiaddr>& addrs) const;
  // A listener through the relay whose base tier is at most the address's tier.
  [[nodiscard]] bool has_equal_or_better_relay_listener(const PeerId& relay,
                                                        const Multiaddr& addr) const;

  [[nodiscard]] const core::Clock& clock() const noexcept { return *clock_; }

  // ---- addresses and waiters ----
  PeerMap<AddrSet> peer_dial_addrs{kMaxPeers};  // learned addresses of other peers
  PeerMap<AddrSet> dialing_addrs{kMaxPeers};    // addresses handed to the dial in flight
  // Explicit dials: DialAddress replies wait in connect_waiters (dial to a peer) or in
  // dial_waiters under the dial's connection id (dial to a bare address).
  PeerQueues connect_waiters{kMaxPeers, kMaxQueuedPerPeer};
  EntryQueues<std::uint64_t> dial_waiters{kMaxInFlight, kMaxQueuedPerPeer};

  // ---- the own protocols: queued until connected, then in flight ----
  // One lane per protocol (base/protocol_lanes.h); the release on a connection, the answers of
  // a failed dial and both busy checks loop over them.
  ProtocolLanes lanes;
  // The lanes' tables under the names the protocols' own code uses.
  PeerQueues& queued_direct_requests = lanes[Lane::DirectMessage].queued;
  InFlight& direct_requests_in_flight = lanes[Lane::DirectMessage].in_flight;
  PeerQueues& queued_file_chunk_requests = lanes[Lane::FileTransfer].queued;
  InFlight& file_chunk_requests_in_flight = lanes[Lane::FileTransfer].in_flight;
  PeerQueues& queued_catalog_requests = lanes[Lane::BootstrapCatalog].queued;
  InFlight& catalog_requests_in_flight = lanes[Lane::BootstrapCatalog].in_flight;
  PeerQueues& queued_read_receipts = lanes[Lane::ReadReceipt].queued;
  InFlight& read_receipts_in_flight = lanes[Lane::ReadReceipt].in_flight;
  PeerQueues& queued_profile_avatar_requests = lanes[Lane::ProfileAvatar].queued;
  PeerQueues& queued_profile_card_requests = lanes[Lane::ProfileCard].queued;
  PeerQueues& queued_call_signals = lanes[Lane::CallSignal].queued;
  InFlight& call_signals_in_flight = lanes[Lane::CallSignal].in_flight;
  PeerQueues& queued_webrtc_signals = lanes[Lane::WebRtcSignal].queued;
  InFlight& webrtc_signals_in_flight = lanes[Lane::WebRtcSignal].in_flight;
  PeerQueues& queued_turn_credential_requests = lanes[Lane::TurnCredentials].queued;
  InFlight& turn_credential_requests_in_flight = lanes[Lane::TurnCredentials].in_flight;
  PeerQueues& queued_device_pair_requests = lanes[Lane::DevicePair].queued;
  InFlight& device_pair_requests_in_flight = lanes[Lane::DevicePair].in_flight;
  PeerQueues& queued_device_sync_requests = lanes[Lane::DeviceSync].queued;
  InFlight& device_sync_requests_in_flight = lanes[Lane::DeviceSync].in_flight;
  PeerQueues& queued_chat_restore_requests = lanes[Lane::ChatRestore].queued;
  InFlight& chat_restore_requests_in_flight = lanes[Lane::ChatRestore].in_flight;

  // ---- realtime bridge ----
  // The bridge nodes, registrations and their retries, frames in flight and queued, drains and
  // the replay window (base/bridge_state.h).
  BridgeTables bridge;

  // ---- file chunks ----
  FileChunkState file_chunks;

  // ---- calls ----
  CallState calls;

  // ---- chat restore ----
  ChatRestoreState chat_restore;

  // ---- own devices ----
  DeviceState devices;

  // ---- WebRTC ----
  // The data route, the session tables, the TURN route health and probes (webrtc_state.h).
  WebRtcState webrtc;

  // ---- per network (cleared on the return to the foreground) ----
  PeerMap<Instant> network_stamps{kMaxPeers};
  PeerSet replaced_peers{kMaxPeers};

  // ---- connections ----
  // Open connections that are not relayed and whose remote address is on a private IP.
  PeerMap<std::unordered_set<ConnectionId>> peer_connections{kMaxPeers};

  // ---- relays ----
  RelayState relays;  // relay nodes, listeners, back-offs, reservations (relay_state.h)

  // ---- presence ----
  PresenceState presence;

  // ---- mailboxes ----
  MailboxState mailbox;  // host health, lease, lifetimes, deposits waiting (mailbox_state.h)

  // ---- helper nodes ----
  // Bootstrap peers and their roles, dial lanes, probes, catalogue requests (helper_state.h).
  HelperState helpers;
  // The dial in flight to each peer.
  PeerMap<StampedText> dials_in_progress{kMaxPeers};

  // ---- inbound rate limits ----
  InboundRateState inbound_rate;

  // ---- swarm-event bookkeeping (events/) ----
  // Written by the swarm-event handling, read by the dispatcher and the steps. Per-peer tables
  // hold kMaxPeers peers, per-connection, per-base and route tables kMaxRelayEntries entries;
  // each drops the entry written longest ago when full.
  // What the node handle reads (base/published_tables.h); the event handlers that change the
  // node's own tables below publish the change there.
  std::shared_ptr<NodePublishedTables> published;
  // The chat transport view of each peer, shared with the node handle behind its own lock (the
  // published channel table).
  std::shared_ptr<SharedPeerRouteTracker> peer_routes;
  // "libp2p:" followed by the peer id text, one per connected peer.
  BoundedSet<std::string> connected_peer_keys{kMaxPeers};
  // When a connection of the peer last started the profile-card and avatar exchange.
  PeerMap<Instant> profile_exchanged_at{kMaxPeers};

  // ---- plain values ----
  std::chrono::seconds idle_jitter{0};
  // When the timers (node/timers.h) last let their paced work run: the presence round, the
  // relay upkeep round, the bootstrap reconnect (cleared on the return to the foreground, so
  // that it runs at once) and the Kademlia refresh.
  std::optional<Instant> last_presence_round_at;
  std::optional<Instant> last_relay_round_at;
  std::optional<Instant> last_reconnect_at;
  std::optional<Instant> last_kad_refresh_at;
  std::optional<Instant> idle_round_started_at;
  std::optional<Instant> deep_sleep_round;
  std::uint64_t network_epoch = 0;
  std::uint64_t probe_rotation = 0;
  bool idle_round_wall_set = false;
  WallTime idle_round_wall_at{};
  bool backgrounded = false;
  // The verified contacts have been dialled once since this node started with an unlocked
  // profile (they learn at once that it is back).
  bool contacts_dialled_on_return = false;

 private:
  [[nodiscard]] std::optional<std::chrono::nanoseconds> idle_elapsed() const;

  const core::Clock* clock_;
  JitterSource jitter_;
};

}  // namespace halvo::p2p
