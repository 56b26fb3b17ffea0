// The native side of the relay interop checks. Prints one line per event on stdout.
//
//   halvo_relay_peer reserve <relay multiaddr with /p2p> <renew after ms>
//     reserves a slot, answers "/ipfs/ping/1.0.0" on every relayed connection, prints
//     "LISTEN <addr>", "ACCEPTED <0|1 renewed>", "RELAYED <peer>", "CLOSED <reason>" and exits
//     when the listener closes.
//   halvo_relay_peer dial <circuit multiaddr>
//     dials through the relay and pings once; prints "PING ok" or "ERROR <text>".
//   halvo_relay_peer ws-dial <ws/wss multiaddr> <CA file>
//     dials over the WebSocket transport trusting only the CA file and pings once.
//   halvo_relay_peer mdns <IPv4 interface address> <run ms>
//     announces /ip4/<address>/tcp/4001 by mDNS (query every 500 ms) for the run time, prints
//     "FOUND <peer> <addr>" per new peer and exits 0 when it found at least two other peers.
#include <array>
#include <cstdio>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libp2p/mdns_service.h"
#include "libp2p/relay_client.h"
#include "libp2p/relay_reservation.h"
#include "libp2p/tcp_transport.h"
#include "libp2p/websocket_transport.h"

namespace {

using namespace halvo;
using namespace halvo::libp2p;

const std::string kPing = "/ipfs/ping/1.0.0";

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

Task<void> serve_ping(std::shared_ptr<Connection> connection) {
  const std::array<std::string, 1> ping{kPing};
  for (;;) {
    auto in = co_await connection->accept_stream(ping);
    if (!in)
      co_return;
    auto stream = std::shared_ptr<ByteStream>(std::move(in->stream));
    asio::co_spawn(
        connection->executor(),
        [stream]() -> Task<void> {
          std::array<std::uint8_t, 32> buffer{};
          for (;;) {
            auto read = co_await read_exact(*stream, buffer);
            if (!read || !co_await stream->write(buffer))
              co_return;
          }
        },
        asio::detached);
  }
}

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
    say("RELAYED " + (*relayed)->remote_peer().to_string());
    asio::co_spawn(relay->executor(), serve_ping(*relayed), asio::detached);
  }
}

int reserve(const Multiaddr& relay_addr, std::chrono::milliseconds renew) {
  asio::io_context io;
  const Keypair identity = Keypair::generate();
  TcpTransport tcp(io, identity);
  std::shared_ptr<RelayReservation> reservation;
  int exit_code = 1;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto relay = co_await tcp.dial(relay_addr);
        if (!relay) {
          say("ERROR " + relay.error().message());
          co_return;
        }
        say("PEER " + identity.peer_id().to_string());
        RelayReservationConfig config;
        config.renew_after = renew;
        config.min_renew_delay = std::chrono::milliseconds(10);
        auto started = RelayReservation::start(
            *relay, relay_addr.with(Component{Protocol::P2pCircuit, {}}), config,
            RelayReservationEvents{
                .on_accepted =
                    [](const ReservationAccepted& a) {
                      say(std::string("ACCEPTED ") + (a.renewed ? "1" : "0"));
                    },
                .on_new_listen_address = [](const Multiaddr& a) { say("LISTEN " + a.to_string()); },
                .on_expired_listen_address =
                    [](const Multiaddr& a) { say("EXPIRED " + a.to_string()); },
                .on_closed =
                    [&](const std::optional<Error>& e) {
                      say("CLOSED " + (e ? e->message() : std::string("clean")));
                      exit_code = 0;
                      io.stop();
                    },
            });
        if (!started) {
          say("ERROR " + started.error().message());
          co_return;
        }
        reservation = *started;
        co_await accept_relayed(*relay, identity);
      },
      asio::detached);
  io.run();
  return exit_code;
}

