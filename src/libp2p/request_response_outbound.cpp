// Request-response, the asking side: requests queued for a connection, the exchange on a stream
// of its own, and what its end raises.
#include "libp2p/request_response.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "core/try.h"
#include "libp2p/detail/signal.h"
#include "libp2p/detail/stream_deadline.h"
#include "libp2p/detail/timeout.h"
#include "libp2p/request_response_codec.h"
#include "libp2p/swarm.h"
#include "libp2p/swarm_state.h"

namespace halvo::libp2p {

// An exchange negotiated optimistically (one protocol id) on a stream opened in place: run
// where the stream's frames are read while nothing is to wait for, else by a coroutine
// (continue_outbound). Owned by the behaviour (outbound_) until it ends.
struct RequestResponse::OutboundExchange {
  OutboundExchange(RequestResponse& o, std::shared_ptr<SwarmConnection> c, QueuedRequest r)
      : owner(&o), connection(std::move(c)), request(std::move(r)) {}
  RequestResponse* owner;
  std::shared_ptr<SwarmConnection> connection;
  QueuedRequest request;
  std::unique_ptr<ByteStream> stream;
  std::chrono::steady_clock::time_point deadline_at;
  // Resets the stream when the time runs out; whatever waits on it then ends.
  detail::Deadline expiry;
  bool expired = false;
  OptimisticRequest exchange;
  std::size_t slot = 0;  // its place in outbound_
};

namespace {

// Steps an exchange on when its stream has more for it to read, unless it has ended meanwhile.
class ReadableWaiter final : public detail::SignalWaiter {
 public:
  // `step` takes the exchange's reference over (moved on, not copied: each copy of a shared
  // pointer is a locked increment and decrement).
  ReadableWaiter(asio::any_io_executor executor, std::weak_ptr<void> exchange,
                 void (*step)(std::shared_ptr<void>))
      : SignalWaiter(std::move(executor)), exchange_(std::move(exchange)), step_(step) {}
  void complete() override {
    std::shared_ptr<void> exchange = exchange_.lock();
    auto* step = step_;
    delete this;
    if (exchange)
      step(std::move(exchange));
  }

