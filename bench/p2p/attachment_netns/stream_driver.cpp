// The bare floors of the attachment benchmark over our own libp2p stack (TCP, Noise, Yamux)
// between two network namespaces, with nothing of the program on top: one Yamux stream, and the
// shape of a chunk flight (many requests side by side, each on a stream of its own).
//
//   stream_driver sink <listen multiaddr>
//     prints "LISTEN <addr with /p2p>", reads every stream of the bench protocol to its end and
//     closes its side; runs until SIGTERM or SIGINT.
//   stream_driver source <sink multiaddr> <bytes>
//     sends <bytes> in 256 KiB writes on one stream and prints "STREAM <MB/s>", timed from
//     opening the stream to the sink's close (MB is 10^6 bytes).
//   stream_driver requests <sink multiaddr> <count> <bytes> <in flight>
//     sends <count> requests of <bytes> each, <in flight> at a time, each on a stream of its own
//     in one write, and prints "REQUESTS <MB/s>" of request bytes, timed from the first stream's
//     opening to the last one's close by the sink.
//   stream_driver rr-sink <listen multiaddr>
//     prints "LISTEN <addr with /p2p>" and answers every request of the file-transfer protocol
//     with a short answer, through the request-response layer as the program does (the request
//     handed to a blocking pool, which gives its buffer back and answers on the swarm's strand),
//     on two threads like the node's; runs until SIGTERM or SIGINT.
//   stream_driver rr-requests <sink multiaddr> <count> <bytes> <in flight>
//     the chunk flight through the request-response layer: <count> requests of <bytes> each,
//     <in flight> at a time, and prints "RR_REQUESTS <MB/s>" of request bytes, timed from the
//     first request after the connection to the last answer.
//
// "ERROR <text>" and exit 1 on any failure.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../../libp2p/netns_stream.h"
#include "codec/cbor_writer.h"
#include "libp2p/swarm.h"
#include "libp2p/tcp_transport.h"
#include "p2p/base/own_protocols.h"

namespace {

using namespace halvo;
using namespace halvo::libp2p;

constexpr std::size_t kPiece = 256 * 1024;
const std::string kProtocol = "/halvo-bench/attachment-floor/1";

using bench::say;

int sink(const Multiaddr& listen_at) {
  asio::io_context io;
  const Keypair identity = Keypair::generate();
  TcpTransport tcp(io, identity);
  auto listener = tcp.listen(listen_at);
  if (!listener) {
    say("ERROR " + listener.error().message());
    return 1;
  }
  (*listener)->start([](std::shared_ptr<Connection> c) {
    asio::co_spawn(c->executor(), bench::sink_connection(c, kProtocol, kPiece), asio::detached);
  });
  say("LISTEN " + (*listener)->local_address().with_peer_id(identity.peer_id()).to_string());
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& e, int) {
    if (!e)
      io.stop();
  });
  io.run();
  (*listener)->close();
  return 0;
}

int source(const Multiaddr& target, std::size_t bytes) {
  asio::io_context io;
  const Keypair identity = Keypair::generate();
  TcpTransport tcp(io, identity);
  int exit_code = 1;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto connection = co_await tcp.dial(target);
        if (!connection) {
          say("ERROR dial: " + connection.error().message());
          co_return;
        }
        const std::array<std::string, 1> protocols{kProtocol};
        const core::Bytes piece(kPiece, 0x42);
        const auto start = std::chrono::steady_clock::now();
        auto s = co_await (*connection)->open_stream(protocols);
        if (!s) {
          say("ERROR stream: " + s.error().message());
          co_return;
        }
        for (std::size_t sent = 0; sent < bytes; sent += kPiece) {
          auto written = co_await s->stream->write(
              core::ByteView(piece.data(), std::min(kPiece, bytes - sent)));
          if (!written) {
            say("ERROR write: " + written.error().message());
            co_return;
          }
        }
        (void)co_await s->stream->close_write();
        std::vector<std::uint8_t> buffer(16);
        for (;;) {
          auto n = co_await s->stream->read_some(buffer);
          if (!n || *n == 0)
            break;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::array<char, 32> rate{};
        std::snprintf(rate.data(), rate.size(), "%.1f", static_cast<double>(bytes) / 1e6 / seconds);
        say(std::string("STREAM ") + rate.data());
        exit_code = 0;
        (*connection)->session().abort(Error(ErrorKind::ConnectionClosed, "done"));
      },
      [&](const std::exception_ptr& e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            say(std::string("ERROR ") + ex.what());
          }
        }
        io.stop();
      });
  io.run();
  return exit_code;
}

