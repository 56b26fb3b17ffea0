// Request-response: one CBOR item each way per stream (request_response_codec.h), over the
// protocols added to the behaviour. Each added configuration is one request-response behaviour
// with its own protocol ids, limits, time-out, stream cap and direction, named by the index
// add() returns in send_request and in its events.
//
// Outbound: a request to a connected peer opens a stream on the newest connection; without
// one, the peer is dialled and the request waits for the connection (or fails with DialFailure).
// Inbound: a request is raised with a ResponseChannel; it must be answered (send_response) or
// dropped (drop_response) within the time-out, else it fails with Timeout. Requests still being
// read hold bytes against the byte budgets of request_budgets.h (per connection, per peer and
// for the node, over all protocols); one that would go past a budget is reset and fails.
//
// Threading: every member runs on the swarm's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "libp2p/address.h"
#include "libp2p/detail/deadline_queue.h"
#include "libp2p/swarm_behaviour.h"

namespace halvo::libp2p {

enum class ProtocolDirection {
  Both,      // the node sends requests and answers inbound ones
  Outbound,  // the node only sends requests; inbound streams of the ids are not accepted
};

inline constexpr std::size_t kMaxConcurrentRequestStreams = 100;
inline constexpr std::uint64_t kDefaultRequestLimit = 1048576;    // 1 MiB
inline constexpr std::uint64_t kDefaultResponseLimit = 10485760;  // 10 MiB

using OutboundRequestId = std::uint64_t;
using InboundRequestId = std::uint64_t;

// One request-response behaviour: its member name, protocol ids (in order of preference),
// limits, time-out, stream cap and direction.
struct RequestResponseConfig {
  std::string member;
  std::vector<std::string> protocols;
  std::uint64_t request_limit = kDefaultRequestLimit;
  std::uint64_t response_limit = kDefaultResponseLimit;
  std::chrono::milliseconds timeout{30000};
  std::size_t max_concurrent_streams = kMaxConcurrentRequestStreams;
  ProtocolDirection direction = ProtocolDirection::Both;
};

// Answers one inbound request. Copyable; only the first answer (or drop) counts.
struct ResponseChannel {
  std::size_t behaviour = 0;
  InboundRequestId request_id = 0;
};

enum class OutboundFailureKind { DialFailure, Timeout, ConnectionClosed, UnsupportedProtocols, Io };
enum class InboundFailureKind {
  Timeout,
  ConnectionClosed,
  UnsupportedProtocols,
  ResponseOmission,
  Io
};

struct OutboundFailure {
  OutboundFailureKind kind;
  std::optional<Error> error;  // Io: the stream's or codec's error
  [[nodiscard]] std::string display() const;
};
struct InboundFailure {
  InboundFailureKind kind;
  std::optional<Error> error;
  [[nodiscard]] std::string display() const;
};

struct RequestResponseEvent {
  struct Request {
    InboundRequestId request_id;
    std::string protocol;  // the negotiated id
    core::Bytes request;   // one CBOR item, checked well-formed, within the request limit
    ResponseChannel channel;
  };
  struct Response {
    OutboundRequestId request_id;
    core::Bytes response;
  };
  struct OutboundFailed {
    OutboundRequestId request_id;
    OutboundFailure failure;
  };
  struct InboundFailed {
    InboundRequestId request_id;
    InboundFailure failure;
  };
  struct ResponseSent {
    InboundRequestId request_id;
  };

  std::size_t behaviour = 0;  // index returned by RequestResponse::add
  std::string member;         // the behaviour's member name ("direct_message")
  PeerId peer;
  std::optional<ConnectionId> connection;  // absent when the request never reached one
  std::variant<Request, Response, OutboundFailed, InboundFailed, ResponseSent> message;
};

class RequestResponse final : public SwarmBehaviour {
 public:
  explicit RequestResponse(Swarm& swarm);
  ~RequestResponse() override;

  // Adds a behaviour; the index names it in send_request and in its events.
  std::size_t add(RequestResponseConfig config);
  [[nodiscard]] const RequestResponseConfig& config(std::size_t behaviour) const;
  // The behaviour of that member name, if added.
  [[nodiscard]] std::optional<std::size_t> behaviour_of(std::string_view member) const;

