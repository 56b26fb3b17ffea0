// The request-response behaviours of the swarm: outbound and inbound exchanges, time-outs,
// stream caps and the response channels.
#include "libp2p/swarm.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "libp2p/detail/timeout.h"
#include "libp2p/multistream.h"
#include "libp2p/rr_codec.h"
#include "libp2p/swarm_state.h"

namespace halvo::libp2p {
namespace {

const core::Logger kLog{"halvo::libp2p::swarm"};

// One multistream-select message ("<uvarint len><text>\n"), read byte by byte so that nothing
// after it is consumed.
Task<Expected<std::string>> read_multistream_message(ByteStream& stream) {
  // The length is a little-endian base-128 number, seven bits per byte: 0x80 0x01 gives 0 + (1 <<
  // 7) = 128.
  std::uint64_t length = 0;
  for (int shift = 0;; shift += 7) {
    std::uint8_t byte = 0;
    HALVO_LIBP2P_CO_TRY(co_await read_exact(stream, std::span(&byte, 1)));
    length |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0)
      break;
    // Two length bytes at most: a second byte (shift 7) that still has its continuation bit set is
    // refused. This bounds the length to 16383 before the check against kMaxMultistreamMessage.
    if (shift >= 7)
      co_return fail(ErrorKind::Protocol, "multistream message length too large");
  }
  // Refusing zero also keeps text non-empty, which text.back() below relies on. A length of 1 is
  // accepted and yields an empty string once the newline is removed.
  if (length == 0 || length > kMaxMultistreamMessage)
    co_return fail(ErrorKind::Protocol, fmt::format("multistream message of {} bytes", length));
  std::string text(static_cast<std::size_t>(length), '\0');
  HALVO_LIBP2P_CO_TRY(co_await read_exact(
      stream, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())));
  if (text.back() != '\n')
    co_return fail(ErrorKind::Protocol, "multistream message does not end with a newline");
  text.pop_back();
  co_return text;
}

}  // namespace

// ---- request-response ----

std::size_t Swarm::add_request_response(RequestResponseConfig config) {
  // The behaviour's position in this list is its handle everywhere else: in requests, events,
  // response channels and the per-connection counters.
  behaviours_.push_back(Behaviour{std::move(config)});
  // Connections that already stand need a counter for the new behaviour too, since rr_active is
  // indexed without a bounds check. Counts already running are kept and the new one starts at 0.
  for (auto& [id, c] : connections_)
    c->rr_active.resize(behaviours_.size(), 0);
  return behaviours_.size() - 1;
}

const RequestResponseConfig& Swarm::request_response_config(std::size_t b) const {
  // Throws std::out_of_range for an index that add_request_response did not return.
  return behaviours_.at(b).config;
}

std::vector<std::size_t> Swarm::add_own_protocols() {
  std::vector<std::size_t> out;
  for (const auto& row : own_protocols())
    out.push_back(add_request_response(RequestResponseConfig::from(row)));
  return out;
}

// The connection is empty when a request failed before it had one, as in fail_queued. The
// behaviour index is not checked here.
void Swarm::emit_rr(std::size_t behaviour, const PeerId& peer,
                    std::optional<ConnectionId> connection,
                    decltype(RequestResponseEvent::message) message) {
  emit(RequestResponseEvent{behaviour, behaviours_[behaviour].config.member, peer, connection,
                            std::move(message)});
}

OutboundRequestId Swarm::send_request(std::size_t behaviour, const PeerId& peer,
                                      core::Bytes request, std::vector<Multiaddr> addresses) {
  // The id is taken first and is unique within its behaviour only. The outcome comes as an event,
  // and at the stream cap that event is emitted before this method has returned the id.
  const OutboundRequestId id = behaviours_.at(behaviour).next_outbound++;
  QueuedRequest queued{behaviour, id, std::move(request)};
  // With a connection in place the request starts at once and the given addresses are not used.
  if (auto ids = connections_to(peer); !ids.empty()) {
    start_outbound(connections_[ids.back()], std::move(queued), peer);
    return id;
  }
  // Queued before dialling, so that fail_queued finds the request if the dial cannot start. While
  // a dial to the peer is under way the request just joins the queue, and its addresses are not
  // used.
  queued_[peer].push_back(std::move(queued));
  if (!is_dialing(peer)) {
    auto dialled = dial(DialOpts::to_peer(peer, std::move(addresses)));
    if (!dialled)
      fail_queued(peer);
  }
  return id;
}

