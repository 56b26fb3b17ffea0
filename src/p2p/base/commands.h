// The requests the node takes on its command channel, and the peer wakes it sends to the outbox
// worker. Both channels are unbounded multi-producer queues (core::Channel) that close when the
// last sender goes; a command that wants an answer carries a one-shot ReplySender, and the
// asker waits on the matching slot with a time limit (runtime.h).
//
// The variant grows with the operations that need the node; each alternative is answered by
// the dispatcher (node/node_commands.h) on the node strand, exactly once: a command whose
// work is dropped (a full table, a node that stops) answers with an error, never leaves its
// asker waiting for its whole limit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/app_error.h"
#include "core/bytes.h"
#include "core/reply_slot.h"
#include "core/uuid.h"
#include "p2p/base/ice_servers.h"
#include "p2p/base/presence_tables.h"
#include "records/bootstrap_catalog.h"
#include "records/bootstrap_catalog_wire.h"
#include "records/call_signal.h"
#include "records/call_signal_ack.h"
#include "records/direct_message.h"
#include "records/file_chunk.h"
#include "records/mailbox_response.h"
#include "records/profile_exchange.h"
#include "records/read_receipt.h"
#include "records/route_query.h"
#include "records/small_records.h"

namespace halvo::p2p {

using address::Multiaddr;
using address::PeerId;

// An answer that is either nothing or an error.
using VoidReply = core::ReplySender<core::Result<void>>;

// A peer's answer to a direct message, or the node's own answer when no route existed
// ("no_route" with `route_absent` set). Always an Ok value of the reply, never an error.
struct DirectSendOutcome {
  std::string status;
  std::optional<std::string> reason;
  bool route_absent = false;
  std::optional<bool> supports_transfer_control;

  friend bool operator==(const DirectSendOutcome&, const DirectSendOutcome&) = default;
};

// The answer of a direct message over the WebRTC data route (dispatch/webrtc_commands.h).
enum class WebRtcDeferReason { Cooldown, BudgetExhausted, AttemptWindowElapsed };

struct WebRtcDirectOutcome {
  struct NotAttempted {};
  struct Deferred {
    WebRtcDeferReason reason = WebRtcDeferReason::Cooldown;
    std::uint64_t retry_wait_seconds = 0;
    std::string retry_wake;
  };
  struct Failed {
    std::string error;
  };
  struct Sent {
    DirectSendOutcome outcome;
  };
  std::variant<NotAttempted, Deferred, Failed, Sent> value;
};

// The answer of a direct message handed to a realtime bridge (bridge/bridge_requests.h).
struct BridgeSendOutcome {
  struct Queued {};  // the frame waits on the bridge for the recipient to pull it
  struct Unavailable {
    records::BridgeDeliveryError reason = records::BridgeDeliveryError::FederationUnavailable;
  };
  struct Response {
    DirectSendOutcome outcome;
  };
  std::variant<Queued, Unavailable, Response> value;
};

// Asks the run loop to leave: "swarm shutdown requested; leaving the event loop".
struct Shutdown {};

// Dials a multiaddr text; answered when the connection is up or the dial failed
// (dispatch/dial_commands.h).
struct DialAddress {
  VoidReply reply;
  std::string address;
};

// What a bootstrap-node probe learned from the node's identify answer.
struct BootstrapProbeOutcome {
  std::string agent_version;
  std::string address;  // the dialled address text
  PeerId peer;
  bool is_bootstrap = false;    // protocol version or protocol list "/halvo/bootstrap/1.1"
  bool supports_relay = false;  // offers "/libp2p/circuit/relay/0.2.0/hop"

