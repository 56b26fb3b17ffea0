// The swarm's own streams: the handlers of the protocols the owner serves, outbound streams, the
// protocol list inbound streams are negotiated against, and the dispatch of each negotiated
// inbound stream to the behaviour or handler that serves its protocol.
#include "libp2p/swarm.h"

#include "libp2p/swarm_state.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/log.h"
#include "libp2p/multistream.h"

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

Task<void> Swarm::inbound_streams(std::shared_ptr<SwarmConnection> state) {
  while (true) {
    auto raw = co_await state->conn->accept_raw_stream();
    if (!raw)
      co_return;
    if (state->closing)
      continue;  // dropped, and so reset
    if (state->negotiating >= config_.max_negotiating_inbound_streams) {
      log_debug(kLog, "inbound stream dropped: too many negotiating",
                {{"peer", state->peer.to_string()}});
      continue;
    }
    if (!handle_inbound_stream_now(state, *raw))
      spawn(handle_inbound_stream(state, std::move(*raw)), "inbound stream");
  }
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
  if (!stream->try_write(inbound_selection_answer(protocol)))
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
