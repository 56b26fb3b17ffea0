// The swarm's own streams: the handlers of the protocols the owner serves, outbound streams, the
// protocol list inbound streams are negotiated against, and the dispatch of each negotiated
// inbound stream to the behaviour or handler that serves its protocol.
#include "libp2p/swarm.h"

#include "libp2p/swarm_state.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/log.h"
#include "libp2p/detail/signal.h"
#include "libp2p/multistream.h"
#include "libp2p/stream_muxer.h"

namespace halvo::libp2p {

namespace {

const core::Logger& kLog = kSwarmLog;

}  // namespace

void Swarm::set_stream_handler(const std::string& protocol, StreamHandler handler) {
  assert_on_strand();
  handlers_[protocol] = std::move(handler);
  supported_.reset();
}

Task<Expected<NegotiatedStream>> Swarm::open_stream(const PeerId& peer,
                                                    std::vector<std::string> protocols) {
  assert_on_strand();
  auto state = newest_connection(peer);
  if (!state)
    co_return fail(ErrorKind::ConnectionClosed, "not connected to " + peer.to_string());
  ++state->negotiating;
  auto stream = co_await state->conn->open_stream(protocols);
  --state->negotiating;
  touch(*state);
  co_return stream;
}

std::vector<std::string> Swarm::supported_protocols() const {
  std::vector<std::string> out;
  for (const auto* b : behaviours_)
    b->add_protocols(out);
  for (const auto& [protocol, handler] : handlers_)
    out.push_back(protocol);
  return out;
}

std::shared_ptr<const std::vector<std::string>> Swarm::protocol_list() const {
  if (!supported_)
    supported_ = std::make_shared<const std::vector<std::string>>(supported_protocols());
  return supported_;
}

namespace {

// Runs the swarm's accepts on when the connection has an inbound stream for it (or has ended).
// It holds the swarm and the connection's state as the accepting coroutine would.
class AcceptWaiter final : public detail::SignalWaiter {
 public:
  AcceptWaiter(asio::any_io_executor executor, std::shared_ptr<Swarm> swarm,
               std::shared_ptr<SwarmConnection> connection,
               void (Swarm::*accept)(const std::shared_ptr<SwarmConnection>&))
      : SignalWaiter(std::move(executor)),
        swarm_(std::move(swarm)),
        connection_(std::move(connection)),
        accept_(accept) {}
  void complete() override {
    auto swarm = std::move(swarm_);
    auto connection = std::move(connection_);
    auto accept = accept_;
    delete this;
    ((*swarm).*accept)(connection);
  }

 private:
  std::shared_ptr<Swarm> swarm_;
  std::shared_ptr<SwarmConnection> connection_;
  void (Swarm::*accept_)(const std::shared_ptr<SwarmConnection>&);
};

}  // namespace

Task<void> Swarm::inbound_streams(std::shared_ptr<SwarmConnection> state) {
  accept_inbound_streams(state);
  co_return;
}

void Swarm::accept_inbound_streams(const std::shared_ptr<SwarmConnection>& state) {
  StreamMuxer& muxer = state->conn->session();
  while (true) {
    auto raw = muxer.accept_stream_now();
    if (!raw)
      return;  // the connection has ended
    if (!*raw)
      break;
    take_inbound_stream(state, std::move(*raw));
  }
  auto* waiter = new AcceptWaiter(muxer.get_executor(), shared_from_this(), state,
                                  &Swarm::accept_inbound_streams);
  if (muxer.wake_when_acceptable(waiter))
    return;
  delete waiter;
  spawn(inbound_stream_loop(state), "inbound streams");
}

Task<void> Swarm::inbound_stream_loop(std::shared_ptr<SwarmConnection> state) {
  while (true) {
    auto raw = co_await state->conn->accept_raw_stream();
    if (!raw)
      co_return;
    take_inbound_stream(state, std::move(*raw));
  }
}

void Swarm::take_inbound_stream(const std::shared_ptr<SwarmConnection>& state,
                                std::unique_ptr<ByteStream> stream) {
  if (state->closing)
    return;  // dropped, and so reset
  if (state->negotiating >= config_.max_negotiating_inbound_streams) {
    log_debug(kLog, "inbound stream dropped: too many negotiating",
              {{"peer", state->peer.to_string()}});
    return;
  }
  if (!handle_inbound_stream_now(state, stream))
    spawn(handle_inbound_stream(state, std::move(stream)), "inbound stream");
}

bool Swarm::handle_inbound_stream_now(const std::shared_ptr<SwarmConnection>& state,
                                      std::unique_ptr<ByteStream>& stream) {
  const auto supported = protocol_list();
  const auto held = stream->peek_now();
  const auto selection = select_inbound_from_held(held.bytes, *supported);
  if (!selection)
    return false;
  const std::string& protocol = (*supported)[selection->protocol];
  // The answer first: a stream that cannot take it at once is negotiated the usual way, with
  // nothing taken from it yet.
  // Laid out in a buffer this thread keeps (the stream copies what it takes), not one per stream.
  thread_local core::Bytes answer;
  answer.clear();
  append_inbound_selection_answer(answer, protocol);
  if (!stream->try_write(answer))
    return false;
  std::uint8_t taken[2 * (2 + kMaxMultistreamMessage)];
  (void)stream->read_now(std::span(taken, selection->taken));
  touch(*state);
  NegotiatedStream negotiated{std::move(stream), protocol};
  for (auto* b : behaviours_) {
    if (b->serves(protocol)) {
      if (!b->serve_now(state, negotiated))
        spawn(b->serve(state, std::move(negotiated)), "inbound stream");
      return true;
    }
  }
  spawn(serve_negotiated(state, std::move(negotiated)), "inbound stream");
  return true;
}

Task<void> Swarm::handle_inbound_stream(std::shared_ptr<SwarmConnection> state,
                                        std::unique_ptr<ByteStream> stream) {
  const auto supported = protocol_list();
  ++state->negotiating;
  auto negotiated = co_await state->conn->negotiate_inbound(std::move(stream), *supported);
  --state->negotiating;
  touch(*state);
  if (!negotiated)
    co_return;
  co_await serve_negotiated(std::move(state), std::move(*negotiated));
}

Task<void> Swarm::serve_negotiated(std::shared_ptr<SwarmConnection> state,
                                   NegotiatedStream negotiated) {
  const std::string protocol = negotiated.protocol;
  for (auto* b : behaviours_) {
    if (b->serves(protocol)) {
      co_await b->serve(state, std::move(negotiated));
      co_return;
    }
  }
  if (auto it = handlers_.find(protocol); it != handlers_.end()) {
    auto handler = it->second;
    co_await handler(std::move(negotiated), state->peer, state->id);
    touch(*state);
  }
}

}  // namespace halvo::libp2p
