/*
 * Turns one stream of a relay connection into a secured connection to a third peer, in either
 * direction. Both paths settle the circuit with the relay on that stream, wrap it in a stream that
 * enforces the limits the relay gave, and run the connection upgrade over the wrapper. The
 * dialling side parses and checks the circuit address before it opens anything; the accepting side
 * learns the caller from the relay's request and compares it with the proven identity after the
 * upgrade.
 */
#include "libp2p/relay_client.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <string>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>

#include "core/spawn_logged.h"
#include "core/try.h"
#include "libp2p/detail/timeout.h"

namespace halvo::libp2p {
namespace {

const core::Logger kLog{"halvo::libp2p::relay"};

// Adds context to an error as it crosses into this layer.
auto with_context(const char* context) {
  // The pointer is captured, not the text, so `context` must outlive the returned function; the
  // callers here pass string literals.
  return [context](Error error) { return error.with_context(context); };
}

// Owns the stream for as long as the coroutine runs. Closing the write side tells the relay that
// nothing follows the status; reading to the end then waits for the relay to finish, for at most
// `limit`. Both results are dropped because the refusal itself is already being reported to the
// caller.
Task<void> linger(std::unique_ptr<ByteStream> stream, std::chrono::milliseconds limit) {
  (void)co_await stream->close_write();
  (void)co_await detail::with_timeout(read_to_end(*stream, kMaxCircuitMessage), limit,
                                      "relay stop stream");
}

// After a refusal status the stream is closed on our side and left to the relay to end
// (bounded in time): a reset at once could overtake the status. Without an answer sent the
// stream is simply reset.
void drop_refused_stop_stream(std::unique_ptr<ByteStream> stream, bool answered,
                              std::chrono::milliseconds limit) {
  if (!answered) {
    stream->reset();
    return;
  }
  // Fetched before the call below, because the order in which arguments are evaluated is
  // unspecified and one of them moves `stream` away.
  auto executor = stream->get_executor();
  core::spawn_logged(executor, linger(std::move(stream), limit), kLog, "refused stop stream");
}

}  // namespace

// The duration limit: a timer on the stream's strand that resets the stream when it fires.
// `alive` is cleared by the owner's destructor so that a handler queued just before
// destruction does not touch the freed stream (handler and destructor share the strand).
struct LimitedCircuitStream::Deadline {
  asio::steady_timer timer;
  // Shared, so that the handler's copy of the flag can still be read once this struct is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  explicit Deadline(asio::any_io_executor executor) : timer(std::move(executor)) {}
};

// The clock starts here, before the connection upgrade, so the time spent on the handshake counts
// towards the duration. Without a duration limit no timer is made and `deadline_` stays null.
LimitedCircuitStream::LimitedCircuitStream(std::unique_ptr<ByteStream> inner, CircuitLimit limit)
    : inner_(std::move(inner)), limit_(limit) {
  if (limit_.duration) {
    deadline_ = std::make_unique<Deadline>(inner_->get_executor());
    deadline_->timer.expires_after(*limit_.duration);
    // The handler holds the inner stream, not `this`. A cancelled wait arrives with an error code
    // and does nothing.
    deadline_->timer.async_wait(
        [alive = deadline_->alive, stream = inner_.get()](boost::system::error_code ec) {
          if (!ec && *alive)
            stream->reset();
        });
  }
}

LimitedCircuitStream::~LimitedCircuitStream() {
  // This body runs before the members are destroyed, so the flag is false before the inner stream
  // is freed. Cancelling alone would not be enough: a wait that has already expired keeps its
  // success code.
  if (deadline_) {
    *deadline_->alive = false;
    deadline_->timer.cancel();
  }
}

// Counts bytes after they arrive, separately from those written, so a limit of 1000 allows 1000
// each way. With 900 received, a read of 100 still passes; the next byte resets the stream, and
// the caller gets the error instead of the count.
Task<Expected<std::size_t>> LimitedCircuitStream::read_some(std::span<std::uint8_t> buffer) {
  auto n = co_await inner_->read_some(buffer);
  if (n && limit_.data_bytes) {
    received_ += *n;
    if (received_ > *limit_.data_bytes) {
      inner_->reset();
      co_return fail(ErrorKind::LimitExceeded,
                     fmt::format("relayed connection went past the relay's data limit of {} bytes",
                                 *limit_.data_bytes));
    }
  }
  co_return n;
}

Task<Expected<void>> LimitedCircuitStream::write(core::ByteView data) {
  // Checked before anything is sent: with a limit of 1000 and 900 sent, a write of 100 goes out,
  // while one of 101 is refused whole.
  if (limit_.data_bytes && sent_ + data.size() > *limit_.data_bytes) {
    inner_->reset();
    co_return fail(ErrorKind::LimitExceeded,
                   fmt::format("relayed connection reached the relay's data limit of {} bytes",
                               *limit_.data_bytes));
  }
  // Counted before the await, so that a write started while this one is suspended sees the new
  // total. A write that fails stays counted.
  sent_ += data.size();
  co_return co_await inner_->write(data);
}

Expected<CircuitAddress> parse_circuit_address(const Multiaddr& address) {
  const auto components = address.components();
  const auto at = address.last_index_of(Protocol::P2pCircuit);
  if (!at)
    return fail(ErrorKind::InvalidInput,
                fmt::format("{} is not a circuit address", address.to_string()));
  // The test for zero must come first, since it guards the index *at - 1.
  if (*at == 0 || components[*at - 1].protocol != Protocol::P2p)
    return fail(ErrorKind::InvalidInput,
                fmt::format("circuit address {} does not name its relay before /p2p-circuit",
                            address.to_string()));
  auto relay = components[*at - 1].peer_id();
  if (!relay)
    return fail(ErrorKind::InvalidInput, "circuit address names a malformed relay peer id");
  std::optional<PeerId> destination;
  // In /ip4/A/tcp/P/p2p/R/p2p-circuit/p2p/D the circuit is component 3 of 5, so `rest` is 1 and
  // component 4 names D. A `rest` of zero leaves the destination empty, as in a listen address.
  const std::size_t rest = components.size() - *at - 1;
  if (rest == 1 && components[*at + 1].protocol == Protocol::P2p) {
    destination = components[*at + 1].peer_id();
    if (!destination)
      return fail(ErrorKind::InvalidInput, "circuit address names a malformed peer id");
  } else if (rest != 0) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("circuit address {} has more than /p2p/<peer> after /p2p-circuit",
                            address.to_string()));
  }
  // Everything before the last /p2p-circuit, the relay's /p2p included. An earlier /p2p-circuit
  // would stay in this part, which is where parse_direct_circuit looks for it.
  std::span<const Component> head(components.data(), *at);
  return CircuitAddress{Multiaddr::from_components(head), std::move(*relay),
                        std::move(destination)};
}

