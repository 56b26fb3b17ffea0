// Throughput of one libp2p stream over QUIC or over TCP + Noise + Yamux between two network
// namespaces (run_quic_netns_bench.sh sets them up and runs js-libp2p beside it).
//
//   stream_netns_driver sink <TCP listen multiaddr> <QUIC listen multiaddr>
//     listens on both; on every connection reads each stream of the bench protocol to its end,
//     then closes its side. Prints "TCP <addr>" and "QUIC <addr>" (with /p2p) and runs until
//     SIGTERM or SIGINT.
//   stream_netns_driver source <multiaddr with /p2p> <bytes> <rounds>
//     dials over QUIC for a /quic-v1 address, else over TCP, then in each round sends <bytes>
//     in 64 KiB writes on one new stream, timed from opening the stream to the sink's close.
//     Prints "ROUND <i> <MB/s>" per round and the median as "MEDIAN <MB/s>".
//
// MB is 10^6 bytes. "ERROR <text>" and exit 1 on any failure.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "../netns_stream.h"
#include "libp2p/quic/quic_muxer.h"
#include "libp2p/quic/quic_transport.h"
#include "libp2p/tcp_transport.h"

namespace {

using namespace halvo;
using namespace halvo::libp2p;
using namespace halvo::libp2p::bench;

bool is_quic(const Multiaddr& address) {
  return address.to_string().find("/quic-v1") != std::string::npos;
}

// Both transports of one side, under one fresh identity.
struct Transports {
  explicit Transports(asio::io_context& io)
      : tcp(io, identity), quic(QuicTransport::create(io, identity)) {
    if (!quic)
      say("ERROR " + quic.error().message());
  }
  const Keypair identity = Keypair::generate();
  TcpTransport tcp;
  Expected<std::unique_ptr<QuicTransport>> quic;
};

int sink(const Multiaddr& tcp_at, const Multiaddr& quic_at) {
  asio::io_context io;
  Transports transports(io);
  if (!transports.quic)
    return 1;
  const Keypair& identity = transports.identity;
  auto tcp_listener = transports.tcp.listen(tcp_at);
  auto quic_listener = (*transports.quic)->listen(quic_at);
  if (!tcp_listener || !quic_listener) {
    say("ERROR " + (!tcp_listener ? tcp_listener.error() : quic_listener.error()).message());
    return 1;
  }
  int exit_code = 0;
  (*tcp_listener)->start([&io, &exit_code](std::shared_ptr<Connection> c) {
    spawn_root(
        io, c->executor(), [c] { return sink_connection(c); }, exit_code);
  });
  (*quic_listener)->start([&io, &exit_code](std::shared_ptr<QuicConnection> q) {
    auto c = quic_libp2p_connection(q, ConnectionDirection::Inbound, {});
    if (!c) {
      say("QUIC-ERROR " + c.error().message());
      return;
    }
    spawn_root(
        io, q->executor(), [c = *c] { return sink_connection(c); }, exit_code);
  });
  say("TCP " + (*tcp_listener)->local_address().with_peer_id(identity.peer_id()).to_string());
  say("QUIC " + (*quic_listener)->local_address().with_peer_id(identity.peer_id()).to_string());
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& e, int) {
    if (!e)
      io.stop();
  });
  io.run();
  (*tcp_listener)->close();
  (*quic_listener)->close();
  return exit_code;
}

Task<Expected<std::shared_ptr<Connection>>> dial(TcpTransport& tcp, QuicTransport& quic,
                                                 const Multiaddr& address) {
  if (!is_quic(address))
    co_return co_await tcp.dial(address);
  auto q = co_await quic.dial(address);
  if (!q)
    co_return std::unexpected(q.error());
  co_return quic_libp2p_connection(*q, ConnectionDirection::Outbound, {});
}

int source(const Multiaddr& address, std::size_t bytes, int rounds) {
  asio::io_context io;
  Transports transports(io);
  if (!transports.quic)
    return 1;
  int exit_code = 1;
  spawn_root(
      io, io.get_executor(),
      [&]() -> Task<void> {
        auto connection = co_await dial(transports.tcp, **transports.quic, address);
        if (!connection) {
          say("ERROR dial: " + connection.error().message());
          io.stop();
          co_return;
        }
        const double megabytes = static_cast<double>(bytes) / 1e6;
        std::vector<double> rates;
        for (int round = 1; round <= rounds; ++round) {
          auto seconds = co_await send_one(*connection, bytes);
          if (!seconds) {
            say("ERROR transfer: " + seconds.error().message());
            io.stop();
            co_return;
          }
          rates.push_back(megabytes / *seconds);
          say("ROUND " + std::to_string(round) + " " + figure(rates.back()));
        }
        say("MEDIAN " + figure(median(rates)));
        exit_code = 0;
        (*connection)->session().abort(Error(ErrorKind::ConnectionClosed, "done"));
        io.stop();
      },
      exit_code);
  io.run();
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink" && argc == 4) {
    auto tcp_at = Multiaddr::parse(argv[2]);
    auto quic_at = Multiaddr::parse(argv[3]);
    if (tcp_at && quic_at)
      return sink(*tcp_at, *quic_at);
  }
  if (mode == "source" && argc == 5) {
    auto address = Multiaddr::parse(argv[2]);
    const long long bytes = std::atoll(argv[3]);
    const int rounds = std::atoi(argv[4]);
    if (address && bytes > 0 && rounds > 0)
      return source(*address, static_cast<std::size_t>(bytes), rounds);
  }
  std::fprintf(stderr,
               "usage: stream_netns_driver sink <TCP listen addr> <QUIC listen addr>\n"
               "       stream_netns_driver source <addr> <bytes> <rounds>\n");
  return 2;
}