 private:
  std::weak_ptr<void> exchange_;
  void (*step_)(std::shared_ptr<void>);
};

}  // namespace

OutboundRequestId RequestResponse::send_request(std::size_t behaviour, const PeerId& peer,
                                                core::Bytes request,
                                                std::vector<Multiaddr> addresses) {
  assert_on_strand();
  const OutboundRequestId id = behaviours_.at(behaviour).next_outbound++;
  QueuedRequest queued{behaviour, id, std::move(request)};
  if (auto connection = newest_connection(peer)) {
    start_outbound(std::move(connection), std::move(queued), peer);
    return id;
  }
  queued_[peer].push_back(std::move(queued));
  if (!swarm().is_dialing(peer)) {
    auto dialled = swarm().dial(DialOpts::to_peer(peer, std::move(addresses)));
    if (!dialled)
      fail_queued(peer);
  }
  return id;
}

void RequestResponse::on_connection_established(const std::shared_ptr<SwarmConnection>& c) {
  flush_queued(c->peer);
}

void RequestResponse::on_peer_unreachable(const PeerId& peer) {
  fail_queued(peer);
}

void RequestResponse::flush_queued(const PeerId& peer) {
  auto it = queued_.find(peer);
  if (it == queued_.end())
    return;
  auto connection = newest_connection(peer);
  if (!connection)
    return;  // they wait for the next connection (or the dial's failure)
  auto list = std::move(it->second);
  queued_.erase(it);
  for (auto& q : list)
    start_outbound(connection, std::move(q), peer);
}

void RequestResponse::fail_queued(const PeerId& peer) {
  auto it = queued_.find(peer);
  if (it == queued_.end())
    return;
  auto list = std::move(it->second);
  queued_.erase(it);
  for (auto& q : list) {
    emit_event(q.behaviour, peer, std::nullopt,
               RequestResponseEvent::OutboundFailed{
                   q.id, OutboundFailure{OutboundFailureKind::DialFailure, {}}});
  }
}

void RequestResponse::start_outbound(std::shared_ptr<SwarmConnection> connection,
                                     QueuedRequest request, const PeerId& peer) {
  const auto& config = behaviours_[request.behaviour].config;
  if (open_streams(*connection, request.behaviour) >= config.max_concurrent_streams) {
    emit_event(request.behaviour, peer, connection->id,
               RequestResponseEvent::OutboundFailed{
                   request.id,
                   OutboundFailure{OutboundFailureKind::Io,
                                   Error(ErrorKind::LimitExceeded, "max sub-streams reached")}});
    return;
  }
  acquire(*connection, request.behaviour);
  if (config.protocols.size() == 1) {
    // A stream the session opens at once is asked on in place; one it cannot (the control
    // frames are full) and a failure to open are left to run_outbound, which waits or reports.
    auto opened = connection->conn->session().open_stream_now();
    if (opened && *opened) {
      auto exchange =
          std::make_shared<OutboundExchange>(*this, std::move(connection), std::move(request));
      exchange->stream = std::move(*opened);
      exchange->deadline_at = clock().coarse_monotonic_now() + config.timeout;
      deadlines_.arm(exchange->expiry, exchange->deadline_at, &RequestResponse::outbound_expired,
                     exchange.get());
      exchange->slot = outbound_.size();
      outbound_.push_back(exchange);
      advance_outbound(exchange);
      return;
    }
  }
  spawn(run_outbound(std::move(connection), std::move(request)), "request-response outbound");
}

void RequestResponse::outbound_expired(void* context) {
  auto& exchange = *static_cast<OutboundExchange*>(context);
  exchange.expired = true;
  exchange.stream->reset();
}

void RequestResponse::advance_outbound(const std::shared_ptr<OutboundExchange>& exchange) {
  const auto& config = behaviours_[exchange->request.behaviour].config;
  auto step = exchange->exchange.advance_now(*exchange->stream, config.protocols[0],
                                             exchange->request.request, config.response_limit);
  if (step == OptimisticRequest::Step::WaitReadable) {
    auto* waiter = new ReadableWaiter(
        exchange->stream->get_executor(), std::weak_ptr<void>(exchange),
        [](std::shared_ptr<void> x) {
          const auto held = std::static_pointer_cast<OutboundExchange>(std::move(x));
          held->owner->advance_outbound(held);
        });
    if (exchange->stream->wake_when_readable(waiter))
      return;
    delete waiter;
    step = OptimisticRequest::Step::Continue;
  }
  if (step == OptimisticRequest::Step::Continue) {
    spawn(continue_outbound(exchange), "request-response outbound");
    return;
  }
  end_outbound(*exchange, std::move(exchange->exchange.result()));
}

Task<void> RequestResponse::continue_outbound(std::shared_ptr<OutboundExchange> exchange) {
  const auto& config = behaviours_[exchange->request.behaviour].config;
  // Copies: the behaviours may be added to while this waits.
  const std::string protocol = config.protocols[0];
  const std::uint64_t response_limit = config.response_limit;
  auto result = co_await exchange->exchange.rest(*exchange->stream, protocol,
                                                 exchange->request.request, response_limit);
  end_outbound(*exchange, std::move(result));
}

void RequestResponse::end_outbound(OutboundExchange& exchange, Expected<core::Bytes> result) {
  exchange.expiry.cancel();
  const std::size_t b = exchange.request.behaviour;
  if (exchange.expired || clock().coarse_monotonic_now() >= exchange.deadline_at)
    result = std::unexpected(detail::timeout_error("request", behaviours_[b].config.timeout));
  // Out of the table, held here until the end: the stream goes with it.
  const std::size_t slot = exchange.slot;
  auto held = std::move(outbound_[slot]);
  if (slot + 1 < outbound_.size()) {
    outbound_[slot] = std::move(outbound_.back());
    outbound_[slot]->slot = slot;
  }
  outbound_.pop_back();
  held->stream.reset();
  finish_outbound(held->connection, b, held->request.id, std::move(result));
}

Task<void> RequestResponse::run_outbound(std::shared_ptr<SwarmConnection> connection,
                                         QueuedRequest request) {
  const auto& config = behaviours_[request.behaviour].config;
  const std::uint64_t response_limit = config.response_limit;
  const auto timeout = config.timeout;
  const auto deadline_at = clock().monotonic_now() + timeout;
  // With one protocol id the stream is negotiated optimistically: header, proposal, request
  // and the half-close go out together and the listener's confirmation is read back before
  // the response, saving a round trip. The whole exchange runs under one deadline that resets
  // the stream when the time runs out. With several ids each is proposed in turn first, the
  // exchange racing its time-out.
  auto optimistic = [&]() -> Task<Expected<core::Bytes>> {
    const std::string protocol = behaviours_[request.behaviour].config.protocols[0];
    HALVO_CO_TRY_ASSIGN(auto stream, co_await connection->conn->session().open_stream());
    detail::StreamDeadline deadline(*stream, deadlines_, deadline_at);
    auto exchanged =
        co_await request_optimistically(*stream, protocol, request.request, response_limit);
    deadline.disarm();
    if (deadline.expired() || clock().monotonic_now() >= deadline_at)
      co_return std::unexpected(detail::timeout_error("request", timeout));
    co_return exchanged;
  };
  auto negotiated = [&]() -> Task<Expected<core::Bytes>> {
    const std::vector<std::string> protocols = behaviours_[request.behaviour].config.protocols;
    HALVO_CO_TRY_ASSIGN(auto opened, co_await connection->conn->open_stream(protocols));
    HALVO_CO_TRY(co_await write_message(*opened.stream, request.request));
    HALVO_CO_TRY(co_await opened.stream->close_write());
    HALVO_CO_TRY_ASSIGN(core::Bytes response, co_await read_with_protocol_limit(
                                                  *opened.stream, "response", response_limit));
    HALVO_CO_TRY(check_cbor_item(response));
    co_return response;
  };
  Expected<core::Bytes> result = core::Bytes{};
  if (config.protocols.size() == 1) {
    result = co_await optimistic();
  } else {
    auto raced = co_await detail::with_timeout(negotiated(), timeout, "request", clock());
    result = std::move(raced);
  }
  finish_outbound(connection, request.behaviour, request.id, std::move(result));
}

void RequestResponse::finish_outbound(const std::shared_ptr<SwarmConnection>& connection,
                                      std::size_t b, OutboundRequestId id,
                                      Expected<core::Bytes> result) {
  release(*connection, b);
  touch(*connection);
  if (result) {
    emit_event(b, connection->peer, connection->id,
               RequestResponseEvent::Response{id, std::move(*result)});
    return;
  }
  OutboundFailure failure{OutboundFailureKind::Io, result.error()};
  if (result.error().kind() == ErrorKind::Timeout)
    failure = {OutboundFailureKind::Timeout, {}};
  else if (result.error().kind() == ErrorKind::NotAvailable)
    failure = {OutboundFailureKind::UnsupportedProtocols, {}};
  else if (connection->closing || connection->conn->is_closed())
    failure = {OutboundFailureKind::ConnectionClosed, {}};
  emit_event(b, connection->peer, connection->id,
             RequestResponseEvent::OutboundFailed{id, std::move(failure)});
}

}  // namespace halvo::libp2p