int dial(const Multiaddr& circuit) {
  asio::io_context io;
  const Keypair identity = Keypair::generate();
  TcpTransport tcp(io, identity);
  int exit_code = 1;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto parsed = parse_circuit_address(circuit);
        if (!parsed) {
          say("ERROR " + parsed.error().message());
          co_return;
        }
        auto relay = co_await tcp.dial(parsed->relay_address);
        if (!relay) {
          say("ERROR " + relay.error().message());
          co_return;
        }
        auto connection = co_await dial_through_relay(*relay, circuit, identity);
        if (!connection) {
          say("ERROR " + connection.error().message());
          exit_code = 0;
          io.stop();
          co_return;
        }
        const std::array<std::string, 1> ping{kPing};
        auto s = co_await (*connection)->open_stream(ping);
        std::array<std::uint8_t, 32> buffer{};
        buffer.fill(9);
        if (s && co_await s->stream->write(buffer) && co_await read_exact(*s->stream, buffer)) {
          say("PING ok");
          exit_code = 0;
        } else {
          say("ERROR ping failed");
        }
        (*relay)->session().abort(Error(ErrorKind::ConnectionClosed, "done"));
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  return exit_code;
}

Task<bool> ping_once(Connection& connection) {
  const std::array<std::string, 1> ping{kPing};
  auto s = co_await connection.open_stream(ping);
  if (!s)
    co_return false;
  std::array<std::uint8_t, 32> sent{};
  sent.fill(5);
  std::array<std::uint8_t, 32> back{};
  if (!co_await s->stream->write(sent) || !co_await read_exact(*s->stream, back))
    co_return false;
  co_return back == sent;
}

int ws_dial(const Multiaddr& address, const std::string& ca_file) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const Keypair identity = Keypair::generate();
  WebSocketConfig config;
  config.ca_file = ca_file;
  WebSocketTransport transport(io, identity, pool, config);
  int exit_code = 1;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto connection = co_await transport.dial(address);
        if (!connection) {
          say("ERROR " + connection.error().message());
        } else if (co_await ping_once(**connection)) {
          say("PING ok");
          exit_code = 0;
        } else {
          say("ERROR ping failed");
        }
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  pool.join();
  return exit_code;
}

int mdns(const std::string& interface_address, std::chrono::milliseconds run) {
  asio::io_context io;
  const Keypair identity = Keypair::generate();
  MdnsConfig config;
  config.interface_address = interface_address;
  config.query_interval = std::chrono::milliseconds(500);
  std::set<PeerId> found;
  auto service = MdnsService::create(
      io, identity.peer_id(),
      [interface_address] {
        return std::vector<Multiaddr>{
            Multiaddr::parse("/ip4/" + interface_address + "/tcp/4001").value()};
      },
      config,
      [&](const MdnsDiscovery& d) {
        if (found.insert(d.peer).second)
          say("FOUND " + d.peer.to_string() + " " + d.address.to_string());
      });
  if (!service) {
    say("ERROR " + service.error().message());
    return 1;
  }
  say("PEER " + identity.peer_id().to_string());
  (*service)->start();
  io.run_for(run);
  (*service)->close();
  return found.size() >= 2 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "reserve" && argc == 4) {
    auto addr = Multiaddr::parse(argv[2]);
    if (!addr)
      return 2;
    return reserve(*addr, std::chrono::milliseconds(std::stoll(argv[3])));
  }
  if (mode == "dial" && argc == 3) {
    auto addr = Multiaddr::parse(argv[2]);
    if (!addr)
      return 2;
    return dial(*addr);
  }
  if (mode == "mdns" && argc == 4)
    return mdns(argv[2], std::chrono::milliseconds(std::stoll(argv[3])));
  if (mode == "ws-dial" && argc == 4) {
    auto addr = Multiaddr::parse(argv[2]);
    if (!addr)
      return 2;
    return ws_dial(*addr, argv[3]);
  }
  std::fprintf(stderr, "usage: halvo_relay_peer reserve <relay> <renew ms> | dial <circuit>\n");
  return 2;
}
