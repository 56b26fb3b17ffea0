// halvo-libp2p-peer: a small node of the native stack for interop runs against js-libp2p.
//
//   halvo-libp2p-peer [--listen MULTIADDR]... [--dial MULTIADDR]... [--seed HEX64]
//                     [--request PROTOCOL FILE] [--hold-requests] [--timeout-scale-ms N]
//                     [--ping-interval-ms N]
//
// Prints one JSON object per line on stdout: "listening" once every listener is bound,
// "connected" and "closed" per connection, "echo" after checking the remote's echo protocol
// on each dialled connection, "error" on failures. Serves "/halvo-test/echo/1.0.0" on every
// connection: echoes every byte until the stream's end, then closes its side. Runs the swarm
// with identify ("identify" lines), ping ("ping", "ping_failed") and the own request-response
// protocols: an inbound request ("request") is answered with one CBOR item, its length, unless
// --hold-requests; failures print "inbound_failure" and "request_failed". With --request, each
// dialled peer gets the file's bytes as one request on that own protocol instead of the echo
// check, and the answer prints "response" with its length. --timeout-scale-ms N runs each
// protocol's time-out as N ms per second of its table value (8 s -> 8N ms). Runs until
// SIGINT or SIGTERM.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "codec/codec.h"
#include "libp2p/swarm.h"
#include "p2p/base/own_protocols.h"

namespace {

using namespace halvo;
using namespace halvo::libp2p;
using halvo::p2p::find_own_protocol;
using halvo::p2p::own_protocols;

// Both sides use this one list: `check_remote_echo` offers it when it opens a stream, and `main`
// registers its first entry as the handler's protocol, so the two cannot drift apart.
const std::vector<std::string> kEcho{"/halvo-test/echo/1.0.0"};

// The result already carries its surrounding quotes, which is why the format strings below leave
// their placeholders bare. Adding quotes there would break the JSON.
std::string json_string(std::string_view text) {
  std::string out;
  codec::append_json_string(out, text);
  return out;
}

// Flushes after each line because stdout is block-buffered when it goes to a pipe. Without the
// flush, a harness waiting for "listening" could wait until the buffer filled.
void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emit_error(std::string_view message) {
  emit(fmt::format(R"({{"event":"error","message":{}}})", json_string(message)));
}

// An empty vector gives "[]", so the field stays a valid JSON array.
std::string json_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& i : items)
    quoted.push_back(json_string(i));
  return fmt::format("[{}]", fmt::join(quoted, ","));
}

// The switch has no default, so a compiler with switch warnings on points out an enumerator added
// later. The return after it covers values outside the listed ones.
std::string_view dial_error_kind_name(DialErrorKind kind) {
  switch (kind) {
    case DialErrorKind::LocalPeerId:
      return "local_peer_id";
    case DialErrorKind::NoAddresses:
      return "no_addresses";
    case DialErrorKind::DialPeerConditionFalse:
      return "peer_condition_false";
    case DialErrorKind::Aborted:
      return "aborted";
    case DialErrorKind::WrongPeerId:
      return "wrong_peer_id";
    case DialErrorKind::Denied:
      return "denied";
    case DialErrorKind::Transport:
      return "transport";
  }
  return "unknown";
}

// Takes `negotiated` by value so that the coroutine frame owns the stream for as long as the echo
// runs. The peer and connection ids are unnamed because they are there only to fit the handler's
// signature.
Task<void> echo_stream(NegotiatedStream negotiated, PeerId, ConnectionId) {
  auto& stream = *negotiated.stream;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (true) {
    auto n = co_await stream.read_some(buffer);
    // A read error and the stream's end (0 bytes) both leave the loop and reach `close_write`. A
    // failed write returns at once instead, without closing the side it could not write to.
    if (!n || *n == 0)
      break;
    auto written = co_await stream.write(core::ByteView(buffer).first(*n));
    if (!written)
      co_return;
  }
  (void)co_await stream.close_write();
}