  friend bool operator==(const BootstrapProbeOutcome&, const BootstrapProbeOutcome&) = default;
};
using ProbeReply = core::ReplySender<core::Result<BootstrapProbeOutcome>>;

// Dials one candidate address of a node the user wants to add and answers with what its
// identify says; the asker waits 10 s per address (dispatch/dial_commands.h).
struct ProbeBootstrapNode {
  ProbeReply reply;
  std::string address;
};

// Asks for a fresh presence probe of one peer; nobody waits for it.
struct RefreshPresence {
  PeerId peer;
};

// The user just added (or re-added) the contact of this peer: the node dials it once at what it
// knows of it, so that a contact already online shows so at once (dispatch/return_dials.h);
// nobody waits for it.
struct DialAddedContact {
  PeerId peer;
};

// The number of relay reservation attempts a forced round started.
using CountReply = core::ReplySender<core::Result<std::uint64_t>>;

// Renews the relay reservations now; answered when the round is over with the number of
// reservation attempts it started.
struct RefreshRelayReservations {
  CountReply reply;
};

// ---- dial-on-demand requests on the own protocols (link/protocol_requests.h) ----
// Each sends one request to one peer and answers with the peer's response: over an open
// connection at once, else after a dial to the peer's candidates. The request is the encoded
// record of its protocol (one CBOR item) and the answer the peer's response item, undecoded:
// the record types come with their features. The asker waits 35 s.
using ProtocolReply = core::ReplySender<core::Result<core::Bytes>>;

// A signed helper-node catalogue, or the error of the work that should have produced it.
using CatalogReply = core::ReplySender<core::Result<records::SignedCatalog>>;

// "/halvo/bootstrap-catalog/1.0.0": answered with the peer's signed catalogue, as read from its
// response by read_catalog_response (federation/catalog_exchange.h).
struct RequestBootstrapCatalog {
  CatalogReply reply;
  std::vector<Multiaddr> extra_addrs;
  records::BootstrapCatalogRequest request;
  PeerId peer;
};
// Builds and signs the node's own catalogue of at most `max_records` records (at most 50);
// the asker waits 10 s.
struct ExportBootstrapCatalog {
  CatalogReply reply;
  std::uint32_t max_records = 50;
};
// "/halvo/device-pair/1.0.0".
struct SendDevicePairRequest {
  ProtocolReply reply;
  std::vector<Multiaddr> extra_addrs;
  core::Bytes request;
  PeerId peer;
};
// "/halvo/device-sync/1.0.0": an own device, dialled only on its known LAN addresses.
struct SendDeviceSyncRequest {
  ProtocolReply reply;
  core::Bytes request;
  PeerId peer;
};
// "/halvo/chat-restore/1.0.0".
struct SendChatRestoreRequest {
  ProtocolReply reply;
  std::vector<Multiaddr> extra_addrs;
  core::Bytes request;
  PeerId peer;
};
// "/halvo/turn-credentials/1.0.0" to a TURN node. Nothing in the program posts it yet.
struct RequestTurnCredentials {
  ProtocolReply reply;
  std::vector<Multiaddr> extra_addrs;
  core::Bytes request;
  PeerId peer;
};

// ---- profile cards and avatars (handlers/profile_exchange.h) ----
// A push of the own card or avatar, or a query of a verified contact's, on
// "/halvo/profile-card/1.0.0" or "/halvo/profile-avatar/1.0.0". Nobody waits: the node checks
// the contact's answer itself, stores what it brought and raises the change event.
struct SendProfileCardRequest {
  std::vector<Multiaddr> extra_addrs;
  records::ProfileCardRequest request;
  PeerId peer;
};
struct SendProfileAvatarRequest {
  std::vector<Multiaddr> extra_addrs;
  records::ProfileAvatarRequest request;
  PeerId peer;
};
// A contact's answer to one of those requests, posted back to the node by the lane (the bytes
// as they came, or the failure).
struct ProfileAnswerArrived {
  bool avatar = false;  // false: a card answer
  core::Result<core::Bytes> response;
  PeerId peer;
};

// ---- direct messages (dispatch/direct_message_commands.h) ----
// The answer of a direct message: the peer's answer or the node's own "no_route" outcome as an
// Ok value; an error when the send failed (PeerNotReachable for a failed dial).
using DirectReply = core::ReplySender<core::Result<DirectSendOutcome>>;

// Sends one direct message on "/halvo/direct-message/1.0.0", dialling the peer when needed.
struct SendDirectMessage {
  DirectReply reply;
  std::vector<Multiaddr> extra_addrs;  // the outbox row's addresses of the recipient
  records::DirectRequest request;
  PeerId peer;
};
// The same over a connection that already exists; never dials.
struct SendDirectMessageIfConnected {
  DirectReply reply;
  records::DirectRequest request;
  PeerId peer;
};
// The first two live rungs of a delivery in one command, in their order: an open WebRTC data
// session of the peer takes the message as SendWebRtcDirect with `existing_only` would (answered
// on `webrtc_reply`; `connected_reply` is dropped unanswered as the send is handed over);
// without one, an existing connection takes it as SendDirectMessageIfConnected would (answered
// on `connected_reply`; `webrtc_reply` is dropped unanswered).
struct SendOverOpenRoute {
  core::ReplySender<WebRtcDirectOutcome> webrtc_reply;
  DirectReply connected_reply;
  records::DirectRequest request;
  PeerId peer;
};

// ---- lifecycle (dispatch/lifecycle_commands.h) ----
// The UI went to the background (true) or came back (false).
struct SetBackgrounded {
  bool backgrounded = false;
};
// The user's answer to a contact's request to restore a chat from this device
// (chat_restore/chat_restore_service.h); an unknown request id changes nothing. The reply says
// whether a pending request had that id.
struct DecideChatRestoreConsent {
  core::ReplySender<bool> reply;
  std::string request_id;
  bool allow = false;
};
// Reconnects the bootstrap nodes, then recovers the realtime bridge when unlocked.
struct ReconnectAndRecoverBridge {};
// The way out works again (the outbound proxy in force turned healthy): the helper nodes are
// dialled at once, their lane cool-downs from the outage forgotten, and the realtime bridge is
// recovered when unlocked; the rows waiting for the network become due once the uplink is back,
// or once no helper dial is left that could bring it back.
struct WayOutRestored {};
// Recovers the realtime bridge when unlocked.
struct RecoverBridge {};
// A platform round alarm while in the background: opens a new idle round now. Nothing on this
// platform posts it.
struct IdleRoundAlarm {};

// ---- read receipts (dispatch/read_receipt_send.h) ----
// Sends a signed read receipt to the reader's contact; nobody waits for it. `attempts` is 0
// when first posted and one more on each retry; the retry posts it with no extra addresses.
struct SendReadReceipts {
  std::vector<Multiaddr> extra_addrs;
  records::ReadReceiptRequest request;
  PeerId peer;
  std::uint8_t attempts = 0;
};

// ---- attachment chunks (dispatch/file_chunk_commands.h) ----

// The route kinds a chunk stream can be pinned to.
inline constexpr std::uint8_t kChunkRouteLiveP2p = 0;
inline constexpr std::uint8_t kChunkRouteRealtimeBridge = 1;
inline constexpr std::uint8_t kChunkRouteWebrtcData = 4;

// The route one chunk travelled, in the network epoch it was chosen in. A stream keeps every
// chunk on the route of its first acknowledged chunk.
struct FileChunkRouteLease {
  std::uint64_t network_epoch = 0;
  std::uint8_t route = kChunkRouteLiveP2p;
  std::optional<PeerId> bridge_node;
  friend bool operator==(const FileChunkRouteLease&, const FileChunkRouteLease&) = default;
};

// The receiver's answer to one chunk with the lease the chunk travelled.
struct FileChunkSent {
  records::FileChunkResponse response;
  FileChunkRouteLease lease;
};
using FileChunkReply = core::ReplySender<core::Result<FileChunkSent>>;

// Sends one attachment chunk on "/halvo/file-transfer/1.0.0", on the stream's leased route or,
// without a lease, on the best route now (dialling the peer when needed). The asker waits 15 s.
struct SendFileChunkRequest {
  std::optional<FileChunkRouteLease> lease;
  FileChunkReply reply;
  std::vector<Multiaddr> extra_addrs;
  records::FileChunkRequest request;
  PeerId peer;
  // The request's CBOR, when the asker made it beside the request (the attachment stream does,
  // on the pool, where it reads the chunk): the node then sends these bytes as they are instead
  // of encoding some 350 KB on its strand. Empty: the node encodes the request.
  core::Bytes encoded{};
};

// ---- the WebRTC data route (dispatch/webrtc_commands.h) ----
// Sends a direct message over the peer's open data channel, queues it behind its opening
// session, or opens one (never with `existing_only`).
struct SendWebRtcDirect {
  core::ReplySender<WebRtcDirectOutcome> reply;
  std::vector<Multiaddr> addrs;
  records::DirectRequest request;
  PeerId peer;
  bool existing_only = false;
};
// The route state of the peer's chat transport: 4 while a data channel to it is open, else 0.
struct QueryWebRtcRoute {
  core::ReplySender<std::uint8_t> reply;
  PeerId peer;
};
struct WebRtcSessionEvent;  // base/session_events.h
// What the WebRTC stack's threads report about a session; nobody waits for it.
struct WebRtcSessionEventBox {
  std::shared_ptr<WebRtcSessionEvent> event;
};
// Asks connected helpers and contacts for routes to the peer (the outbox worker's route-hint
// pass posts it for peers with waiting messages).
struct RequestRouteHints {
  PeerId peer;
};

// ---- mailboxes (mailbox/mailbox_deposit.h) ----
// How a message is kept by a mailbox host: in passing for a recipient about to fetch it, stored
// until the recipient comes back, or as a short-lived signalling item.
enum class MailboxMode { HttpsTransit, OfflineStoreAndForward, SignalingEphemeral };

// A mailbox's acceptance: how long to wait for the receipt (never 0) and the index of the
// delivery path the deposit used (8 "https", 9 "crypto_http" or 10 "transit").
struct MailboxDepositAck {
  std::int64_t wait_seconds = 0;
  std::size_t delivery_path_index = 0;
  friend bool operator==(const MailboxDepositAck&, const MailboxDepositAck&) = default;
};
using MailboxDepositReply = core::ReplySender<core::Result<MailboxDepositAck>>;

// Deposits a message for an offline recipient at a mailbox host; the asker waits 32 s. A
// refused or failed deposit drops the reply without an answer.
struct DepositMailboxMessage {
  MailboxDepositReply reply;
  std::string message_id;
  records::DirectRequest request;
  PeerId peer;
  std::uint64_t drain_number = 0;
  std::uint32_t attempt = 0;
  MailboxMode mode = MailboxMode::OfflineStoreAndForward;
};
// Whether any mailbox host can be reached for a deposit; the asker waits 2 s.
struct QueryHttpsMailboxRoute {
  core::ReplySender<bool> reply;
};

// ---- voice-call signals (calls/call_signal_delivery.h) ----
// The peer's acknowledgement of one call signal.
using CallSignalReply = core::ReplySender<core::Result<records::CallSignalAck>>;
// Delivers one signed call signal to a peer's device over every route the node has; the asker
// (if any) waits 15 s for an offer or answer and 35 s for any other signal.
struct SendCallSignal {
  std::optional<CallSignalReply> reply;
  std::vector<Multiaddr> extra_addrs;
  records::CallSignal signal;
  PeerId peer;
};
// Withdraws every signal of the call that the node still holds; nobody waits for it.
struct CancelCallSignals {
  core::Uuid call_id;
};

// ---- voice-call media (calls/call_ice_servers.h) ----
// The ICE servers for the page's call media with a peer: the STUN list and the TURN servers the
// TURN helper nodes granted, or ProfileLocked. The asker waits 11 s.
using IceServersReply = core::ReplySender<core::Result<std::vector<IceServerEntry>>>;
struct GetCallIceServers {
  IceServersReply reply;
  PeerId peer;
};
// Posted by the collection of GetCallIceServers: the TURN nodes whose credentials it used, in
// the order collected.
struct CallMediaTurnCredentialsDone {
  std::vector<PeerId> turn_nodes;
  PeerId peer;
};
// The page's report whether the call's media connection came up; nobody waits for it.
struct ReportCallMediaIceOutcome {
  PeerId peer;
  core::Uuid call_id;
  bool connected = false;
};

// ---- signed HTTPS helper requests (presence/https_helper_results.h) ----
// What a helper node answered to this node's signed HTTPS "/presence" request, or why the
// request failed; posted by the helper request worker, nobody waits for it.
struct HttpsPresenceDone {
  PeerId helper;
  core::Result<records::PresenceAnnouncementResponse> result;
};
// The same for a "/route-query" about `target`, asked for `purpose`.
struct HttpsRouteQueryDone {
  PeerId helper;
  PeerId target;
  RouteQueryPurpose purpose = RouteQueryPurpose::DeliveryDiscovery;
  core::Result<records::RouteQueryResponse> result;
};

// ---- HTTPS mailbox jobs (mailbox/mailbox_https_jobs.h) ----
// How one mailbox job sent over HTTPS ended, posted by the job after its request, or at once by
// the submitter when the pool refused it; nobody waits for it (a waiting depositor has been
// answered by the job itself).
struct MailboxHttpsJobDone {
  std::optional<std::uint64_t> generation;  // the pool's job number; none: the job never ran
  core::Result<records::WebRtcMailboxResponse> outcome;
  PeerId helper;
  std::uint64_t failure_token = 0;  // failures with equal tokens count once against the helper
  bool data_plane = false;          // the job moved message-sized data
  std::uint8_t route = 2;           // 2 "https_mailbox", 3 "crypto_http", 5 "local_queue"
  bool message_drain = false;       // a get of the message class
  std::optional<core::Uuid> signal_session;  // the session of an own WebRTC signal's deposit
};

// ---- realtime bridge (bridge/bridge_requests.h, bridge/bridge_recovery.h) ----

// Hands a direct message to a realtime bridge; answered with the bridge's outcome.
struct SendViaRealtimeBridge {
  core::ReplySender<BridgeSendOutcome> reply;
  records::DirectRequest request;
  PeerId peer;
};
struct BridgeRequest;  // base/bridge_state.h
// A frame the bridge refused with "backpressure", handed back after the pause for its one retry.
struct RetryBridgeFrame {
  std::shared_ptr<BridgeRequest> request;
};
// Withdraws every registration with a bridge node and forgets them (the profile locks).
struct WithdrawBridgeRegistrations {};
struct BridgeChttpOutcome;  // bridge/bridge_chttp.h
// The end of one C-HTTP exchange with a bridge node (a frame, a registration or a drain), posted
// by the worker job that made it.
struct BridgeChttpDone {
  std::shared_ptr<BridgeChttpOutcome> outcome;
};

using NodeCommand = std::variant<
    Shutdown, DialAddress, ProbeBootstrapNode, RefreshPresence, DialAddedContact,
    RefreshRelayReservations, RequestBootstrapCatalog, SendDevicePairRequest, SendDeviceSyncRequest,
    SendChatRestoreRequest, RequestTurnCredentials, SetBackgrounded, ReconnectAndRecoverBridge,
    WayOutRestored, RecoverBridge, SendReadReceipts, SendDirectMessage,
    SendDirectMessageIfConnected, SendOverOpenRoute, ExportBootstrapCatalog, SendFileChunkRequest,
    SendWebRtcDirect, QueryWebRtcRoute, WebRtcSessionEventBox, DepositMailboxMessage,
    QueryHttpsMailboxRoute, SendCallSignal, CancelCallSignals, RequestRouteHints, HttpsPresenceDone,
    HttpsRouteQueryDone, MailboxHttpsJobDone, GetCallIceServers, CallMediaTurnCredentialsDone,
    ReportCallMediaIceOutcome, DecideChatRestoreConsent, IdleRoundAlarm, SendProfileCardRequest,
    SendProfileAvatarRequest, ProfileAnswerArrived, SendViaRealtimeBridge, RetryBridgeFrame,
    WithdrawBridgeRegistrations, BridgeChttpDone>;

// One message to the outbox worker: retry this peer's due rows now.
struct OutboxPeerWake {
  PeerId peer;
  // News of the peer's reachability (a route found, a connection opened, a presence): an attempt
  // in flight to the peer started without it. A queued message's wake is not.
  bool strong = false;
};

}  // namespace halvo::p2p