// `count` requests of `size` bytes, `in_flight` at a time, each on a stream of its own written in
// one write and ended by the sink's close: the shape of an attachment's chunk flight with nothing
// of the program on top.
int requests(const Multiaddr& target, std::size_t count, std::size_t size, std::size_t in_flight) {
  asio::io_context io;
  const Keypair identity = Keypair::generate();
  TcpTransport tcp(io, identity);
  int exit_code = 1;
  std::shared_ptr<Connection> connection;
  const core::Bytes request(size, 0x42);
  std::size_t started = 0;
  std::size_t running = 0;
  std::chrono::steady_clock::time_point start;
  bool finished = false;
  // The first failure, or the last request's end, ends the run; nothing after it counts.
  auto finish = [&](int code) {
    if (std::exchange(finished, true))
      return;
    if (code == 0) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      say("REQUESTS " + bench::figure(static_cast<double>(count * size) / 1e6 / seconds));
    }
    exit_code = code;
    connection->session().abort(Error(ErrorKind::ConnectionClosed, "done"));
    io.stop();
  };
  std::function<void()> launch;
  auto one = [&]() -> Task<void> {
    const std::array<std::string, 1> protocols{kProtocol};
    auto s = co_await connection->open_stream(protocols);
    if (!s) {
      say("ERROR stream: " + s.error().message());
      co_return finish(1);
    }
    auto written = co_await s->stream->write(core::ByteView(request.data(), request.size()));
    if (!written) {
      say("ERROR write: " + written.error().message());
      co_return finish(1);
    }
    (void)co_await s->stream->close_write();
    (void)co_await read_to_end(*s->stream, 16);  // the sink's close: every byte arrived
    --running;
    launch();
  };
  launch = [&] {
    while (running < in_flight && started < count) {
      ++started;
      ++running;
      asio::co_spawn(io, one(), asio::detached);
    }
    if (running == 0)
      finish(0);
  };
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto dialled = co_await tcp.dial(target);
        if (!dialled) {
          say("ERROR dial: " + dialled.error().message());
          io.stop();
          co_return;
        }
        connection = *dialled;
        start = std::chrono::steady_clock::now();
        launch();
      },
      asio::detached);
  io.run();
  return exit_code;
}

// The node runs its swarm on this many threads (its strands move between them).
constexpr int kSwarmThreads = 2;

// A swarm with the node's own protocols on an io_context of the node's thread count and a
// blocking pool of its own (which the request buffers' reuse needs), as the node sets them up.
struct FlightSwarm {
  FlightSwarm() {
    SwarmConfig config;
    config.ping.enabled = false;
    config.blocking_pool = &pool;
    swarm = Swarm::create(io, Keypair::generate(), config);
    p2p::add_own_protocols(swarm->request_response());
    behaviour = swarm->request_response().behaviour_of("file_transfer").value_or(0);
  }
  // The pool's tasks reach the swarm: they end before it goes (after a failure some may be left).
  ~FlightSwarm() { pool.join(); }
  FlightSwarm(const FlightSwarm&) = delete;
  FlightSwarm& operator=(const FlightSwarm&) = delete;
  asio::io_context io{kSwarmThreads};
  asio::thread_pool pool{4};
  std::shared_ptr<Swarm> swarm;
  std::size_t behaviour = 0;
};

// One CBOR byte string of `total` bytes in all, the size of a chunk's request on the wire.
core::Bytes cbor_item(std::size_t total) {
  const std::size_t head = total - 1 < 24 ? 1 : total - 2 < 256 ? 2 : total - 3 < 65536 ? 3 : 5;
  core::Bytes out;
  codec::CborWriter(out).head(codec::cbor::kBytes, total - head);
  out.resize(total, 0x42);
  return out;
}

void run_threads(asio::io_context& io, int threads) {
  std::vector<std::thread> more;
  for (int i = 1; i < threads; ++i)
    more.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : more)
    t.join();
}

Task<void> drop_events(std::shared_ptr<Swarm> swarm) {
  while (true)
    (void)co_await swarm->next_event();
}

int rr_sink(const Multiaddr& listen_at) {
  FlightSwarm node;
  asio::io_context& io = node.io;
  asio::thread_pool& pool = node.pool;
  const std::shared_ptr<Swarm>& swarm = node.swarm;
  const std::size_t behaviour = node.behaviour;
  const core::Bytes answer = cbor_item(96);
  swarm->request_response().set_inbound_request_handler(
      behaviour, [&swarm, &pool, &answer](RequestResponseEvent event) {
        auto* in = std::get_if<RequestResponseEvent::Request>(&event.message);
        if (in == nullptr)
          return;
        asio::post(pool, [&swarm, &answer, request = std::move(in->request),
                          channel = std::move(in->channel)]() mutable {
          if (swarm->request_buffers())
            swarm->request_buffers()->give_back(std::move(request));
          asio::post(swarm->executor(), [&swarm, &answer, channel = std::move(channel)] {
            (void)swarm->request_response().send_response(channel, answer);
          });
        });
      });
  // Before the threads run, as the request-response bench does: nothing else touches the swarm.
  if (auto listening = swarm->listen_on(listen_at); !listening) {
    say("ERROR " + listening.error().message());
    return 1;
  }
  asio::co_spawn(swarm->executor(), drop_events(swarm), asio::detached);
  say("LISTEN " + swarm->listen_addresses().at(0).with_peer_id(swarm->local_peer_id()).to_string());
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& e, int) {
    if (!e)
      io.stop();
  });
  auto work = asio::make_work_guard(io);
  run_threads(io, kSwarmThreads);
  return 0;
}

