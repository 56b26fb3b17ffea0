/*
 * Serves each incoming hop stream with one coroutine that reads a single frame, then either
 * answers and closes or turns the stream into a circuit. A reservation enters the asking peer in a
 * map, and a later connect request looks up its destination there before a stop stream is opened
 * to it. Once the destination agrees, the two streams are joined and copied in both directions.
 */
#include "libp2p/net/relay_server_fixture.h"

// GCC 12 reports coroutine frames started from inside std::function targets as a
// new/delete mismatch (the frame's own operator new and delete are used; a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace halvo::libp2p::test {

namespace {

// Copies one direction; a circuit runs two of these with the streams swapped. Shared ownership
// keeps both streams alive until the slower one ends.
Task<void> pump(std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> to) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await from->read_some(buffer);
    // Zero bytes is the end of this direction only, so the other pump carries on. An error instead
    // resets both streams, which ends the other pump too.
    if (n && *n == 0) {
      // A half close passes through, so that request-response exchanges work over circuits.
      (void)co_await to->close_write();
      co_return;
    }
    if (!n)
      break;
    auto written = co_await to->write(core::ByteView(buffer.data(), *n));
    if (!written)
      break;
  }
  from->reset();
  to->reset();
}

// Ends an exchange after the last answer: half-close and wait for the client's end, since a
// reset could overtake the answer at the client (yamux drops what a reset stream holds).
Task<void> finish(ByteStream& stream) {
  (void)co_await stream.close_write();
  // What the client still sends is read and dropped; only its end or an error matters.
  std::array<std::uint8_t, 256> sink{};
  for (;;) {
    auto n = co_await stream.read_some(sink);
    if (!n || *n == 0)
      co_return;
  }
}

// Answers with a status and ends the exchange.
Task<void> answer_with(ByteStream& stream, const HopMessage& message) {
  // The body is a named local so that its bytes outlive the suspended write.
  const core::Bytes body = encode_hop_message(message);
  auto written = co_await write_circuit_frame(stream, body);
  if (written)
    co_await finish(stream);
}

HopMessage hop_status(CircuitStatus status) {
  HopMessage m;
  m.type = HopType::Status;
  m.status = status;
  return m;
}

}  // namespace

RelayServer::RelayServer(SwarmHarness& harness, RelayServerOptions options)
    : node_(harness.add()), options_(std::move(options)) {
  // The handler captures this, so the server must stay in place while the swarm can call it.
  node_.swarm->set_stream_handler(
      std::string(kCircuitHopProtocol),
      [this](NegotiatedStream stream, PeerId peer, ConnectionId) -> Task<void> {
        co_await serve_hop(std::move(stream), std::move(peer));
      });
}

Multiaddr RelayServer::circuit_listen_address() const {
  return address().with(Component{Protocol::P2pCircuit, {}});
}

Multiaddr RelayServer::circuit_to(const PeerId& peer) const {
  return circuit_listen_address().with_peer_id(peer);
}

Task<void> RelayServer::serve_hop(NegotiatedStream stream, PeerId peer) {
  auto body = co_await read_circuit_frame(*stream.stream);
  if (!body)
    co_return;
  auto message = decode_hop_message(*body);
  if (!message) {
    co_await answer_with(*stream.stream, hop_status(CircuitStatus::MalformedMessage));
    co_return;
  }
  if (message->type == HopType::Reserve) {
    const auto expires = std::chrono::system_clock::now() + options_.reservation_ttl;
    // Keyed by peer, so a renewal replaces the expiry: a grant and two renewals leave one entry
    // but count 3.
    reserved_[peer] = expires;
    ++granted_;
    HopMessage ok = hop_status(CircuitStatus::Ok);
    ok.reservation = ReservationGrant{expires, {address()}, {}, options_.limit};
    ok.limit = options_.limit;
    co_await answer_with(*stream.stream, ok);
    co_return;
  }
  if (message->type != HopType::Connect || !message->peer) {
    co_await answer_with(*stream.stream, hop_status(CircuitStatus::UnexpectedMessage));
    co_return;
  }
  // Ownership of the stream moves on, since it may become one half of the circuit.
  co_await connect(std::move(stream.stream), std::move(peer), message->peer->id);
}

Task<void> RelayServer::connect(std::unique_ptr<ByteStream> hop, PeerId source,
                                PeerId destination) {
  const bool reserved = reserved_.contains(destination);
  if (!reserved && !options_.connect_unreserved) {
    co_await answer_with(*hop, hop_status(CircuitStatus::NoReservation));
    co_return;
  }
  std::vector<std::string> protocols{std::string(kCircuitStopProtocol)};
  auto stop = co_await node_.swarm->open_stream(destination, std::move(protocols));
  if (!stop) {
    co_await answer_with(*hop, hop_status(CircuitStatus::ConnectionFailed));
    co_return;
  }
  // Names the source, which is how the destination learns who is calling through the relay.
  StopMessage ask;
  ask.type = StopType::Connect;
  ask.peer = CircuitPeer{source, {}};
  ask.limit = options_.limit;
  const core::Bytes ask_body = encode_stop_message(ask);
  auto asked = co_await write_circuit_frame(*stop->stream, ask_body);
  auto answer = co_await read_circuit_frame(*stop->stream);
  std::optional<StopMessage> decoded;
  if (asked && answer) {
    auto d = decode_stop_message(*answer);
    if (d)
      decoded = *d;
  }
  // A failed write, a failed read, an undecodable answer and a refusal all end here as
  // ConnectionFailed.
  if (!decoded || decoded->status != CircuitStatus::Ok) {
    stop->stream->reset();
    co_await answer_with(*hop, hop_status(CircuitStatus::ConnectionFailed));
    co_return;
  }
  HopMessage ok = hop_status(CircuitStatus::Ok);
  ok.limit = options_.limit;
  const core::Bytes body = encode_hop_message(ok);
  // Written directly and not through answer_with, whose half-close would end the stream that is
  // about to carry the circuit's bytes.
  auto written = co_await write_circuit_frame(*hop, body);
  if (!written)
    co_return;
  ++circuits_;
  std::shared_ptr<ByteStream> there(std::move(hop));
  std::shared_ptr<ByteStream> back(std::move(stop->stream));
  auto ex = node_.swarm->executor();
  // One direction runs detached while this coroutine runs the other, so neither waits for the
  // other's data.
  asio::co_spawn(ex, pump(there, back), asio::detached);
  co_await pump(back, there);
}

}  // namespace halvo::libp2p::test
