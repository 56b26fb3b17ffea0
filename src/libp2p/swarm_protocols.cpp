// Identify and ping on the swarm's connections.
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
#include "libp2p/ping.h"
#include "libp2p/swarm_state.h"

namespace halvo::libp2p {

// ---- identify ----

IdentifyInfo Swarm::local_identify(const ConnectionState& state) const {
  // Filled in at the call, so the listen addresses and protocols are those of that moment. The
  // observed address differs per connection: it tells the remote under which address this node
  // sees it, less any trailing peer id.
  IdentifyInfo info;
  info.public_key = identity_.public_key();
  info.protocol_version = config_.identify.protocol_version;
  info.agent_version = config_.identify.agent_version;
  info.listen_addrs = listen_addresses();
  info.protocols = supported_protocols();
  info.observed_addr = state.endpoint.remote_address().without_trailing_peer_id();
  return info;
}

// Asks the remote over a stream opened here and reports one Received or one Error, or nothing at
// all once the connection has been reported.
Task<void> Swarm::identify_remote(std::shared_ptr<ConnectionState> state) {
  const std::vector<std::string> protocols{std::string(kIdentifyProtocol)};
  // Marks the connection as busy for the exchange. A time-out comes back as an error value like
  // any other failure, so the decrement below covers those outcomes too.
  ++state->negotiating;
  auto exchange = [&]() -> Task<Expected<IdentifyInfo>> {
    auto stream = co_await state->conn->open_stream(protocols);
    if (!stream)
      co_return std::unexpected(stream.error());
    // Nothing is sent this way; closing at once lets the answering side finish cleanly.
    HALVO_LIBP2P_CO_TRY(co_await stream->stream->close_write());
    co_return co_await read_identify(*stream->stream);
  };
  // One time-out covers opening the stream, the half-close and the read together, not each step on
  // its own.
  auto info = co_await detail::with_timeout(exchange(), config_.upgrade.stream_negotiation_timeout,
                                            "identify");
  --state->negotiating;
  touch(*state);
  if (state->reported)
    co_return;
  // A missing key passes, but a key that is present must match the connection's peer id. A
  // mismatch replaces the info with an error, so nothing from it goes out, the observed address
  // included.
  if (info && info->public_key && !state->peer.matches(*info->public_key))
    info = fail(ErrorKind::Protocol, "identify public key does not match the peer id");
  if (!info) {
    emit(IdentifyEvent{state->peer, state->id, IdentifyEvent::Error{info.error()}});
    co_return;
  }
  // Has to come before Received, which moves the info away.
  if (info->observed_addr)
    emit(NewExternalAddrCandidate{*info->observed_addr});
  emit(IdentifyEvent{state->peer, state->id, IdentifyEvent::Received{std::move(*info)}});
}

Task<void> Swarm::serve_identify(std::shared_ptr<ConnectionState> state,
                                 std::unique_ptr<YamuxStream> stream) {
  auto sent = co_await write_identify(*stream, local_identify(*state));
  if (sent) {
    // Wait for the remote's end of the stream, so that dropping it does not reset it while
    // the message may still be unread.
    (void)co_await detail::with_timeout(read_to_end(*stream, 1024),
                                        config_.upgrade.stream_negotiation_timeout, "identify");
  }
  // Sent depends on the write alone. The result of the wait above is discarded, so a remote that
  // never ends its side only delays this event, by the time-out at most.
  if (sent)
    emit(IdentifyEvent{state->peer, state->id, IdentifyEvent::Sent{}});
  else
    emit(IdentifyEvent{state->peer, state->id, IdentifyEvent::Error{sent.error()}});
}

Task<void> Swarm::receive_identify_push(std::shared_ptr<ConnectionState> state,
                                        std::unique_ptr<YamuxStream> stream) {
  // The remote opened this stream and sends unasked, so there is nothing to request. An observed
  // address in a push travels inside Received and raises no candidate event.
  auto info = co_await detail::with_timeout(
      read_identify(*stream), config_.upgrade.stream_negotiation_timeout, "identify push");
  if (info && info->public_key && !state->peer.matches(*info->public_key))
    info = fail(ErrorKind::Protocol, "identify public key does not match the peer id");
  if (!info) {
    emit(IdentifyEvent{state->peer, state->id, IdentifyEvent::Error{info.error()}});
    co_return;
  }
  emit(IdentifyEvent{state->peer, state->id, IdentifyEvent::Received{std::move(*info)}});
}

// ---- ping ----

Task<void> Swarm::ping_loop(std::shared_ptr<ConnectionState> state) {
  const std::vector<std::string> protocols{std::string(kPingProtocol)};
  // Kept across rounds, so a remote that keeps answering is pinged over one stream; a new one is
  // opened only after a failure.
  std::unique_ptr<YamuxStream> stream;
  asio::steady_timer timer(strand_);
  while (!state->closing) {
    std::optional<std::pair<PingFailureKind, Error>> failure;
    std::chrono::nanoseconds rtt{};
    if (!stream) {
      ++state->negotiating;
      auto opened = co_await state->conn->open_stream(protocols);
      --state->negotiating;
      if (opened) {
        stream = std::move(opened->stream);
        ++state->ping_streams;
      } else if (opened.error().kind() == ErrorKind::NotAvailable) {
        if (!state->reported) {
          emit(PingEvent{state->peer, state->id,
                         std::pair{PingFailureKind::Unsupported, opened.error()}});
        }
        co_return;  // the peer does not speak ping: no more attempts on this connection
      } else {
        // Any other failure to open is reported below like a failed ping, and the loop tries again
        // after the interval.
        failure = std::pair{opened.error().kind() == ErrorKind::Timeout ? PingFailureKind::Timeout
                                                                        : PingFailureKind::Other,
                            opened.error()};
      }
    }
    if (stream) {
      auto result = co_await detail::with_timeout(ping_once(*stream), config_.ping.timeout, "ping");
      if (result) {
        rtt = *result;
      } else {
        failure = std::pair{result.error().kind() == ErrorKind::Timeout ? PingFailureKind::Timeout
                                                                        : PingFailureKind::Other,
                            result.error()};
        // A late answer on this stream could be taken for the answer to the next ping, so the next
        // round starts on a new one.
        stream.reset();
        --state->ping_streams;
      }
    }
    if (state->reported)
      co_return;
    if (failure)
      emit(PingEvent{state->peer, state->id, *failure});
    else
      emit(PingEvent{state->peer, state->id, rtt});
    // The pause runs from the end of one ping to the start of the next: with an interval of 15 s
    // and a ping that took 2 s, pings start 17 s apart.
    timer.expires_after(config_.ping.interval);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (stream)
    --state->ping_streams;
}

}  // namespace halvo::libp2p