void Swarm::flush_queued(const PeerId& peer) {
  auto it = queued_.find(peer);
  if (it == queued_.end())
    return;
  auto ids = connections_to(peer);
  if (ids.empty())
    return;  // they wait for the next connection (or the dial's failure)
  // The list leaves the map before any request starts, so that the loop does not depend on an
  // entry that may change while events go out.
  auto list = std::move(it->second);
  queued_.erase(it);
  // The stream cap applies here as well: with a cap of 2, no stream in use and three queued
  // requests, the first two start and the third fails with LimitExceeded.
  for (auto& q : list)
    start_outbound(connections_[ids.back()], std::move(q), peer);
}

void Swarm::fail_queued(const PeerId& peer) {
  auto it = queued_.find(peer);
  if (it == queued_.end())
    return;
  // Taken out of the map first, as in flush_queued. Every request waiting for this peer fails
  // together, whichever behaviour it belongs to.
  auto list = std::move(it->second);
  queued_.erase(it);
  for (auto& q : list) {
    emit_rr(q.behaviour, peer, std::nullopt,
            RequestResponseEvent::OutboundFailed{
                q.id, OutboundFailure{OutboundFailureKind::DialFailure, {}}});
  }
}

void Swarm::start_outbound(std::shared_ptr<ConnectionState> state, QueuedRequest request,
                           const PeerId& peer) {
  const auto& config = behaviours_[request.behaviour].config;
  // A request over the cap fails at once; it is not put back in the queue.
  if (state->rr_active[request.behaviour] >= config.max_concurrent_streams) {
    emit_rr(request.behaviour, peer, state->id,
            RequestResponseEvent::OutboundFailed{
                request.id,
                OutboundFailure{OutboundFailureKind::Io,
                                Error(ErrorKind::LimitExceeded, "max sub-streams reached")}});
    return;
  }
  // Counted here and not in the coroutine, so that requests started one after another see each
  // other's slots. run_outbound gives the slot back.
  ++state->rr_active[request.behaviour];
  ++state->rr_total;
  // The completion handler holds the swarm, which keeps it alive while the coroutine runs.
  asio::co_spawn(strand_, run_outbound(std::move(state), std::move(request)),
                 [self = shared_from_this()](std::exception_ptr) {});
}

Task<void> Swarm::run_outbound(std::shared_ptr<ConnectionState> state, QueuedRequest request) {
  // A copy, not a reference: the coroutine suspends, and add_request_response may grow the list
  // meanwhile and move its elements.
  const RequestResponseConfig config = behaviours_[request.behaviour].config;
  // With one protocol id the stream is negotiated optimistically: header, proposal, request
  // and the half-close go out together and the listener's confirmation is read back before
  // the response, saving a round trip. With several ids each is proposed in turn first.
  auto exchange = [&]() -> Task<Expected<core::Bytes>> {
    std::unique_ptr<YamuxStream> stream;
    if (config.protocols.size() == 1) {
      // Opened on the session itself, which skips the negotiation that the connection's own
      // open_stream does in the other branch.
      auto opened = co_await state->conn->session().open_stream();
      if (!opened)
        co_return std::unexpected(opened.error());
      stream = std::move(*opened);
      core::Bytes first = multistream_message(kMultistreamProtocol);
      const core::Bytes proposal = multistream_message(config.protocols[0]);
      first.insert(first.end(), proposal.begin(), proposal.end());
      // The request carries no length of its own; the half-close that follows marks its end.
      first.insert(first.end(), request.request.begin(), request.request.end());
      HALVO_LIBP2P_CO_TRY(co_await stream->write(first));
      HALVO_LIBP2P_CO_TRY(co_await stream->close_write());
      auto header = co_await read_multistream_message(*stream);
      if (!header)
        co_return std::unexpected(header.error());
      if (*header != kMultistreamProtocol)
        co_return fail(ErrorKind::Protocol, "unsupported multistream version");
      auto answer = co_await read_multistream_message(*stream);
      if (!answer)
        co_return std::unexpected(answer.error());
      // A remote that does not speak the protocol answers with something else. NotAvailable is
      // what turns into UnsupportedProtocols below.
      if (*answer != config.protocols[0]) {
        co_return fail(ErrorKind::NotAvailable,
                       fmt::format("remote supports none of: {}", config.protocols[0]));
      }
    } else {
      auto negotiated = co_await state->conn->open_stream(config.protocols);
      if (!negotiated)
        co_return std::unexpected(negotiated.error());
      stream = std::move(negotiated->stream);
      HALVO_LIBP2P_CO_TRY(co_await write_message(*stream, request.request));
      HALVO_LIBP2P_CO_TRY(co_await stream->close_write());
    }
    auto response = co_await read_with_protocol_limit(*stream, "response", config.response_limit);
    if (!response)
      co_return std::unexpected(response.error());
    HALVO_LIBP2P_CO_TRY(check_cbor_item(*response));
    co_return std::move(*response);
  };
  // One time-out spans the whole exchange, from opening the stream to checking the response.
  auto result = co_await detail::with_timeout(exchange(), config.timeout, "request");
  // The slot is given back before the event goes out, so whoever reacts to it with a new request
  // finds the slot free.
  --state->rr_active[request.behaviour];
  --state->rr_total;
  touch(*state);
  if (result) {
    emit_rr(request.behaviour, state->peer, state->id,
            RequestResponseEvent::Response{request.id, std::move(*result)});
    co_return;
  }
  // The order of the tests decides the kind: a time-out on a closing connection is reported as
  // Timeout, not ConnectionClosed. Only Io carries the underlying error along.
  OutboundFailure failure{OutboundFailureKind::Io, result.error()};
  if (result.error().kind() == ErrorKind::Timeout)
    failure = {OutboundFailureKind::Timeout, {}};
  else if (result.error().kind() == ErrorKind::NotAvailable)
    failure = {OutboundFailureKind::UnsupportedProtocols, {}};
  else if (state->closing || state->conn->is_closed())
    failure = {OutboundFailureKind::ConnectionClosed, {}};
  emit_rr(request.behaviour, state->peer, state->id,
          RequestResponseEvent::OutboundFailed{request.id, std::move(failure)});
}