// Checks the remote's echo protocol once over a dialled connection (1 MiB there and back).
Task<void> check_remote_echo(std::shared_ptr<Swarm> swarm, PeerId peer) {
  auto opened = co_await swarm->open_stream(peer, kEcho);
  if (!opened) {
    emit_error("echo stream: " + opened.error().message());
    co_return;
  }
  // Shared because two coroutines use the stream at once: the writer spawned below and the reader
  // in this one. Whichever finishes last releases it.
  std::shared_ptr<ByteStream> stream(std::move(opened->stream));
  core::Bytes data(1 << 20);
  // 13 is odd, so the pattern runs through all 256 byte values before it repeats: 1, 14, 27 and so
  // on, with index 20 wrapping from 261 to 5. Lost or shifted bytes therefore show up in the
  // comparison, unless the shift is a multiple of 256.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  // Writing runs beside reading because the remote echoes while it receives. If all the data were
  // written first, both sides could stall on full flow-control windows. The lambda captures
  // nothing and takes its values as parameters, which are copied into the coroutine frame and so
  // outlive the temporary lambda. Closing the write side matters too: the remote ends its echo
  // only when it sees the stream's end.
  asio::co_spawn(
      swarm->executor(),
      [](std::shared_ptr<ByteStream> s, core::Bytes d) -> Task<void> {
        auto written = co_await s->write(d);
        if (written)
          (void)co_await s->close_write();
      }(stream, data),
      asio::detached);
  // The limit is 1,048,577 bytes, one more than was sent, so an exact echo stays below it. A
  // failed read prints 0 bytes with "ok" false.
  auto echoed = co_await read_to_end(*stream, data.size() + 1);
  const bool ok = echoed && *echoed == data;
  emit(fmt::format(R"({{"event":"echo","peer_id":{},"bytes":{},"ok":{}}})",
                   json_string(peer.to_string()), echoed ? echoed->size() : 0,
                   ok ? "true" : "false"));
}

// An unset optional means "keep the default": a generated identity, the echo check instead of a
// request, and the time-outs and ping interval as configured elsewhere. `event_loop` holds a
// reference to this object, so it must outlive the io_context.
struct Options {
  std::vector<std::string> listen;
  std::vector<std::string> dial;
  std::optional<Keypair> identity;
  std::optional<std::pair<std::string, std::string>> request;  // protocol, file
  bool hold_requests = false;
  std::optional<long> timeout_scale_ms;  // milliseconds per second of the table's time-outs
  std::optional<long> ping_interval_ms;
};

