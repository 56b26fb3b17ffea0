// The node's WebRTC data route: its data sessions, the per-peer open policy (cool-downs and
// attempt budgets), the sends queued behind an opening session, the waiters for answers that
// come back over a channel, and the chat-transport ledger.
//
// Threads: WebRtcRoute lives in NodeState and is touched on the node strand only, except the
// members marked "shared", which the WebRTC stack's threads reach through their own mutex (a
// channel's message handler answers waiters there; its other events are posted to the node as
// WebRtcSessionEvent commands through the EventPoster, which goes quiet when the route is
// destroyed).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/bounded_workers.h"
#include "core/channel.h"
#include "core/reply_slot.h"
#include "core/uuid.h"
#include "libp2p/request_response.h"
#include "p2p/base/commands.h"
#include "p2p/base/sdp_turn_peers.h"
#include "p2p/delivery/ladder_links.h"
#include "p2p/webrtc/signal_admission.h"
#include "records/mailbox_item.h"
#include "records/webrtc_fragment_reassembler.h"
#include "records/webrtc_signal.h"
#include "webrtc/data_channel.h"
#include "webrtc/ice_transport.h"
#include "webrtc/peer_connection.h"

namespace halvo::p2p {

inline constexpr std::string_view kDataChannelLabel = "halvo-msg-v1";
inline constexpr std::string_view kWebRtcSignalMember = "webrtc_signal";
inline constexpr std::string_view kChatTransportChanged = "chat-transport-changed";
inline constexpr std::chrono::seconds kWebRtcCooldown{90};
inline constexpr std::chrono::seconds kWebRtcOpenTimeout{390};
inline constexpr std::chrono::seconds kWebRtcWaiterLifetime{60};
inline constexpr std::uint8_t kWebRtcOpenBudget = 3;
// Sessions the node keeps at once; a further open is refused.
inline constexpr std::size_t kMaxWebRtcSessions = 64;
// Sends queued for one peer behind its opening session.
inline constexpr std::size_t kMaxQueuedWebRtcSends = 64;
// Waiters for answers over channels, over all sessions.
inline constexpr std::size_t kMaxWebRtcWaiters = 4096;
// Sessions one peer may hold at once (its offers past this are refused).
inline constexpr std::size_t kMaxWebRtcSessionsPerPeer = 4;
// Requests of one channel posted to the node and not answered yet; further ones are dropped, so
// that a peer cannot queue work for the node without bound.
inline constexpr int kMaxWebRtcRequestsInFlight = 64;

// Posts the stack's events to the node while the route lives (shared).
class EventPoster {
 public:
  explicit EventPoster(core::Sender<NodeCommand> commands) : commands_(std::move(commands)) {}
  void post(NodeCommand command);
  void close();

 private:
  std::mutex mutex_;  // guards commands_
  std::optional<core::Sender<NodeCommand>> commands_;
};

// What the stack's threads share with the strand about one session.
struct DataSessionShared {
  DataSessionShared(core::Uuid id, PeerId p) : session_id(id), peer(std::move(p)) {}
  const core::Uuid session_id;
  const PeerId peer;
  std::atomic<webrtc::IceState> ice_state{webrtc::IceState::New};
  std::atomic<bool> channel_open{false};
  std::atomic<int> requests_in_flight{0};
  std::mutex mutex;  // guards channel and reassembler
  std::shared_ptr<webrtc::DataChannel> channel;
  records::WebRtcFragmentReassembler reassembler;

  [[nodiscard]] std::shared_ptr<webrtc::DataChannel> current_channel() {
    std::lock_guard lock(mutex);
    return channel;
  }
};

enum class SessionRole { Offerer, Answerer };

struct DataSession {
  std::shared_ptr<DataSessionShared> shared;
  std::shared_ptr<webrtc::PeerConnection> connection;
  Instant created_at;
  SessionRole role = SessionRole::Offerer;
  std::vector<Multiaddr> addrs;                        // offerer: the peer's routes
  std::optional<libp2p::ResponseChannel> answer_due;   // answerer: the offer's open request
  std::optional<records::WebRtcSignal> cached_answer;  // answerer: the answer as sent
  bool remote_answer_applied = false;                  // offerer
  // answerer of an offer drained from a mailbox: the answer goes out as a signal of its own
  bool answer_by_submission = false;
  // the session's own signal waits in a mailbox, so a failed dial does not end the session
  bool signal_deposited = false;
  // the TURN hints that travel with the session's own signal, and the ICE servers it uses
  std::optional<records::MailboxTransportHints> transport_hints{};
  std::size_t ice_server_count = 1;
  // the TURN nodes whose credentials the session uses, named in its own SDP's TURN-peer lines
  std::vector<TurnNodeUrls> turn_nodes{};
  // the TURN nodes behind the session's relay candidates: its own, then those the peer's SDP names
  std::vector<PeerId> relay_peers{};
};

// A send waiting for the peer's session to open.
struct QueuedWebRtcSend {
  core::ReplySender<WebRtcDirectOutcome> reply;
  records::DirectRequest request;
};

// Waiters for answers that come back over a channel (shared).
class WebRtcWaiters {
 public:
  using DirectWaiter = core::ReplySender<WebRtcDirectOutcome>;
  struct ChunkWaiter {
    core::ReplySender<core::Result<FileChunkSent>> reply;
    FileChunkRouteLease lease;
  };

