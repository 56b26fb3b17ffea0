#include "libp2p/identify_ping.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>

#include <fmt/format.h>

#include "core/try.h"
#include "core/version.h"
#include "libp2p/clock_timer.h"
#include "libp2p/detail/timeout.h"
#include "libp2p/ping.h"
#include "libp2p/swarm.h"
#include "libp2p/swarm_state.h"

namespace halvo::libp2p {

std::string node_agent_version() {
  return fmt::format("halvo/{}", core::kVersion);
}

IdentifyPing::IdentifyPing(Swarm& swarm, IdentifyConfig identify, PingConfig ping)
    : SwarmBehaviour(swarm), identify_(std::move(identify)), ping_(ping) {
  if (identify_.agent_version.empty())
    identify_.agent_version = node_agent_version();
}

void IdentifyPing::add_protocols(std::vector<std::string>& out) const {
  out.emplace_back(kIdentifyProtocol);
  out.emplace_back(kIdentifyPushProtocol);
  if (ping_.enabled)
    out.emplace_back(kPingProtocol);
}

bool IdentifyPing::serves(std::string_view protocol) const {
  return protocol == kIdentifyProtocol || protocol == kIdentifyPushProtocol ||
         (protocol == kPingProtocol && ping_.enabled);
}

Task<void> IdentifyPing::serve(std::shared_ptr<SwarmConnection> connection,
                               NegotiatedStream stream) {
  if (stream.protocol == kIdentifyProtocol) {
    co_await serve_identify(std::move(connection), std::move(stream.stream));
  } else if (stream.protocol == kIdentifyPushProtocol) {
    co_await receive_identify_push(std::move(connection), std::move(stream.stream));
  } else {
    const PeerId peer = connection->peer;
    if (inbound_pings_[peer] >= kMaxInboundPingStreamsPerPeer)
      co_return;  // dropping the stream resets it
    ++inbound_pings_[peer];
    ++connection->background_streams;
    co_await serve_ping(*stream.stream);
    --connection->background_streams;
    auto it = inbound_pings_.find(peer);
    if (it != inbound_pings_.end() && --it->second == 0)
      inbound_pings_.erase(it);
  }
}

void IdentifyPing::on_connection_established(const std::shared_ptr<SwarmConnection>& connection) {
  spawn(identify_remote(connection), "identify");
  if (ping_.enabled)
    spawn(ping_loop(connection), "ping");
}

// ---- identify ----

IdentifyInfo IdentifyPing::local_identify(const SwarmConnection& connection) const {
  IdentifyInfo info;
  info.public_key = swarm().identity().public_key();
  info.protocol_version = identify_.protocol_version;
  info.agent_version = identify_.agent_version;
  info.listen_addrs = swarm().listen_addresses();
  info.protocols = swarm().supported_protocols();
  info.observed_addr = connection.endpoint.remote_address().without_trailing_peer_id();
  return info;
}

Task<void> IdentifyPing::identify_remote(std::shared_ptr<SwarmConnection> connection) {
  const std::vector<std::string> protocols{std::string(kIdentifyProtocol)};
  const auto limit = swarm().config().upgrade.stream_negotiation_timeout;
  ++connection->negotiating;
  auto exchange = [&]() -> Task<Expected<IdentifyInfo>> {
    HALVO_CO_TRY_ASSIGN(auto stream, co_await connection->conn->open_stream(protocols));
    // Nothing is sent this way; closing at once lets the answering side finish cleanly.
    HALVO_CO_TRY(co_await stream.stream->close_write());
    co_return co_await read_identify(*stream.stream);
  };
  auto info = co_await detail::with_timeout(exchange(), limit, "identify", clock());
  --connection->negotiating;
  touch(*connection);
  if (connection->reported)
    co_return;
  if (info && info->public_key && !connection->peer.matches(*info->public_key))
    info = fail(ErrorKind::Protocol, "identify public key does not match the peer id");
  if (!info) {
    emit(IdentifyEvent{connection->peer, connection->id, IdentifyEvent::Error{info.error()}});
    co_return;
  }
  if (info->observed_addr)
    emit(NewExternalAddrCandidate{*info->observed_addr});
  emit(IdentifyEvent{connection->peer, connection->id, IdentifyEvent::Received{std::move(*info)}});
}

Task<void> IdentifyPing::serve_identify(std::shared_ptr<SwarmConnection> connection,
                                        std::unique_ptr<ByteStream> stream) {
  auto sent = co_await write_identify(*stream, local_identify(*connection));
  if (sent) {
    // Wait for the remote's end of the stream, so that dropping it does not reset it while
    // the message may still be unread.
    (void)co_await detail::with_timeout(read_to_end(*stream, 1024),
                                        swarm().config().upgrade.stream_negotiation_timeout,
                                        "identify", clock());
  }
  if (sent)
    emit(IdentifyEvent{connection->peer, connection->id, IdentifyEvent::Sent{}});
  else
    emit(IdentifyEvent{connection->peer, connection->id, IdentifyEvent::Error{sent.error()}});
}

Task<void> IdentifyPing::receive_identify_push(std::shared_ptr<SwarmConnection> connection,
                                               std::unique_ptr<ByteStream> stream) {
  auto info = co_await detail::with_timeout(read_identify(*stream),
                                            swarm().config().upgrade.stream_negotiation_timeout,
                                            "identify push", clock());
  if (info && info->public_key && !connection->peer.matches(*info->public_key))
    info = fail(ErrorKind::Protocol, "identify public key does not match the peer id");
  if (!info) {
    emit(IdentifyEvent{connection->peer, connection->id, IdentifyEvent::Error{info.error()}});
    co_return;
  }
  emit(IdentifyEvent{connection->peer, connection->id, IdentifyEvent::Received{std::move(*info)}});
}

// ---- ping ----

namespace {

// A reused ping stream failed because the remote ended it (reset, or closed its side), rather
// than by a time-out or a wrong answer.
bool ended_by_remote(const Error& error) {
  return error.kind() == ErrorKind::StreamReset || error.kind() == ErrorKind::ConnectionClosed;
}

}  // namespace

Task<void> IdentifyPing::ping_loop(std::shared_ptr<SwarmConnection> connection) {
  const std::vector<std::string> protocols{std::string(kPingProtocol)};
  std::unique_ptr<ByteStream> stream;
  // Owned by the connection, which cancels it when it closes: the loop then ends at once.
  connection->ping_timer = std::make_unique<ClockTimer>(swarm().executor(), clock());
  ClockTimer& timer = *connection->ping_timer;
  std::size_t failures_in_a_row = 0;
  while (!connection->closing) {
    std::optional<std::pair<PingFailureKind, Error>> failure;
    std::chrono::nanoseconds rtt{};
    // One ping, opening its stream first when there is none, all within the ping time-out: a
    // failed ping takes at most the time-out however it fails, so the failed-ping rule closes
    // a dead connection within its rounds of interval and time-out.
    const bool opening = !stream;
    if (opening)
      ++connection->negotiating;
    auto attempt = [&]() -> Task<Expected<std::chrono::nanoseconds>> {
      if (stream) {
        auto round = co_await ping_once(*stream);
        if (round || !ended_by_remote(round.error()))
          co_return round;
        // The listener ended the stream it answered on since the last round (js-libp2p ends
        // every inbound ping stream ten seconds after it opened). That says nothing about the
        // connection: ping again on a fresh stream, within the same time-out. Its opening
        // keeps the connection from going idle, as the first one did.
        stream.reset();
        --connection->background_streams;
        ++connection->negotiating;
      }
      auto opened = co_await connection->conn->open_stream(protocols);
      if (!opening)
        --connection->negotiating;
      if (!opened)
        co_return std::unexpected(opened.error());
      stream = std::move(opened->stream);
      ++connection->background_streams;
      co_return co_await ping_once(*stream);
    };
    auto result = co_await detail::with_timeout(attempt(), ping_.timeout, "ping", clock());
    if (opening)
      --connection->negotiating;
    if (result) {
      rtt = *result;
    } else if (!stream && result.error().kind() == ErrorKind::NotAvailable) {
      if (!connection->reported) {
        emit(PingEvent{connection->peer, connection->id,
                       std::pair{PingFailureKind::Unsupported, result.error()}});
      }
      co_return;  // the peer does not speak ping: no more attempts on this connection
    } else {
      failure = std::pair{result.error().kind() == ErrorKind::Timeout ? PingFailureKind::Timeout
                                                                      : PingFailureKind::Other,
                          result.error()};
      if (stream) {
        stream.reset();
        --connection->background_streams;
      }
    }
    if (connection->reported)
      co_return;
    if (failure) {
      emit(PingEvent{connection->peer, connection->id, *failure});
      // A peer that stops answering is gone (a partition, a dead host): end the connection
      // rather than keep it and its streams forever. Ended, not closed gracefully: a flush
      // would wait behind writes that the dead path never takes.
      if (++failures_in_a_row >= ping_.max_failures && ping_.max_failures > 0) {
        abort_connection_with(
            *connection,
            Error(ErrorKind::Timeout, fmt::format("ping failed {} times in a row: {}",
                                                  failures_in_a_row, failure->second.message())));
        break;
      }
    } else {
      failures_in_a_row = 0;
      emit(PingEvent{connection->peer, connection->id, rtt});
    }
    timer.expires_after(ping_.interval);
    (void)co_await timer.wait();
  }
  if (stream)
    --connection->background_streams;
}

}  // namespace halvo::libp2p