// Prints the swarm's events as JSON lines and answers inbound own-protocol requests with one
// CBOR item: the unsigned length of the request.
Task<void> event_loop(std::shared_ptr<Swarm> swarm, const Options& options,
                      std::vector<std::size_t> own) {
  // `own[i]` is the index that the request-response behaviour returned for row i of the table,
  // since `main` registers the rows in table order. The protocol id from the command line is
  // turned into that index once, before the first event. It stays empty without --request.
  std::optional<std::size_t> request_behaviour;
  if (options.request) {
    for (std::size_t i = 0; i < own.size(); ++i) {
      const auto ids = own_protocols()[i].protocol_ids();
      if (std::find(ids.begin(), ids.end(), options.request->first) != ids.end())
        request_behaviour = own[i];
    }
  }
  // The loop has no exit of its own; it is left suspended in `next_event` when the io_context
  // stops. Event kinds without a branch below are dropped silently.
  while (true) {
    SwarmEvent event = co_await swarm->next_event();
    if (auto* established = std::get_if<ConnectionEstablished>(&event)) {
      emit(fmt::format(R"({{"event":"connected","peer_id":{},"addr":{},"direction":{}}})",
                       json_string(established->peer.to_string()),
                       json_string(established->endpoint.remote_address().to_string()),
                       json_string(established->endpoint.is_dialer() ? "outbound" : "inbound")));
      // Only the dialling side starts a check or request, so two of these peers connected to each
      // other do not both test the same connection.
      if (established->endpoint.is_dialer()) {
        if (request_behaviour) {
          std::FILE* f = std::fopen(options.request->second.c_str(), "rb");
          core::Bytes body;
          if (f != nullptr) {
            std::uint8_t buf[65536];
            std::size_t n = 0;
            // Each pass appends only the bytes read, so a 150,000-byte file arrives as 65,536,
            // 65,536 and 18,928. The file is read again for each dialled connection, and an empty
            // file sends an empty request.
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
              body.insert(body.end(), buf, buf + n);
            std::fclose(f);
            swarm->request_response().send_request(*request_behaviour, established->peer,
                                                   std::move(body));
          } else {
            emit_error("cannot read " + options.request->second);
          }
        } else {
          // Spawned rather than awaited: awaiting the 1 MiB round trip here would hold back all
          // other events until it ended.
          asio::co_spawn(swarm->executor(), check_remote_echo(swarm, established->peer),
                         asio::detached);
        }
      }
    } else if (auto* closed = std::get_if<ConnectionClosed>(&event)) {
      emit(fmt::format(R"({{"event":"closed","peer_id":{},"addr":{},"reason":{}}})",
                       json_string(closed->peer.to_string()),
                       json_string(closed->endpoint.remote_address().to_string()),
                       json_string(closed->cause ? closed->cause->message() : "closed")));
    } else if (auto* dial_error = std::get_if<OutgoingConnectionError>(&event)) {
      // Covers dials that fail after they were started. Those refused at once are reported by the
      // dial code in `main`.
      emit_error(fmt::format("dial: {} ({})", dial_error->error.display(),
                             dial_error_kind_name(dial_error->error.kind)));
    } else if (auto* identified = std::get_if<IdentifyEvent>(&event)) {
      if (auto* r = std::get_if<IdentifyEvent::Received>(&identified->kind)) {
        std::vector<std::string> addrs;
        for (const auto& a : r->info.listen_addrs)
          addrs.push_back(a.to_string());
        emit(fmt::format(
            R"({{"event":"identify","peer_id":{},"protocol_version":{},"agent_version":{},"protocols":{},"listen_addrs":{},"observed_addr":{}}})",
            json_string(identified->peer.to_string()), json_string(r->info.protocol_version),
            json_string(r->info.agent_version), json_list(r->info.protocols), json_list(addrs),
            json_string(r->info.observed_addr ? r->info.observed_addr->to_string() : "")));
      } else if (auto* err = std::get_if<IdentifyEvent::Error>(&identified->kind)) {
        emit_error("identify: " + err->error.message());
      }
    } else if (auto* pinged = std::get_if<PingEvent>(&event)) {
      // The round-trip time is cut to whole microseconds: 1,234,567 ns prints 1234, and anything
      // under 1000 ns prints 0.
      if (auto* rtt = std::get_if<std::chrono::nanoseconds>(&pinged->result)) {
        emit(fmt::format(R"({{"event":"ping","peer_id":{},"rtt_us":{}}})",
                         json_string(pinged->peer.to_string()), rtt->count() / 1000));
      } else {
        const auto& failure = std::get<1>(pinged->result);
        emit(fmt::format(R"({{"event":"ping_failed","peer_id":{},"error":{}}})",
                         json_string(pinged->peer.to_string()),
                         json_string(failure.second.message())));
      }
    } else if (auto* request_event = std::get_if<RequestResponseEvent>(&event)) {
      if (auto* request = std::get_if<RequestResponseEvent::Request>(&request_event->message)) {
        emit(fmt::format(R"({{"event":"request","member":{},"protocol":{},"length":{}}})",
                         json_string(request_event->member), json_string(request->protocol),
                         request->request.size()));
        // With --hold-requests the request is still printed but gets no answer, which lets a run
        // observe how the waiting side fails.
        if (!options.hold_requests) {
          core::Bytes answer;
          codec::CborWriter(answer).write_uint(request->request.size());
          swarm->request_response().send_response(request->channel, std::move(answer));
        }
      } else if (auto* response =
                     std::get_if<RequestResponseEvent::Response>(&request_event->message)) {
        // This length counts the encoded bytes of the answer, not the number encoded in them.
        emit(fmt::format(R"({{"event":"response","member":{},"length":{}}})",
                         json_string(request_event->member), response->response.size()));
      } else if (auto* outbound_failed =
                     std::get_if<RequestResponseEvent::OutboundFailed>(&request_event->message)) {
        emit(fmt::format(R"({{"event":"request_failed","member":{},"error":{}}})",
                         json_string(request_event->member),
                         json_string(outbound_failed->failure.display())));
      } else if (auto* inbound_failed =
                     std::get_if<RequestResponseEvent::InboundFailed>(&request_event->message)) {
        emit(fmt::format(R"({{"event":"inbound_failure","member":{},"error":{}}})",
                         json_string(request_event->member),
                         json_string(inbound_failed->failure.display())));
      }
    }
  }
}

