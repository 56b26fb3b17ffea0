// Throughput of one Yamux stream through a circuit relay beside a direct TCP connection between
// the same two network namespaces, in one run (run_relay_netns_bench.sh sets the namespaces up
// and puts a js-libp2p relay in a third one). Prints one line per event on stdout.
//
//   relay_netns_driver sink <listen multiaddr> <relay multiaddr with /p2p>
//     listens on TCP at the address for the direct path, reserves a slot on the relay and
//     accepts the connections it brings in; on every connection reads each stream of the bench
//     protocol to its end, then closes its side. Prints "DIRECT <addr>", "CIRCUIT <addr>" once
//     reachable both ways, and runs until SIGTERM or SIGINT (exit 0) or until the relay
//     connection ends (exit 1).
//   relay_netns_driver source <direct multiaddr> <circuit multiaddr> <bytes> <rounds>
//     connects both ways, then in each round sends <bytes> in 64 KiB writes on one new stream,
//     first directly and then through the circuit, each timed from opening the stream to the
//     sink's close. Prints "ROUND <i> direct <MB/s> relayed <MB/s>" per round, then the
//     medians as "DIRECT <MB/s>", "RELAYED <MB/s>" and "RATIO <relayed / direct>".
//
// MB is 10^6 bytes. "ERROR <text>" and exit 1 on any failure.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "../netns_stream.h"
#include "libp2p/relay_client.h"
#include "libp2p/relay_reservation.h"
#include "libp2p/tcp_transport.h"

namespace {

using namespace halvo;
using namespace halvo::libp2p;
using namespace halvo::libp2p::bench;

Task<void> accept_relayed(std::shared_ptr<Connection> relay, const Keypair& identity) {
  const std::array<std::string, 1> stop{std::string(kCircuitStopProtocol)};
  for (;;) {
    auto in = co_await relay->accept_stream(stop);
    if (!in)
      co_return;
    auto relayed = co_await accept_relayed_connection(relay, std::move(in->stream), identity);
    if (!relayed) {
      say("RELAY-ERROR " + relayed.error().message());
      continue;
    }
    asio::co_spawn(relay->executor(), sink_connection(*relayed), asio::detached);
  }
}

int sink(const Multiaddr& listen_at, const Multiaddr& relay_addr) {
  asio::io_context io;
  const Keypair identity = Keypair::generate();
  TcpTransport tcp(io, identity);
  int exit_code = 0;
  auto listener = tcp.listen(listen_at);
  if (!listener) {
    say("ERROR " + listener.error().message());
    return 1;
  }
  (*listener)->start([&io, &exit_code](std::shared_ptr<Connection> c) {
    spawn_root(
        io, c->executor(), [c] { return sink_connection(c); }, exit_code);
  });
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& e, int) {
    if (!e)
      io.stop();
  });
  std::shared_ptr<RelayReservation> reservation;
  bool announced = false;
  spawn_root(
      io, io.get_executor(),
      [&]() -> Task<void> {
        auto relay = co_await tcp.dial(relay_addr);
        if (!relay) {
          say("ERROR " + relay.error().message());
          exit_code = 1;
          io.stop();
          co_return;
        }
        auto started = RelayReservation::start(
            *relay, relay_addr.with(Component{Protocol::P2pCircuit, {}}), {},
            RelayReservationEvents{
                .on_accepted = {},
                .on_new_listen_address =
                    [&](const Multiaddr& a) {
                      if (announced)
                        return;
                      announced = true;
                      say("DIRECT " + (*listener)
                                          ->local_address()
                                          .with_peer_id(identity.peer_id())
                                          .to_string());
                      say("CIRCUIT " + a.with_peer_id(identity.peer_id()).to_string());
                    },
                .on_expired_listen_address = {},
                .on_closed =
                    [&](const std::optional<Error>& e) {
                      say("CLOSED " + (e ? e->message() : std::string("clean")));
                      exit_code = 1;
                      io.stop();
                    },
            });
        if (!started) {
          say("ERROR " + started.error().message());
          exit_code = 1;
          io.stop();
          co_return;
        }
        reservation = *started;
        co_await accept_relayed(*relay, identity);
      },
      exit_code);
  io.run();
  (*listener)->close();
  return exit_code;
}

int source(const Multiaddr& direct_addr, const Multiaddr& circuit_addr, std::size_t bytes,
           int rounds) {
  asio::io_context io;
  const Keypair identity = Keypair::generate();
  TcpTransport tcp(io, identity);
  int exit_code = 1;
  spawn_root(
      io, io.get_executor(),
      [&]() -> Task<void> {
        auto fail = [&](const std::string& what, const Error& e) {
          say("ERROR " + what + ": " + e.message());
          io.stop();
        };
        auto parsed = parse_circuit_address(circuit_addr);
        if (!parsed) {
          fail("circuit address", parsed.error());
          co_return;
        }
        auto direct = co_await tcp.dial(direct_addr);
        if (!direct) {
          fail("direct dial", direct.error());
          co_return;
        }
        auto relay = co_await tcp.dial(parsed->relay_address);
        if (!relay) {
          fail("relay dial", relay.error());
          co_return;
        }
        auto circuit = co_await dial_through_relay(*relay, circuit_addr, identity);
        if (!circuit) {
          fail("circuit dial", circuit.error());
          co_return;
        }
        const double megabytes = static_cast<double>(bytes) / 1e6;
        std::vector<double> direct_rates;
        std::vector<double> relayed_rates;
        for (int round = 1; round <= rounds; ++round) {
          auto d = co_await send_one(*direct, bytes);
          if (!d) {
            fail("direct transfer", d.error());
            co_return;
          }
          auto r = co_await send_one(*circuit, bytes);
          if (!r) {
            fail("relayed transfer", r.error());
            co_return;
          }
          direct_rates.push_back(megabytes / *d);
          relayed_rates.push_back(megabytes / *r);
          say("ROUND " + std::to_string(round) + " direct " + figure(direct_rates.back()) +
              " relayed " + figure(relayed_rates.back()));
        }
        const double direct_median = median(direct_rates);
        const double relayed_median = median(relayed_rates);
        say("DIRECT " + figure(direct_median));
        say("RELAYED " + figure(relayed_median));
        say("RATIO " + figure(relayed_median / direct_median, "%.3f"));
        exit_code = 0;
        (*circuit)->session().abort(Error(ErrorKind::ConnectionClosed, "done"));
        (*relay)->session().abort(Error(ErrorKind::ConnectionClosed, "done"));
        (*direct)->session().abort(Error(ErrorKind::ConnectionClosed, "done"));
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
    auto listen_at = Multiaddr::parse(argv[2]);
    auto relay = Multiaddr::parse(argv[3]);
    if (listen_at && relay)
      return sink(*listen_at, *relay);
  }
  if (mode == "source" && argc == 6) {
    auto direct = Multiaddr::parse(argv[2]);
    auto circuit = Multiaddr::parse(argv[3]);
    const long long bytes = std::atoll(argv[4]);
    const int rounds = std::atoi(argv[5]);
    if (direct && circuit && bytes > 0 && rounds > 0)
      return source(*direct, *circuit, static_cast<std::size_t>(bytes), rounds);
  }
  std::fprintf(stderr,
               "usage: relay_netns_driver sink <listen addr> <relay addr>\n"
               "       relay_netns_driver source <direct addr> <circuit addr> <bytes> <rounds>\n");
  return 2;
}