  // Where a behaviour's inbound requests go once read whole: called on the swarm's strand at
  // that moment, in the order the requests are read, instead of the event being queued for
  // next_event (several turns of the strand later, behind the events before it). For a handler
  // that only hands the request on without waiting; it may answer or drop it at once. The
  // behaviour's other events (answers, failures, sent answers) stay in the queue. An empty
  // handler puts the requests back into the queue.
  using InboundRequestHandler = std::function<void(RequestResponseEvent)>;
  void set_inbound_request_handler(std::size_t behaviour, InboundRequestHandler handler);

  // Sends one request (one CBOR item, written as given). Without a connection the peer is
  // dialled with `addresses` and the known ones, and the request waits for the connection.
  OutboundRequestId send_request(std::size_t behaviour, const PeerId& peer, core::Bytes request,
                                 std::vector<Multiaddr> addresses = {});
  // Answers an inbound request; false when the channel is already answered or gone.
  bool send_response(const ResponseChannel& channel, core::Bytes response);
  // Gives up an inbound request without answering (InboundFailure, response omitted).
  void drop_response(const ResponseChannel& channel);

  // Bytes held for unfinished inbound requests (request_budgets.h): in all, on one connection,
  // for one peer; and the most held in all at once. For tests and diagnostics.
  [[nodiscard]] std::size_t request_bytes_held() const noexcept { return node_held_; }
  [[nodiscard]] std::size_t request_bytes_held(ConnectionId connection) const;
  [[nodiscard]] std::size_t request_bytes_held(const PeerId& peer) const;
  [[nodiscard]] std::size_t request_bytes_peak() const noexcept { return node_peak_; }

  // ---- hooks ----
  void add_protocols(std::vector<std::string>& out) const override;
  [[nodiscard]] bool serves(std::string_view protocol) const override;
  Task<void> serve(std::shared_ptr<SwarmConnection> connection, NegotiatedStream stream) override;
  // A request the stream holds whole, with the end of the stream, within the limit: taken and
  // raised (or failed) here, as run_inbound would after its read.
  bool serve_now(const std::shared_ptr<SwarmConnection>& connection,
                 NegotiatedStream& stream) override;
  void on_connection_established(const std::shared_ptr<SwarmConnection>& connection) override;
  void on_connection_closed(const std::shared_ptr<SwarmConnection>& connection) override;
  void on_peer_unreachable(const PeerId& peer) override;

 private:
  struct Behaviour {
    RequestResponseConfig config;
    OutboundRequestId next_outbound = 1;
    InboundRequestId next_inbound = 1;
    InboundRequestHandler inbound_handler;  // empty: inbound requests go to the event queue
  };
  // An inbound request read whole and waiting for its answer, with the stream it came on.
  struct InboundPending {
    InboundPending(RequestResponse& o, std::size_t b, InboundRequestId i)
        : owner(&o), behaviour(b), id(i) {}
    RequestResponse* owner;
    std::size_t behaviour;
    InboundRequestId id;
    std::shared_ptr<SwarmConnection> connection;
    std::unique_ptr<ByteStream> stream;
    std::chrono::steady_clock::time_point deadline;
    // Fails the request with Timeout unless it is answered (or dropped) first.
    detail::Deadline expiry;
  };
  using InboundTable = std::map<std::pair<std::size_t, InboundRequestId>, InboundPending>;
  struct OutboundExchange;
  struct QueuedRequest {
    std::size_t behaviour;
    OutboundRequestId id;
    core::Bytes request;
  };

  // The behaviour serving inbound streams of `protocol`, if any.
  [[nodiscard]] std::optional<std::size_t> inbound_behaviour(std::string_view protocol) const;
  // Streams of a behaviour open on a connection, against its cap; acquire also marks the
  // connection busy (not idle) until release.
  [[nodiscard]] std::size_t open_streams(const SwarmConnection& connection, std::size_t b) const;
  void acquire(SwarmConnection& connection, std::size_t b);
  void release(SwarmConnection& connection, std::size_t b);