Task<void> Swarm::run_inbound(std::shared_ptr<ConnectionState> state, std::size_t b,
                              NegotiatedStream stream) {
  const RequestResponseConfig config = behaviours_[b].config;
  // Comes before an id is taken, so a dropped stream uses no id and raises no event; the log line
  // is its only trace.
  if (state->rr_active[b] >= config.max_concurrent_streams) {
    log_debug(kLog, "inbound request stream dropped at the stream cap",
              {{"peer", state->peer.to_string()}, {"protocol", stream.protocol}});
    co_return;  // the stream is reset as it goes out of scope
  }
  // The slot stays taken until the exchange ends, which is in one of three places: the early
  // returns here, fail_inbound or write_response.
  ++state->rr_active[b];
  ++state->rr_total;
  const InboundRequestId id = behaviours_[b].next_inbound++;
  // Fixed before the read, so that reading, deciding on an answer and writing it share one budget:
  // with a time-out of 10 s and a read of 3 s, 7 s remain for the rest.
  const auto deadline = SwarmClock::now() + config.timeout;
  auto read = [&]() -> Task<Expected<core::Bytes>> {
    auto request =
        co_await read_with_protocol_limit(*stream.stream, "request", config.request_limit);
    if (!request)
      co_return std::unexpected(request.error());
    HALVO_LIBP2P_CO_TRY(check_cbor_item(*request));
    co_return std::move(*request);
  };
  auto request = co_await detail::with_timeout(read(), config.timeout, "inbound request");
  if (!request) {
    --state->rr_active[b];
    --state->rr_total;
    touch(*state);
    InboundFailure failure{InboundFailureKind::Io, request.error()};
    if (request.error().kind() == ErrorKind::Timeout)
      failure = {InboundFailureKind::Timeout, {}};
    else if (state->closing || state->conn->is_closed())
      failure = {InboundFailureKind::ConnectionClosed, {}};
    emit_rr(b, state->peer, state->id, RequestResponseEvent::InboundFailed{id, std::move(failure)});
    co_return;
  }
  // The connection was reported while the request was being read, so the request is not handed out
  // and ends as ConnectionClosed.
  if (state->reported) {
    --state->rr_active[b];
    --state->rr_total;
    emit_rr(b, state->peer, state->id,
            RequestResponseEvent::InboundFailed{
                id, InboundFailure{InboundFailureKind::ConnectionClosed, {}}});
    co_return;
  }
  auto pending = std::make_shared<InboundPending>(strand_);
  pending->state = state;
  pending->stream = std::move(stream.stream);
  pending->deadline = deadline;
  // Registered before the Request event, so that an answer given while the event is handled
  // already finds its entry. An entry in this map means the request is still unanswered.
  inbound_[{b, id}] = pending;
  emit_rr(b, state->peer, state->id,
          RequestResponseEvent::Request{id, stream.protocol, std::move(*request),
                                        ResponseChannel{b, id}});
  co_await inbound_deadline(b, id, deadline);
}