  // False with the reply handed back untouched when the key is taken or the table is full.
  // Registration first drops every waiter 60 s old or older.
  bool add_direct(const core::Uuid& session, const std::string& message_id, DirectWaiter& reply,
                  Instant now);
  std::optional<DirectWaiter> take_direct(const core::Uuid& session, const std::string& message_id);
  // A chunk sent again on the same session replaces its older waiter, whose slot closes; false
  // with the reply handed back untouched only when the table is full. Expires like add_direct.
  bool add_chunk(const core::Uuid& session, const std::string& transfer_id, std::int64_t index,
                 ChunkWaiter& reply, Instant now);
  std::optional<ChunkWaiter> take_chunk(const core::Uuid& session, const std::string& transfer_id,
                                        std::int64_t index);
  [[nodiscard]] std::size_t size() const;

 private:
  template <class W>
  struct Entry {
    W reply;
    Instant registered_at;
  };
  void expire(Instant now);

  mutable std::mutex mutex_;  // guards both maps
  std::map<std::string, Entry<DirectWaiter>> direct_;
  std::map<std::string, Entry<ChunkWaiter>> chunks_;
};

// The last offer or answer this node sent for a session, kept until the peer takes it so that it
// can be deposited once more through a mailbox.
struct PendingWebRtcSignal {
  records::WebRtcSignal signal;
  std::optional<records::MailboxTransportHints> transport_hints;
  Instant sent_at;  // when it was sent or last re-deposited
  PeerId peer;
  std::uint8_t retries = 0;  // re-deposits so far, saturating
};

// Live data-channel transports of each peer (by peer id text), with the time each opened.
struct ChatTransportEntry {
  core::Uuid session_id;
  std::chrono::system_clock::time_point opened_at;
};

class WebRtcRoute {
 public:
  // `workers`: the kit that carries the route's blocking work (webrtc/webrtc_workers.h), owned
  // by the node runtime; none: the route makes a kit of its own, joined when the route goes.
  explicit WebRtcRoute(core::Sender<NodeCommand> commands,
                       std::shared_ptr<core::BoundedWorkers> workers = nullptr);
  ~WebRtcRoute();
  WebRtcRoute(const WebRtcRoute&) = delete;
  WebRtcRoute& operator=(const WebRtcRoute&) = delete;

  // The peer's session whose channel is open, newest first.
  [[nodiscard]] DataSession* open_session_for(const PeerId& peer);
  [[nodiscard]] DataSession* session(const core::Uuid& id);
  // A session of the peer whose channel is not open yet, or one whose TURN credentials are being
  // collected.
  [[nodiscard]] bool has_opening_session(const PeerId& peer) const;
  [[nodiscard]] std::size_t session_count() const noexcept { return sessions.size(); }
  // Signalling waits for a peer's signal: an own signal in flight, sends waiting for a
  // session, or a session younger than the open time-out whose channel is not open and whose
  // ICE has not ended.
  [[nodiscard]] bool signalling_in_progress(Instant now) const;
  // Own signals sent on the signal protocol or put into a mailbox, not answered yet.
  [[nodiscard]] bool signals_in_flight() const;
  // Anything under way: a session (open or opening), a target or an answer waiting for its TURN
  // credentials, queued sends, own signals in flight or not taken yet. What the node's idle
  // pacing asks (WebRtcState::idle).
  [[nodiscard]] bool busy() const;
  // A new network epoch: the open cool-downs and the open-attempt budgets start again.
  void start_network_epoch();

  // First, so that it goes last: the jobs on it may still hold the sessions' connections.
  std::shared_ptr<core::BoundedWorkers> workers;  // shared
  std::shared_ptr<EventPoster> poster;            // shared
  std::shared_ptr<WebRtcWaiters> waiters;         // shared
  // Asked to stop when the route goes: the relay probes on the workers end soon after.
  std::stop_source probe_stop;                 // shared (its tokens)
  std::map<core::Uuid, DataSession> sessions;  // by session id
  // Per network epoch (start_network_epoch): the instant each peer's cool-down after a failed
  // session ends, and the opens tried with each peer that have not opened a channel yet.
  std::unordered_map<PeerId, Instant> cooldowns;
  std::unordered_map<PeerId, std::uint8_t> open_attempts;
  std::unordered_map<PeerId, std::vector<QueuedWebRtcSend>> queued;
  std::unordered_map<std::string, std::vector<ChatTransportEntry>> chat_transports;
  SignalReplayGuard replay_guard;
  // Own signals in flight on the signal protocol: request id -> session.
  std::unordered_map<std::uint64_t, core::Uuid> signal_requests;
  // The own offers and answers not taken yet, by session (webrtc/signal_cache.h).
  std::map<core::Uuid, PendingWebRtcSignal> pending_signals;
  // Own signals put into a mailbox over the mailbox protocol: request id -> session.
  std::unordered_map<std::uint64_t, core::Uuid> signal_deposits;
  // Targets whose outbound session waits for its TURN credentials (webrtc/turn_requests.h).
  std::unordered_set<PeerId> preparing;
  // Inbound offers whose answer waits for its TURN credentials: session -> offering peer.
  std::map<core::Uuid, PeerId> answers_awaiting_turn;
};

// The node's route, created on first use; its making also lends the mailbox drains the route's
// signalling_in_progress (MailboxState::signalling_in_progress) and the node state its busy
// checks and epoch start (WebRtcState::route_hooks).
[[nodiscard]] WebRtcRoute& webrtc_route(NodeContext& ctx);

}  // namespace halvo::p2p