std::optional<Keypair> identity_from_seed(std::string_view hex) {
  if (hex.size() != 64)
    return std::nullopt;
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    // Byte i comes from characters 2i and 2i+1, so "ff" gives 255 and the last byte uses
    // characters 62 and 63. The pair is copied into a string because `sscanf` needs a terminating
    // null, which a string_view does not promise.
    if (std::sscanf(std::string(hex.substr(2 * i, 2)).c_str(), "%2x", &v) != 1)
      return std::nullopt;
    seed[i] = static_cast<std::uint8_t>(v);
  }
  return Keypair::from_seed(seed);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Handled before the check for a value, since this is the only flag that takes none.
    if (arg == "--hold-requests") {
      options.hold_requests = true;
      continue;
    }
    if (i + 1 >= argc) {
      emit_error(fmt::format("missing value for {}", arg));
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--listen") {
      options.listen.push_back(value);
    } else if (arg == "--dial") {
      options.dial.push_back(value);
    } else if (arg == "--seed") {
      options.identity = identity_from_seed(value);
      if (!options.identity) {
        emit_error("--seed needs 64 hexadecimal digits");
        return 2;
      }
    } else if (arg == "--request") {
      // `i` already stands on the protocol here, so the file needs its own bounds check.
      if (i + 1 >= argc) {
        emit_error("--request needs PROTOCOL FILE");
        return 2;
      }
      options.request = std::pair{value, std::string(argv[++i])};
      if (find_own_protocol(value) == nullptr) {
        emit_error("--request needs one of the own protocol ids");
        return 2;
      }
    } else if (arg == "--timeout-scale-ms") {
      options.timeout_scale_ms = std::stol(value);
    } else if (arg == "--ping-interval-ms") {
      options.ping_interval_ms = std::stol(value);
    } else {
      emit_error(fmt::format("unknown flag {}", arg));
      return 2;
    }
  }
  if (!options.identity)
    options.identity = Keypair::generate();

  asio::io_context io;
  asio::thread_pool blocking_pool(2);
  SwarmConfig config;
  config.blocking_pool = &blocking_pool;
  if (options.ping_interval_ms)
    config.ping.interval = std::chrono::milliseconds(*options.ping_interval_ms);
  // The swarm gets a clone because `options.identity` is still needed for the peer id in the
  // "listening" line.
  auto swarm = Swarm::create(io, options.identity->clone(), config);
  swarm->set_stream_handler(kEcho[0], echo_stream);
  std::vector<std::size_t> own;
  // Keep the order of this loop: `event_loop` pairs `own[i]` with row i of the same table.
  for (const auto& row : own_protocols()) {
    auto protocol = p2p::request_response_config(row);
    // With a scale of 50, a table value of 30 s becomes 1500 ms.
    if (options.timeout_scale_ms) {
      // Short time-outs for interop runs: the same ratios as the table, in milliseconds.
      protocol.timeout = std::chrono::milliseconds(
          std::chrono::duration_cast<std::chrono::seconds>(row.timeout).count() *
          *options.timeout_scale_ms);
    }
    own.push_back(swarm->request_response().add(protocol));
  }

  std::vector<std::string> bound;
  // A listener that cannot be parsed or bound ends the program with 1, while a bad dial address
  // further down is only reported and skipped.
  for (const auto& text : options.listen) {
    auto addr = Multiaddr::parse(text);
    if (!addr) {
      emit_error(addr.error().message());
      return 1;
    }
    auto listener = swarm->listen_on(*addr);
    if (!listener) {
      emit_error(listener.error().message());
      return 1;
    }
  }
  // The addresses are asked from the swarm instead of repeating the command line. They are quoted
  // here already, so the format string adds only the brackets.
  for (const auto& a : swarm->listen_addresses())
    bound.push_back(json_string(a.to_string()));
  emit(fmt::format(R"({{"event":"listening","peer_id":{},"addrs":[{}]}})",
                   json_string(options.identity->peer_id().to_string()), fmt::join(bound, ",")));
  asio::co_spawn(swarm->executor(), event_loop(swarm, options, own), asio::detached);

  for (const auto& text : options.dial) {
    auto addr = Multiaddr::parse(text);
    if (!addr) {
      emit_error(addr.error().message());
      continue;
    }
    // Posted so that the dial runs on the swarm's executor. The captures are copies because the
    // loop variables are gone by the time it runs.
    asio::post(swarm->executor(), [swarm, addr = *addr, text] {
      // An address ending in /p2p/X dials peer X at the address without that suffix, so the
      // expected identity is known. An address naming no peer is dialled as it stands.
      auto peer = addr.last_peer_id();
      auto started = peer ? swarm->dial(DialOpts::to_peer(*peer, {addr.without_trailing_peer_id()}))
                          : swarm->dial(DialOpts::to_address(addr));
      if (!started) {
        emit_error(fmt::format("dial {}: {} ({})", text, started.error().display(),
                               dial_error_kind_name(started.error().kind)));
      }
    });
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    asio::post(swarm->executor(), [swarm] { swarm->close(); });
    io.stop();
  });
  // The pending signal wait counts as work, so this blocks even with no listeners or dials, until
  // the handler stops the context.
  io.run();
  blocking_pool.join();
  return 0;
}
