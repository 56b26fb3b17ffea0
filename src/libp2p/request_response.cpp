/*
 * Carries inbound request streams from arrival to their answer or failure, under a stream cap,
 * byte budgets and a deadline. A stream enters through serve_now when its bytes are already there,
 * or through run_inbound, which awaits them; both go on to finish_inbound_read, which fails the
 * request or enters it in inbound_. An answer, a drop, the deadline or the closing of the
 * connection then takes the entry out, and the first to do so ends the wait. The counts in
 * streams_ span all of this, so each acquire needs its release on whichever path the request ends.
 */
#include "libp2p/request_response.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "core/try.h"
#include "libp2p/detail/stream_deadline.h"
#include "libp2p/detail/timeout.h"
#include "libp2p/request_response_codec.h"
#include "libp2p/swarm.h"
#include "libp2p/swarm_state.h"

namespace halvo::libp2p {
namespace {

const core::Logger kLog{"halvo::libp2p::swarm"};

}  // namespace

// ---- configuration and failures ----

std::string OutboundFailure::display() const {
  switch (kind) {
    case OutboundFailureKind::DialFailure:
      return "Failed to dial the requested peer";
    case OutboundFailureKind::Timeout:
      return "Timeout while waiting for a response";
    case OutboundFailureKind::ConnectionClosed:
      return "Connection was closed before a response was received";
    case OutboundFailureKind::UnsupportedProtocols:
      return "The remote supports none of the requested protocols";
    case OutboundFailureKind::Io:
      // The error is optional, so an Io failure made without one still gives a text, ending after
      // the colon.
      return fmt::format("IO error on outbound stream: {}", error ? error->message() : "");
  }
  // Reached only when kind holds a value outside the enumerators; the switch has no default case.
  return "outbound failure";
}

std::string InboundFailure::display() const {
  switch (kind) {
    case InboundFailureKind::Timeout:
      return "Timeout while receiving request or sending response";
    case InboundFailureKind::ConnectionClosed:
      return "Connection was closed before a response could be sent";
    case InboundFailureKind::UnsupportedProtocols:
      return "The local peer supports none of the protocols requested by the remote";
    case InboundFailureKind::ResponseOmission:
      return "The response channel was dropped without sending a response to the remote";
    case InboundFailureKind::Io:
      return fmt::format("IO error on inbound stream: {}", error ? error->message() : "");
  }
  return "inbound failure";
}

// ---- state ----

RequestResponse::RequestResponse(Swarm& swarm)
    : SwarmBehaviour(swarm), deadlines_(swarm.executor(), clock()) {}

RequestResponse::~RequestResponse() = default;

std::size_t RequestResponse::add(RequestResponseConfig config) {
  assert_on_strand();
  // Both id counters start at 1, and the empty handler sends inbound requests to the event queue
  // until one is set.
  behaviours_.push_back(Behaviour{std::move(config), 1, 1, {}});
  // Connections that already have counts get a zero for the new behaviour, because open_streams
  // indexes by behaviour without a bounds check: with a third behaviour added, {2, 0} becomes {2,
  // 0, 0}.
  for (auto& [id, counts] : streams_)
    counts.resize(behaviours_.size(), 0);
  // Comes after the push, since add_protocols builds its list from behaviours_ and would otherwise
  // miss the new ids.
  protocols_changed();
  return behaviours_.size() - 1;
}

const RequestResponseConfig& RequestResponse::config(std::size_t b) const {
  // An unknown index throws std::out_of_range. The reference points into the vector, so a later
  // add may leave it dangling.
  return behaviours_.at(b).config;
}

std::optional<std::size_t> RequestResponse::behaviour_of(std::string_view member) const {
  for (std::size_t b = 0; b < behaviours_.size(); ++b) {
    // Member names are not checked for duplicates when added; the behaviour added first is the one
    // found.
    if (behaviours_[b].config.member == member)
      return b;
  }
  return std::nullopt;
}

void RequestResponse::set_inbound_request_handler(std::size_t b, InboundRequestHandler handler) {
  assert_on_strand();
  behaviours_.at(b).inbound_handler = std::move(handler);
}

void RequestResponse::add_protocols(std::vector<std::string>& out) const {
  for (const auto& b : behaviours_) {
    // Outbound-only ids are left out here and skipped again in inbound_behaviour, so the ids
    // listed and the ids served stay the same set.
    if (b.config.direction != ProtocolDirection::Both)
      continue;
    out.insert(out.end(), b.config.protocols.begin(), b.config.protocols.end());
  }
}

std::optional<std::size_t> RequestResponse::inbound_behaviour(std::string_view protocol) const {
  // When two behaviours share a protocol id, the one added first serves it, with its own limits,
  // cap and handler.
  for (std::size_t b = 0; b < behaviours_.size(); ++b) {
    const auto& c = behaviours_[b].config;
    if (c.direction == ProtocolDirection::Both &&
        std::find(c.protocols.begin(), c.protocols.end(), protocol) != c.protocols.end())
      return b;
  }
  return std::nullopt;
}

bool RequestResponse::serves(std::string_view protocol) const {
  return inbound_behaviour(protocol).has_value();
}

Task<void> RequestResponse::serve(std::shared_ptr<SwarmConnection> connection,
                                  NegotiatedStream stream) {
  const auto b = inbound_behaviour(stream.protocol);
  // With no behaviour for the protocol the coroutine just ends, and the stream goes with its
  // frame.
  if (b)
    co_await run_inbound(std::move(connection), *b, std::move(stream));
}

std::size_t RequestResponse::open_streams(const SwarmConnection& connection, std::size_t b) const {
  auto it = streams_.find(connection.id);
  // No entry means no stream has been counted on this connection, which reads as zero.
  return it == streams_.end() ? 0 : it->second[b];
}

void RequestResponse::acquire(SwarmConnection& connection, std::size_t b) {
  // The first stream on a connection creates an empty vector here; the resize gives it one zero
  // per behaviour before the increment indexes it.
  auto& counts = streams_[connection.id];
  counts.resize(behaviours_.size(), 0);
  ++counts[b];
  ++connection.busy;
}

void RequestResponse::release(SwarmConnection& connection, std::size_t b) {
  // Undone before the lookup, so that the early return for a connection without counts cannot
  // leave it marked busy.
  --connection.busy;
  auto it = streams_.find(connection.id);
  if (it == streams_.end())
    return;
  --it->second[b];
  // Until reported is set, an entry with only zeros stays for the next stream. Afterwards the last
  // release removes it, which covers streams that were still open when on_connection_closed ran.
  if (connection.reported &&
      std::all_of(it->second.begin(), it->second.end(), [](std::size_t n) { return n == 0; }))
    streams_.erase(it);
}

// ---- inbound ----

std::size_t RequestResponse::request_bytes_held(ConnectionId connection) const {
  auto it = connection_held_.find(connection);
  return it == connection_held_.end() ? 0 : it->second;
}

std::size_t RequestResponse::request_bytes_held(const PeerId& peer) const {
  auto it = peer_held_.find(peer);
  return it == peer_held_.end() ? 0 : it->second;
}

Expected<void> RequestResponse::reserve_request_bytes(const SwarmConnection& connection,
                                                      std::size_t n) {
  // All three budgets are checked before any total changes, so a refusal leaves nothing to undo.
  HALVO_TRY(check_request_bytes(connection, n));
  connection_held_[connection.id] = request_bytes_held(connection.id) + n;
  peer_held_[connection.peer] = request_bytes_held(connection.peer) + n;
  node_held_ += n;
  return {};
}

Expected<void> RequestResponse::check_request_bytes(const SwarmConnection& connection,
                                                    std::size_t n) {
  const auto& budgets = swarm().config().request_budgets;
  const std::size_t on_connection = request_bytes_held(connection.id);
  const std::size_t for_peer = request_bytes_held(connection.peer);
  const struct {
    std::size_t held;
    std::size_t budget;
    const char* per;
  } checks[] = {{on_connection, budgets.per_connection, "connection"},
                {for_peer, budgets.per_peer, "peer"},
                {node_held_, budgets.per_node, "node"}};
  // Checked from the narrowest budget to the widest; the error names the first one that would be
  // passed.
  for (const auto& check : checks) {
    // A budget may be filled exactly: with 60 bytes held against 100, 40 more pass (100 > 100 is
    // false) and 41 are refused.
    if (check.held + n > check.budget) {
      return fail(ErrorKind::LimitExceeded,
                  fmt::format("unfinished inbound requests over the {}-byte budget per {}",
                              check.budget, check.per));
    }
  }
  // Counted in the check, not in the reservation, so that requests taken by serve_now, which never
  // enter node_held_, still show in the peak.
  node_peak_ = std::max(node_peak_, node_held_ + n);
  return {};
}

void RequestResponse::release_request_bytes(const SwarmConnection& connection, std::size_t n) {
  // serve_now passes 0 here because it took nothing from the totals and has already reported its
  // bytes to memory_released.
  if (n == 0)
    return;
  // The totals are unsigned, so n must be exactly what was reserved for this request; run_inbound
  // adds it up in held.
  node_held_ -= n;
  if (auto it = connection_held_.find(connection.id); it != connection_held_.end()) {
    it->second -= n;
    // An entry that falls to zero is removed, so the map does not grow with connections that have
    // finished their reads.
    if (it->second == 0)
      connection_held_.erase(it);
  }
  if (auto it = peer_held_.find(connection.peer); it != peer_held_.end()) {
    it->second -= n;
    if (it->second == 0)
      peer_held_.erase(it);
  }
  // The buffer goes (a failed read has freed it already; a request handed on goes with its
  // event): counted so that the end of a burst of large requests gives its memory back.
  swarm().memory_released(n);
}

bool RequestResponse::admit_inbound(const SwarmConnection& connection, std::size_t b,
                                    std::string_view protocol) const {
  // The cap counts requests waiting for an answer as well as those being read. With a cap of 100,
  // a connection with 99 open gets one more; with 100 open it is refused.
  if (open_streams(connection, b) < behaviours_[b].config.max_concurrent_streams)
    return true;
  log_debug(kLog, "inbound request stream dropped at the stream cap",
            {{"peer", connection.peer.to_string()}, {"protocol", std::string(protocol)}});
  return false;
}

Task<void> RequestResponse::run_inbound(std::shared_ptr<SwarmConnection> connection, std::size_t b,
                                        NegotiatedStream stream) {
  const auto& config = behaviours_[b].config;
  // Limit and time-out are copied before the first suspension: an add during the read may
  // reallocate behaviours_ and leave the config reference dangling.
  const std::uint64_t request_limit = config.request_limit;
  const auto timeout = config.timeout;
  if (!admit_inbound(*connection, b, stream.protocol))
    co_return;  // the stream is reset as it goes out of scope
  // Taken only after admission, so a refused stream uses no slot and no request id and raises no
  // event. The slot is kept past this coroutine, until the request is answered or fails.
  acquire(*connection, b);
  const InboundRequestId id = behaviours_[b].next_inbound++;
  const auto deadline = clock().monotonic_now() + timeout;
  // The bytes this request holds against the budgets until it has been read or has failed.
  std::size_t held = 0;
  // held grows only after a reservation succeeds, so after a refusal partway through it still
  // equals what was really taken. The lambda refers to locals of this frame, which stay alive
  // across the co_await.
  const ReserveBytes reserve = [&](std::size_t n) -> Expected<void> {
    HALVO_TRY(reserve_request_bytes(*connection, n));
    held += n;
    return {};
  };
  // The read runs under a deadline that resets the stream when the time runs out.
  detail::StreamDeadline read_deadline(*stream.stream, deadlines_, deadline);
  auto request = co_await read_with_protocol_limit(*stream.stream, "request", request_limit,
                                                   reserve, swarm().request_buffers().get());
  read_deadline.disarm();
  // The clock is asked as well as the timer: a read that completes at or after the deadline counts
  // as expired even if the timer has not yet run.
  const bool expired = read_deadline.expired() || clock().monotonic_now() >= deadline;
  finish_inbound_read(connection, b, id, deadline, stream, std::move(request), expired, held);
}

bool RequestResponse::serve_now(const std::shared_ptr<SwarmConnection>& connection,
                                NegotiatedStream& stream) {
  const auto b = inbound_behaviour(stream.protocol);
  if (!b)
    return false;
  const auto& config = behaviours_[*b].config;
  // Anything else (a request still coming, an empty or oversized one) is read, and its failure
  // told, by run_inbound.
  const auto held = stream.stream->peek_now();
  // The bytes have only been peeked at, so returning false leaves the stream whole for run_inbound
  // to read from its start.
  if (!held.to_end || held.bytes.empty() || held.bytes.size() > config.request_limit)
    return false;
  if (!admit_inbound(*connection, *b, stream.protocol))
    return true;  // dropped, and so reset
  acquire(*connection, *b);
  const InboundRequestId id = behaviours_[*b].next_inbound++;
  const auto deadline = clock().coarse_monotonic_now() + config.timeout;
  const std::size_t n = held.bytes.size();
  Expected<core::Bytes> request = core::Bytes{};
  // Held against the budgets only for this call, in which nothing else can take from them: they
  // are checked (and the peak counted) without an entry per connection and peer to add and drop.
  if (auto room = check_request_bytes(*connection, n); !room) {
    // A refusal is passed on as a failed read, so it ends in the same InboundFailed event and
    // release as one met in run_inbound.
    request = std::unexpected(room.error());
  } else {
    request->resize(n);
    (void)stream.stream->read_now(*request);
    swarm().memory_released(n);
  }
  // Read in this call, right after its deadline was set: out of time only with no time at all.
  const bool expired = config.timeout <= std::chrono::milliseconds::zero();
  finish_inbound_read(connection, *b, id, deadline, stream, std::move(request), expired, 0);
  return true;
}

void RequestResponse::finish_inbound_read(const std::shared_ptr<SwarmConnection>& connection,
                                          std::size_t b, InboundRequestId id,
                                          std::chrono::steady_clock::time_point deadline,
                                          NegotiatedStream& stream, Expected<core::Bytes> request,
                                          bool expired, std::size_t held) {
  // Expiry outranks the read's own result: a request that arrived whole but late is discarded, and
  // the error of a stream reset by the deadline is replaced by the time-out.
  if (expired)
    request =
        std::unexpected(detail::timeout_error("inbound request", behaviours_[b].config.timeout));
  else if (request) {
    // Checked before the request is raised, so malformed CBOR fails as Io and does not reach the
    // handler or the queue.
    if (auto item = check_cbor_item(*request); !item)
      request = std::unexpected(item.error());
  }
  // Given back on success too: the budgets cover requests being read, not those waiting for an
  // answer.
  release_request_bytes(*connection, held);
  if (!request) {
    release(*connection, b);
    touch(*connection);
    InboundFailure failure{InboundFailureKind::Io, request.error()};
    // The order settles the kind: a time-out stays Timeout even on a closing connection, and any
    // other error there becomes ConnectionClosed. Only what is left, such as a passed budget or
    // bad CBOR, is told as Io with its error.
    if (request.error().kind() == ErrorKind::Timeout)
      failure = {InboundFailureKind::Timeout, {}};
    else if (connection->closing || connection->conn->is_closed())
      failure = {InboundFailureKind::ConnectionClosed, {}};
    emit_event(b, connection->peer, connection->id,
               RequestResponseEvent::InboundFailed{id, std::move(failure)});
    return;
  }
  // A request read whole on such a connection could not be answered, so it fails at once and never
  // enters inbound_.
  if (connection->reported) {
    release(*connection, b);
    emit_event(b, connection->peer, connection->id,
               RequestResponseEvent::InboundFailed{
                   id, InboundFailure{InboundFailureKind::ConnectionClosed, {}}});
    return;
  }
  // The request waits for its answer without a coroutine of its own: its deadline is an entry
  // of the behaviour's deadline queue.
  InboundPending& pending = add_inbound(b, id);
  pending.connection = connection;
  pending.stream = std::move(stream.stream);
  pending.deadline = deadline;
  // The queue keeps a raw pointer to the entry. That holds because map nodes do not move, not even
  // when extracted into a node handle; the expiry must be cancelled before the node is freed or
  // reused.
  deadlines_.arm(pending.expiry, deadline, &RequestResponse::inbound_expired, &pending);
  // The stream's protocol goes with the event: the caller is done with the stream.
  RequestResponseEvent::Request read{id, std::move(stream.protocol), std::move(*request),
                                     ResponseChannel{b, id}};
  if (behaviours_[b].inbound_handler) {
    // A copy of the handler: it may replace itself while it runs.
    const InboundRequestHandler handler = behaviours_[b].inbound_handler;
    // The entry is in the table and armed by now, so the handler may answer or drop the request
    // during this call. That can end or recycle the entry, so pending must not be used afterwards.
    handler(RequestResponseEvent{b, behaviours_[b].config.member, connection->peer, connection->id,
                                 std::move(read)});
    return;
  }
  emit_event(b, connection->peer, connection->id, std::move(read));
}

RequestResponse::InboundPending& RequestResponse::add_inbound(std::size_t b, InboundRequestId id) {
  if (spare_inbound_.empty())
    return inbound_.try_emplace({b, id}, *this, b, id).first->second;
  // A key can be changed only while its node is outside the map. Reusing the node saves an
  // allocation per request.
  spare_inbound_.key() = {b, id};
  InboundPending& pending = spare_inbound_.mapped();
  pending.behaviour = b;
  pending.id = id;
  // The insertion finds no equal key, since next_inbound gives each request of a behaviour a new
  // id; position is therefore the reused node itself.
  return inbound_.insert(std::move(spare_inbound_)).position->second;
}

void RequestResponse::recycle_inbound(InboundTable::node_type ended) {
  InboundPending& pending = ended.mapped();
  // The kept node must hold no armed deadline, stream or connection, or it would keep them alive
  // until the next request.
  pending.expiry.cancel();
  pending.stream.reset();
  pending.connection.reset();
  // One node is kept at most; a spare already there is freed by this assignment.
  spare_inbound_ = std::move(ended);
}

void RequestResponse::inbound_expired(void* context) {
  const auto& pending = *static_cast<InboundPending*>(context);
  // The behaviour and id are passed by value, so they outlast the entry that fail_inbound takes
  // apart.
  pending.owner->fail_inbound(pending.behaviour, pending.id,
                              InboundFailure{InboundFailureKind::Timeout, {}});
}

void RequestResponse::on_connection_closed(const std::shared_ptr<SwarmConnection>& connection) {
  // Inbound requests waiting for an answer on this connection can no longer be answered.
  std::vector<std::pair<std::size_t, InboundRequestId>> lost;
  // Keys are gathered first because fail_inbound extracts from inbound_, which would invalidate
  // the iterator of this loop.
  for (const auto& [key, pending] : inbound_) {
    if (pending.connection == connection)
      lost.push_back(key);
  }
  for (const auto& key : lost)
    fail_inbound(key.first, key.second, InboundFailure{InboundFailureKind::ConnectionClosed, {}});
  auto it = streams_.find(connection->id);
  // Counts above zero belong to reads or answers still running; the entry then stays until their
  // last release. It may also be gone already, removed by a release in the loop above.
  if (it != streams_.end() &&
      std::all_of(it->second.begin(), it->second.end(), [](std::size_t n) { return n == 0; }))
    streams_.erase(it);
}

void RequestResponse::fail_inbound(std::size_t b, InboundRequestId id, InboundFailure failure) {
  auto it = inbound_.find({b, id});
  // An id already answered, dropped or failed has no entry, so ending a request twice raises no
  // second event.
  if (it == inbound_.end())
    return;
  auto ended = inbound_.extract(it);
  InboundPending& pending = ended.mapped();
  pending.expiry.cancel();
  pending.stream.reset();  // resets the stream: the requester sees the failure at once
  // Moved out before recycling, which clears the entry's pointer; the release and the event below
  // still need the connection.
  const std::shared_ptr<SwarmConnection> connection = std::move(pending.connection);
  recycle_inbound(std::move(ended));
  release(*connection, b);
  touch(*connection);
  emit_event(b, connection->peer, connection->id,
             RequestResponseEvent::InboundFailed{id, std::move(failure)});
}

Task<void> RequestResponse::write_response(InboundTable::node_type ended, std::size_t b,
                                           InboundRequestId id, core::Bytes response,
                                           bool written) {
  // The entry is this coroutine's: out of the table, it goes with the frame.
  InboundPending* pending = &ended.mapped();
  auto& connection = pending->connection;
  // Used only for the error text. An answer given 12 s into a 30 s time-out has 18 s left; a
  // deadline already past gives zero, not a negative time.
  const auto left = std::max<std::chrono::steady_clock::duration>(
      pending->deadline - clock().monotonic_now(), std::chrono::steady_clock::duration::zero());
  // The answer (unless already taken) and the half-close under the request's deadline, which
  // resets the stream when the time runs out.
  detail::StreamDeadline deadline(*pending->stream, deadlines_, pending->deadline);
  Expected<void> sent{};
  // A body the stream has already taken must not be written again; only the half-close is left to
  // do.
  if (!written)
    sent = co_await write_message(*pending->stream, response);
  if (sent)
    sent = co_await pending->stream->close_write();
  deadline.disarm();
  // Replaces whatever the write reported, since the deadline's reset would otherwise show up as a
  // plain stream error and be told as Io.
  if (deadline.expired())
    sent = std::unexpected(detail::timeout_error("response", left));
  release(*connection, b);
  touch(*connection);
  if (sent) {
    emit_event(b, connection->peer, connection->id, RequestResponseEvent::ResponseSent{id});
    co_return;
  }
  pending->stream.reset();
  InboundFailure failure{InboundFailureKind::Io, sent.error()};
  if (sent.error().kind() == ErrorKind::Timeout)
    failure = {InboundFailureKind::Timeout, {}};
  else if (connection->closing || connection->conn->is_closed())
    failure = {InboundFailureKind::ConnectionClosed, {}};
  emit_event(b, connection->peer, connection->id,
             RequestResponseEvent::InboundFailed{id, std::move(failure)});
}

bool RequestResponse::send_response(const ResponseChannel& channel, core::Bytes response) {
  assert_on_strand();
  auto it = inbound_.find({channel.behaviour, channel.request_id});
  // The lookup comes before the channel's behaviour is used as an index, so a stale or second
  // answer returns false and touches nothing.
  if (it == inbound_.end())
    return false;
  auto ended = inbound_.extract(it);
  InboundPending& pending = ended.mapped();
  // The waiting deadline ends here; if the answer cannot finish at once, write_response sets a new
  // one for the same point in time.
  pending.expiry.cancel();
  // An answer the stream takes at once, with its half-close, is finished here: no coroutine to
  // start, and the frames are queued before the writer takes its next batch.
  const bool written = pending.stream->try_write(response);
  // Both steps must succeed to finish here. If only the body was taken, written tells the
  // coroutine to do just the half-close.
  if (written && pending.stream->try_close_write()) {
    const std::shared_ptr<SwarmConnection> connection = std::move(pending.connection);
    recycle_inbound(std::move(ended));
    release(*connection, channel.behaviour);
    touch(*connection);
    emit_event(channel.behaviour, connection->peer, connection->id,
               RequestResponseEvent::ResponseSent{channel.request_id});
    return true;
  }
  spawn(write_response(std::move(ended), channel.behaviour, channel.request_id, std::move(response),
                       written),
        "request-response response");
  // True means the channel was still open, not that the answer was delivered: a write that fails
  // later is told by InboundFailed, a finished one by ResponseSent.
  return true;
}

void RequestResponse::drop_response(const ResponseChannel& channel) {
  assert_on_strand();
  // Resets the stream instead of half-closing it, so the requester gets a failure and not an empty
  // answer.
  fail_inbound(channel.behaviour, channel.request_id,
               InboundFailure{InboundFailureKind::ResponseOmission, {}});
}

}  // namespace halvo::libp2p