namespace {

// Adds the rules that dialling and listening do not share: `to_peer` demands a destination, and
// its absence forbids one.
Expected<CircuitAddress> parse_direct_circuit(const Multiaddr& address, bool to_peer) {
  auto parsed = parse_circuit_address(address);
  if (!parsed)
    return parsed;
  if (to_peer && !parsed->destination)
    return fail(ErrorKind::InvalidInput,
                fmt::format("circuit address {} names no peer to reach", address.to_string()));
  if (!to_peer && parsed->destination)
    return fail(
        ErrorKind::InvalidInput,
        fmt::format("{} is a circuit to a peer, not a listen address", address.to_string()));
  if (parsed->relay_address.contains(Protocol::P2pCircuit))
    return fail(ErrorKind::InvalidInput,
                fmt::format("{} reaches its relay through another relay", address.to_string()));
  return parsed;
}

}  // namespace

Expected<CircuitAddress> parse_circuit_dial_address(const Multiaddr& address) {
  return parse_direct_circuit(address, true);
}

Expected<CircuitAddress> parse_circuit_listen_address(const Multiaddr& address) {
  return parse_direct_circuit(address, false);
}

// `circuit_address` and `identity` are references held across suspensions, so the caller must keep
// both alive until the task completes.
Task<Expected<std::shared_ptr<Connection>>> dial_through_relay(std::shared_ptr<Connection> relay,
                                                               const Multiaddr& circuit_address,
                                                               const Keypair& identity,
                                                               UpgradeConfig config) {
  HALVO_CO_TRY_ASSIGN(const auto parsed, parse_circuit_dial_address(circuit_address));
  // Compared before a stream is opened, so a mismatch leaves the relay connection untouched.
  if (parsed.relay != relay->remote_peer())
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("circuit address {} goes through another relay than {}",
                               circuit_address.to_string(), relay->remote_peer().to_string()));
  const std::array<std::string, 1> hop{std::string(kCircuitHopProtocol)};
  HALVO_CO_TRY_ASSIGN_MAP(auto opened, co_await relay->open_stream(hop),
                          with_context("relay hop stream"));
  // The destination can be dereferenced because parse_circuit_dial_address refuses an address
  // without one.
  auto limit = co_await connect_on_stream(*opened.stream, *parsed.destination);
  if (!limit) {
    opened.stream->reset();
    co_return std::unexpected(limit.error());
  }
  // From here the wrapper owns the stream, and the bytes of the upgrade count towards the relay's
  // data limit too.
  auto raw = std::make_unique<LimitedCircuitStream>(std::move(opened.stream), *limit);
  HALVO_CO_TRY_ASSIGN_MAP(
      auto upgraded,
      co_await upgrade_outbound(std::move(raw), identity, *parsed.destination,
                                relay->local_address(), circuit_address, config),
      with_context("relayed connection"));
  co_return upgraded;
}

Task<Expected<std::shared_ptr<Connection>>> accept_relayed_connection(
    std::shared_ptr<Connection> relay, std::unique_ptr<ByteStream> stop_stream,
    const Keypair& identity, UpgradeConfig config) {
  auto request = co_await accept_stop_on_stream(*stop_stream);
  if (!request) {
    // Only an error of kind Protocol is treated as a refusal that was answered, which earns the
    // slow close; with any other kind the stream is reset at once.
    drop_refused_stop_stream(std::move(stop_stream), request.error().kind() == ErrorKind::Protocol,
                             config.stream_negotiation_timeout);
    co_return std::unexpected(request.error());
  }
  const Multiaddr circuit_base = relay->remote_address().with(Component{Protocol::P2pCircuit, {}});
  auto raw = std::make_unique<LimitedCircuitStream>(std::move(stop_stream), request->limit);
  // Unlike the outbound upgrade, this one is given no expected peer, so the identity it proves has
  // to be checked afterwards.
  HALVO_CO_TRY_ASSIGN_MAP(
      auto upgraded,
      co_await upgrade_inbound(std::move(raw), identity, circuit_base, circuit_base, config),
      with_context("relayed connection"));
  // The relay's word on who is calling is only a claim; the Noise handshake is the proof.
  if (upgraded->remote_peer() != request->source) {
    auto connection = std::move(upgraded);
    // `connection` keeps the aborted object alive while the error text below reads its proven peer
    // id.
    connection->session().abort(Error(ErrorKind::WrongPeerId, "relayed peer is not the source"));
    co_return fail(ErrorKind::WrongPeerId,
                   fmt::format("relay announced {} but {} answered the relayed connection",
                               request->source.to_string(), connection->remote_peer().to_string()));
  }
  co_return upgraded;
}

}  // namespace halvo::libp2p