  void start_outbound(std::shared_ptr<SwarmConnection> connection, QueuedRequest request,
                      const PeerId& peer);
  // The exchange on a stream the session opened at once: stepped on in place while nothing is to
  // wait for (advance_outbound, again whenever its stream has more), else by continue_outbound;
  // end_outbound raises its end.
  static void outbound_expired(void* exchange);
  void advance_outbound(const std::shared_ptr<OutboundExchange>& exchange);
  Task<void> continue_outbound(std::shared_ptr<OutboundExchange> exchange);
  void end_outbound(OutboundExchange& exchange, Expected<core::Bytes> result);
  // The exchange through coroutines: several protocol ids, or a stream that must wait to open.
  Task<void> run_outbound(std::shared_ptr<SwarmConnection> connection, QueuedRequest request);
  // What an outbound exchange's end raises: the answer or the failure.
  void finish_outbound(const std::shared_ptr<SwarmConnection>& connection, std::size_t behaviour,
                       OutboundRequestId id, Expected<core::Bytes> result);
  Task<void> run_inbound(std::shared_ptr<SwarmConnection> connection, std::size_t behaviour,
                         NegotiatedStream stream);
  // False, after logging it, when the connection has the behaviour's cap of open streams (the
  // stream is then dropped, and so reset).
  [[nodiscard]] bool admit_inbound(const SwarmConnection& connection, std::size_t behaviour,
                                   std::string_view protocol) const;
  // What follows an inbound request's read (`expired`: its deadline has passed; `held`:
  // the bytes it holds against the budgets): the failure, or the request raised with the stream
  // kept for its answer.
  void finish_inbound_read(const std::shared_ptr<SwarmConnection>& connection,
                           std::size_t behaviour, InboundRequestId id,
                           std::chrono::steady_clock::time_point deadline, NegotiatedStream& stream,
                           Expected<core::Bytes> request, bool expired, std::size_t held);
  // An inbound request's time ran out before its answer was written.
  static void inbound_expired(void* pending);
  // Writes the answer (unless `written`: the stream has taken it already) and the half-close.
  Task<void> write_response(InboundTable::node_type pending, std::size_t behaviour,
                            InboundRequestId id, core::Bytes response, bool written);
  void fail_inbound(std::size_t behaviour, InboundRequestId id, InboundFailure failure);
  // The entry of a request being raised, in the table (in the place of the last one ended, when
  // one is kept); and an ended one's place, kept for the next (what it held let go).
  InboundPending& add_inbound(std::size_t behaviour, InboundRequestId id);
  void recycle_inbound(InboundTable::node_type ended);
  // Queues the event with the behaviour's member name, made in place from `message` (one of the
  // alternatives of RequestResponseEvent::message); the callers include swarm_state.h.
  template <class Message>
  void emit_event(std::size_t behaviour, const PeerId& peer, std::optional<ConnectionId> connection,
                  Message&& message) {
    emit_in_place<RequestResponseEvent>(behaviour, behaviours_[behaviour].config.member, peer,
                                        connection, std::forward<Message>(message));
  }
  void flush_queued(const PeerId& peer);
  void fail_queued(const PeerId& peer);
  // Takes n more bytes for a request read on the connection, or refuses them (LimitExceeded,
  // naming the budget) when they would take any of the three budgets past its size.
  Expected<void> reserve_request_bytes(const SwarmConnection& connection, std::size_t n);
  // The same check without taking them (for bytes held only while the caller runs); the peak
  // counts them.
  Expected<void> check_request_bytes(const SwarmConnection& connection, std::size_t n);
  void release_request_bytes(const SwarmConnection& connection, std::size_t n);

  std::vector<Behaviour> behaviours_;
  // Every deadline of the exchanges: the outbound ones, the inbound reads and the answers waited
  // for. Before inbound_, which holds some of them.
  detail::DeadlineQueue deadlines_;
  InboundTable inbound_;
  InboundTable::node_type spare_inbound_;
  // The outbound exchanges run in place (OutboundExchange::slot is each one's index).
  std::vector<std::shared_ptr<OutboundExchange>> outbound_;
  std::unordered_map<PeerId, std::vector<QueuedRequest>> queued_;
  // Per connection, the open streams of each behaviour.
  std::map<ConnectionId, std::vector<std::size_t>> streams_;
  // Bytes held for unfinished inbound requests, against the swarm's request budgets.
  std::size_t node_held_ = 0;
  std::size_t node_peak_ = 0;
  std::map<ConnectionId, std::size_t> connection_held_;
  std::unordered_map<PeerId, std::size_t> peer_held_;
};

}  // namespace halvo::libp2p