Task<void> Swarm::inbound_deadline(std::size_t b, InboundRequestId id,
                                   SwarmClock::time_point deadline) {
  // The request may have been answered or dropped while its event was being emitted; then there is
  // nothing left to time.
  auto it = inbound_.find({b, id});
  if (it == inbound_.end())
    co_return;
  // This reference keeps the timer alive during the wait, even when the map entry is erased
  // meanwhile.
  auto pending = it->second;
  pending->timer.expires_at(deadline);
  (void)co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The wait ends on expiry and on cancellation alike, and its result is not looked at. Whether
  // the same entry is still registered tells the two apart: an answer or a drop erases it before
  // cancelling the timer.
  auto again = inbound_.find({b, id});
  if (again != inbound_.end() && again->second == pending)
    fail_inbound(b, id, InboundFailure{InboundFailureKind::Timeout, {}});
}

void Swarm::fail_inbound(std::size_t b, InboundRequestId id, InboundFailure failure) {
  // The map entry is the claim on the request. Whoever erases it settles the request, so a call
  // that comes after an answer, a drop or a time-out does nothing.
  auto it = inbound_.find({b, id});
  if (it == inbound_.end())
    return;
  auto pending = it->second;
  inbound_.erase(it);
  pending->timer.cancel();
  pending->stream.reset();  // resets the stream: the requester sees the failure at once
  auto& state = *pending->state;
  --state.rr_active[b];
  --state.rr_total;
  touch(state);
  emit_rr(b, state.peer, state.id, RequestResponseEvent::InboundFailed{id, std::move(failure)});
}

Task<void> Swarm::write_response(std::shared_ptr<InboundPending> pending, std::size_t b,
                                 InboundRequestId id, core::Bytes response) {
  // send_response has already taken the entry out of the map, so the slot and the stream are this
  // coroutine's to give back.
  auto& state = pending->state;
  auto send = [&]() -> Task<Expected<void>> {
    HALVO_LIBP2P_CO_TRY(co_await write_message(*pending->stream, response));
    co_return co_await pending->stream->close_write();
  };
  // Only what is left of the request's budget, and never a negative time: 0.2 s past the deadline
  // gives zero.
  const auto left = std::max<SwarmClock::duration>(pending->deadline - SwarmClock::now(),
                                                   SwarmClock::duration::zero());
  auto sent = co_await detail::with_timeout(send(), left, "response");
  --state->rr_active[b];
  --state->rr_total;
  touch(*state);
  // ResponseSent means that the response was written and the stream half-closed, not that the
  // requester has read it.
  if (sent) {
    emit_rr(b, state->peer, state->id, RequestResponseEvent::ResponseSent{id});
    co_return;
  }
  pending->stream.reset();
  InboundFailure failure{InboundFailureKind::Io, sent.error()};
  if (sent.error().kind() == ErrorKind::Timeout)
    failure = {InboundFailureKind::Timeout, {}};
  else if (state->closing || state->conn->is_closed())
    failure = {InboundFailureKind::ConnectionClosed, {}};
  emit_rr(b, state->peer, state->id, RequestResponseEvent::InboundFailed{id, std::move(failure)});
}

bool Swarm::send_response(const ResponseChannel& channel, core::Bytes response) {
  auto it = inbound_.find({channel.behaviour, channel.request_id});
  // False means that the request is no longer open: answered, dropped or timed out before.
  if (it == inbound_.end())
    return false;
  auto pending = it->second;
  // Erasing the entry before the write starts makes a second answer return false and keeps the
  // deadline from failing a request whose response is on its way.
  inbound_.erase(it);
  pending->timer.cancel();
  const std::size_t b = channel.behaviour;
  const InboundRequestId id = channel.request_id;
  asio::co_spawn(strand_, write_response(pending, b, id, std::move(response)),
                 [self = shared_from_this()](std::exception_ptr) {});
  // True only says that the response was taken for writing; the outcome follows as ResponseSent or
  // InboundFailed.
  return true;
}

void Swarm::drop_response(const ResponseChannel& channel) {
  // Gives up the request without an answer: its stream is reset and its slot freed at once,
  // without waiting for the deadline.
  fail_inbound(channel.behaviour, channel.request_id,
               InboundFailure{InboundFailureKind::ResponseOmission, {}});
}

}  // namespace halvo::libp2p