int rr_requests(const Multiaddr& target, std::size_t count, std::size_t size,
                std::size_t in_flight) {
  const auto peer = target.last_peer_id();
  if (!peer) {
    say("ERROR the sink address names no peer");
    return 1;
  }
  FlightSwarm node;
  asio::io_context& io = node.io;
  asio::thread_pool& pool = node.pool;
  const std::shared_ptr<Swarm>& swarm = node.swarm;
  const std::size_t behaviour = node.behaviour;
  swarm->add_peer_address(*peer, target.without_trailing_peer_id());
  const core::Bytes request = cbor_item(size);
  int exit_code = 1;
  asio::co_spawn(
      swarm->executor(),
      [&]() -> Task<void> {
        auto& rr = swarm->request_response();
        // One request first, to connect; the flight is timed from after it.
        std::size_t sent = 0;
        std::size_t answered = 0;
        bool timing = false;
        std::chrono::steady_clock::time_point start;
        rr.send_request(behaviour, *peer, request);
        while (answered < count) {
          auto event = co_await swarm->next_event();
          auto* exchange = std::get_if<RequestResponseEvent>(&event);
          if (exchange == nullptr)
            continue;
          if (auto* failed =
                  std::get_if<RequestResponseEvent::OutboundFailed>(&exchange->message)) {
            say("ERROR request: " + failed->failure.display());
            break;
          }
          if (!std::holds_alternative<RequestResponseEvent::Response>(exchange->message))
            continue;
          if (!timing) {
            timing = true;
            start = std::chrono::steady_clock::now();
          } else {
            ++answered;
          }
          // Each request is a buffer of its own, made on the pool as the program builds its
          // chunks there: copied on the strand, it took a seventh of the strand's time.
          while (sent < count && sent - answered < in_flight) {
            ++sent;
            asio::post(pool, [&] {
              asio::post(swarm->executor(), [&, copy = request]() mutable {
                swarm->request_response().send_request(behaviour, *peer, std::move(copy));
              });
            });
          }
        }
        if (answered == count) {
          const double seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          say("RR_REQUESTS " + bench::figure(static_cast<double>(count * size) / 1e6 / seconds));
          exit_code = 0;
        }
        swarm->close();
        io.stop();
      },
      asio::detached);
  auto work = asio::make_work_guard(io);
  run_threads(io, kSwarmThreads);
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink" && argc == 3) {
    if (auto at = Multiaddr::parse(argv[2]))
      return sink(*at);
  }
  if (mode == "source" && argc == 4) {
    auto target = Multiaddr::parse(argv[2]);
    const long long bytes = std::atoll(argv[3]);
    if (target && bytes > 0)
      return source(*target, static_cast<std::size_t>(bytes));
  }
  if ((mode == "requests" || mode == "rr-requests") && argc == 6) {
    auto target = Multiaddr::parse(argv[2]);
    const long long count = std::atoll(argv[3]);
    const long long size = std::atoll(argv[4]);
    const long long in_flight = std::atoll(argv[5]);
    // A request-response request is one CBOR item: its head takes up to five of its bytes.
    const long long smallest = mode == "requests" ? 1 : 6;
    if (target && count > 0 && size >= smallest && in_flight > 0) {
      auto run = mode == "requests" ? requests : rr_requests;
      return run(*target, static_cast<std::size_t>(count), static_cast<std::size_t>(size),
                 static_cast<std::size_t>(in_flight));
    }
  }
  if (mode == "rr-sink" && argc == 3) {
    if (auto at = Multiaddr::parse(argv[2]))
      return rr_sink(*at);
  }
  std::fprintf(stderr,
               "usage: stream_driver sink <listen addr>\n"
               "       stream_driver source <sink addr> <bytes>\n"
               "       stream_driver requests <sink addr> <count> <bytes> <in flight>\n"
               "       stream_driver rr-sink <listen addr>\n"
               "       stream_driver rr-requests <sink addr> <count> <bytes> <in flight>\n");
  return 2;
}
