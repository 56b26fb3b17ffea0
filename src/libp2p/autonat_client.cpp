/*
 * Runs reachability tests in rounds and matches dial-backs to them. The probe loop, or a direct
 * probe_now() call, spawns one run_test() per picked address; it registers a nonce, talks to the
 * server in exchange() and emits one event. Meanwhile the server's dial-back arrives on a separate
 * stream, where serve() flags the nonce. The two sides meet only in nonces_, whose flag run_test()
 * reads once its exchange is over. A test's entries in testing_ and nonces_ are removed before its
 * event is emitted.
 */
#include "libp2p/autonat_client.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/log.h"
#include "core/try.h"
#include "crypto/random.h"
#include "libp2p/detail/timeout.h"
#include "libp2p/length_prefixed.h"
#include "libp2p/swarm_state.h"

namespace halvo::libp2p {
namespace {

const core::Logger kLog{"halvo::libp2p::autonat"};

constexpr std::chrono::seconds kDialBackDrainTimeout{10};

// Reads until the remote ends its side.
Task<Expected<void>> drain(ByteStream& stream) {
  std::array<std::uint8_t, 64> sink{};
  for (;;) {
    HALVO_CO_TRY_ASSIGN(const std::size_t n, co_await stream.read_some(sink));
    if (n == 0)
      co_return Expected<void>{};
  }
}

std::uint64_t fresh_nonce() {
  std::array<std::uint8_t, 8> raw{};
  crypto::random_bytes(raw);
  // Folds the bytes big-endian: 01 02 03 04 05 06 07 08 becomes 0x0102030405060708.
  std::uint64_t out = 0;
  for (const auto b : raw)
    out = (out << 8) | b;
  return out;
}

}  // namespace

AutonatClient::AutonatClient(Swarm& swarm, AutonatConfig config)
    : SwarmBehaviour(swarm), config_(config) {}

void AutonatClient::start() {
  // An existing timer means the loop was already started, so a second call does nothing.
  if (!config_.enabled || timer_)
    return;
  timer_ = std::make_unique<ClockTimer>(swarm().executor(), clock());
  spawn(probe_loop(), "autonat probes");
}

void AutonatClient::on_identified(const PeerId& peer, const std::vector<std::string>& protocols) {
  // A later record without the protocol removes the peer again. Disconnecting does not;
  // probe_now() filters out peers that are not connected.
  if (std::find(protocols.begin(), protocols.end(), kAutonatDialRequestProtocol) != protocols.end())
    servers_.insert(peer);
  else
    servers_.erase(peer);
}

void AutonatClient::add_protocols(std::vector<std::string>& out) const {
  if (config_.enabled)
    out.emplace_back(kAutonatDialBackProtocol);
}

bool AutonatClient::serves(std::string_view protocol) const {
  return config_.enabled && protocol == kAutonatDialBackProtocol;
}

void AutonatClient::on_close() {
  if (timer_)
    timer_->cancel();
}

Task<void> AutonatClient::probe_loop() {
  for (;;) {
    timer_->expires_after(config_.probe_interval);
    const bool due = co_await timer_->wait();
    if (!due || swarm_closed())
      co_return;
    probe_now();
  }
}

void AutonatClient::probe_now() {
  if (!config_.enabled || swarm_closed())
    return;
  std::vector<PeerId> servers;
  for (const auto& peer : servers_) {
    if (swarm().is_connected(peer))
      servers.push_back(peer);
  }
  if (servers.empty())
    return;
  // The set has no fixed order; sorting gives the servers steady positions, which the rotation by
  // round_ needs.
  std::sort(servers.begin(), servers.end());
  std::size_t picked = 0;
  for (const auto& address : swarm().external_address_candidates()) {
    if (picked >= config_.max_candidates)
      break;
    if (address.contains(Protocol::P2pCircuit))
      continue;
    // Counted before the check for a running test, so addresses still under test use up the limit
    // too.
    ++picked;
    if (testing_.contains(address))
      continue;
    // With three servers and round_ 0, picked runs 1, 2, 3 and chooses servers 1, 2, 0. The next
    // round chooses 2, 0, 1, so an address that keeps its place meets another server.
    const PeerId& server = servers[(round_ + picked) % servers.size()];
    testing_.insert(address);
    spawn(run_test(server, address), "autonat test");
  }
  ++round_;
}

Task<void> AutonatClient::run_test(PeerId server, Multiaddr address) {
  const std::uint64_t nonce = fresh_nonce();
  // Registered before the request goes out, because the dial-back can arrive while exchange()
  // still waits for its answer.
  nonces_[nonce] = false;
  // Shared with exchange() so that the count can still be read when a timeout leaves no response.
  auto bytes_sent = std::make_shared<std::uint64_t>(0);
  auto response = co_await detail::with_timeout(exchange(server, address, nonce, bytes_sent),
                                                config_.test_timeout, "autonat test", clock());
  // Read after the exchange and then erased: a dial-back arriving later finds no entry and is
  // reset.
  const bool returned = nonces_[nonce];
  nonces_.erase(nonce);
  testing_.erase(address);
  // A timeout or stream error is passed on as the result. A response is judged against an address
  // count of 1, so only index 0 can succeed.
  Expected<void> result;
  if (!response)
    result = std::unexpected(response.error());
  else
    result = judge_dial_response(*response, 1, returned);
  log_debug(kLog, "autonat test finished",
            {{"server", server.to_string()},
             {"address", address.to_string()},
             {"bytes_sent", *bytes_sent},
             {"ok", result.has_value()}});
  emit(AutonatEvent{std::move(address), *bytes_sent, std::move(server), std::move(result)});
}

Task<Expected<DialResponse>> AutonatClient::exchange(PeerId server, Multiaddr address,
                                                     std::uint64_t nonce,
                                                     std::shared_ptr<std::uint64_t> bytes_sent) {
  std::vector<std::string> protocols{std::string(kAutonatDialRequestProtocol)};
  HALVO_CO_TRY_ASSIGN(auto opened, co_await swarm().open_stream(server, std::move(protocols)));
  auto& stream = *opened.stream;
  const DialRequest request{{address}, nonce};
  const core::Bytes request_body = encode_autonat_message(request);
  HALVO_CO_TRY(
      co_await write_length_prefixed(stream, request_body, kMaxAutonatMessage, "autonat request"));
  bool paid = false;
  // At most two messages are accepted here: an optional data request, then the response.
  for (;;) {
    HALVO_CO_TRY_ASSIGN(const core::Bytes body, co_await read_length_prefixed(
                                                    stream, kMaxAutonatMessage, "autonat message"));
    HALVO_CO_TRY_ASSIGN(const AutonatInbound message, decode_autonat_message(body));
    if (const auto* response = std::get_if<DialResponse>(&message)) {
      (void)co_await stream.close_write();
      co_return *response;
    }
    const auto& data_request = std::get<DialDataRequest>(message);
    auto to_send = dial_data_to_send(data_request, request.addresses.size());
    if (!to_send || paid) {
      // Refusing the price ends the request: the stream is reset.
      stream.reset();
      if (!to_send)
        co_return std::unexpected(to_send.error());
      co_return fail(ErrorKind::Protocol, "autonat server asked for dial data twice");
    }
    paid = true;
    // Only the data fields count; the last chunk may make the total exceed the price.
    const core::Bytes chunk = encode_autonat_message(DialDataResponse{kDialDataChunk});
    // A price of 30000 bytes takes 8 chunks: 7 give 28672, still short, and 8 give 32768. A price
    // of 0 sends nothing.
    while (*bytes_sent < *to_send) {
      HALVO_CO_TRY(
          co_await write_length_prefixed(stream, chunk, kMaxAutonatMessage, "autonat dial data"));
      *bytes_sent += kDialDataChunk;
    }
  }
}

Task<void> AutonatClient::serve(std::shared_ptr<SwarmConnection> connection,
                                NegotiatedStream stream) {
  auto body =
      co_await read_length_prefixed(*stream.stream, kMaxAutonatMessage, "autonat dial back");
  if (!body) {
    stream.stream->reset();
    co_return;
  }
  auto nonce = decode_dial_back(*body);
  // An undecodable body and an unknown nonce both give end() and are handled alike.
  auto it = nonce ? nonces_.find(*nonce) : nonces_.end();
  if (it == nonces_.end()) {
    // Not a nonce of a running test: discarded unanswered.
    log_debug(kLog, "autonat dial back with an unknown nonce",
              {{"peer", connection->peer.to_string()}});
    stream.stream->reset();
    co_return;
  }
  // Set before the next suspension: while this coroutine waits, run_test() may read the flag and
  // erase the entry, which would leave the iterator invalid.
  it->second = true;
  const core::Bytes answer = encode_dial_back_response();
  (void)co_await write_length_prefixed(*stream.stream, answer, kMaxAutonatMessage,
                                       "autonat dial back response");
  (void)co_await stream.stream->close_write();
  // Dropping the stream now would reset it, and a reset can overtake the answer; the server
  // closes once it has read it.
  auto drained = co_await detail::with_timeout(drain(*stream.stream), kDialBackDrainTimeout,
                                               "autonat dial back close", clock());
  (void)drained;
}

}  // namespace halvo::libp2p
