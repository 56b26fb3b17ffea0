// The native side of the relay, WebSocket and mDNS interop checks: one swarm per run, driven
// through its public interface as the node drives it. Prints one line per event on stdout.
//
//   halvo_relay_peer reserve <relay multiaddr with /p2p> <renew after ms>
//     listens through the relay (no listener of its own), answers pings on every relayed
//     connection, prints "PEER <id>", "LISTEN <addr>", "ACCEPTED <0|1 renewed>",
//     "RELAYED <peer>", "EXPIRED <addr>", "CLOSED <reason>" and exits when the listener closes.
//   halvo_relay_peer dial <circuit multiaddr>
//     dials through the relay and pings once; prints "PING ok" or "ERROR <text>".
//   halvo_relay_peer ws-dial <ws/wss multiaddr> <CA file>
//     dials over WebSocket trusting only the CA file and pings once.
//   halvo_relay_peer mdns <IPv4 interface address> <run ms>
//     listens on /ip4/<address>/tcp/4001 with mDNS on (query every 500 ms) for the run time,
//     prints "FOUND <peer> <addr>" per new peer and exits 0 when it found at least two others.
//   halvo_relay_peer punch-listen <relay multiaddr with /p2p> <TCP or QUIC listen multiaddr>
//     listens on the TCP or QUIC address and through the relay; a peer that reaches it through the
//     relay gets a hole punch. Prints "PEER <id>", "ACCEPTED 0", "RELAYED <peer>", "DIRECT <peer>
//     <dialer|listener> <remote addr>" per direct connection, and exits 0 on "PUNCHED <peer>"
//     (the upgrade succeeded) or 1 on "PUNCH-FAILED <peer> <error>", 2 s after that line.
//   halvo_relay_peer punch-dial <circuit multiaddr> <TCP or QUIC listen multiaddr>
//     listens on the TCP or QUIC address, dials the circuit and answers the peer's hole punch;
//     prints as punch-listen.
//   halvo_relay_peer autonat <server multiaddr with /p2p> <TCP listen multiaddr>
//     listens, connects to the AutoNAT v2 server and asks it to test the addresses it saw this
//     peer at once identify is done; prints "AUTONAT <address> ok" or "AUTONAT <address> failed
//     <error>" and exits 0 after the first test.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../swarm_run.h"
#include "core/log.h"
#include "libp2p/swarm.h"

// GCC 12 reports coroutine frames started from inside std::function targets as a
// new/delete mismatch (the frame's own operator new and delete are used; a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace halvo;
using namespace halvo::libp2p;

using halvo::test::run_swarm;
using halvo::test::say;

// The first successful ping on a connection to `peer`, or the dial's failure, ends the run.
std::optional<int> ping_result(const PeerId& peer, const SwarmEvent& event) {
  if (const auto* failed = std::get_if<OutgoingConnectionError>(&event)) {
    say("ERROR " + failed->error.display());
    return 0;  // the caller checks the text
  }
  if (const auto* ping = std::get_if<PingEvent>(&event); ping && ping->peer == peer) {
    if (std::holds_alternative<std::chrono::nanoseconds>(ping->result)) {
      say("PING ok");
      return 0;
    }
    say("ERROR ping failed: " + std::get<1>(ping->result).second.message());
    return 1;
  }
  return std::nullopt;
}

int reserve(const Multiaddr& relay_addr, std::chrono::milliseconds renew) {
  SwarmConfig config;
  config.relay.renew_after = renew;
  config.relay.min_renew_delay = std::chrono::milliseconds(10);
  const Multiaddr listen = relay_addr.with(Component{Protocol::P2pCircuit, {}});
  return run_swarm(
      config, std::chrono::minutes(2),
      [listen](Swarm& swarm) {
        auto listened = swarm.listen_on(listen);
        if (!listened)
          say("ERROR " + listened.error().message());
      },
      [](Swarm&, const SwarmEvent& event) -> std::optional<int> {
        if (const auto* a = std::get_if<NewListenAddr>(&event))
          say("LISTEN " + a->address.to_string());
        if (const auto* a = std::get_if<ExpiredListenAddr>(&event))
          say("EXPIRED " + a->address.to_string());
        if (const auto* relay = std::get_if<RelayClientEvent>(&event)) {
          if (const auto* a = std::get_if<RelayClientEvent::ReservationAccepted>(&relay->kind))
            say(std::string("ACCEPTED ") + (a->renewed ? "1" : "0"));
          if (const auto* a =
                  std::get_if<RelayClientEvent::InboundCircuitEstablished>(&relay->kind))
            say("RELAYED " + a->source.to_string());
        }
        if (const auto* closed = std::get_if<ListenerClosed>(&event)) {
          say("CLOSED " + (closed->reason ? closed->reason->message() : std::string("clean")));
          return 0;
        }
        return std::nullopt;
      });
}

int dial(const Multiaddr& circuit) {
  auto destination = circuit.last_peer_id();
  if (!destination) {
    say("ERROR the circuit address names no peer");
    return 1;
  }
  return run_swarm(
      SwarmConfig{}, std::chrono::seconds(20),
      [&](Swarm& swarm) {
        auto dialled = swarm.dial(DialOpts::to_peer(*destination, {circuit}));
        if (!dialled)
          say("ERROR " + dialled.error().display());
      },
      [&](Swarm&, const SwarmEvent& event) { return ping_result(*destination, event); });
}

int ws_dial(const Multiaddr& address, const std::string& ca_file) {
  auto peer = address.last_peer_id();
  if (!peer) {
    say("ERROR the address names no peer");
    return 1;
  }
  asio::thread_pool pool(1);
  SwarmConfig config;
  config.blocking_pool = &pool;
  config.websocket.ca_file = ca_file;
  const int code = run_swarm(
      config, std::chrono::seconds(20),
      [&](Swarm& swarm) {
        auto dialled = swarm.dial(DialOpts::to_peer(*peer, {address}));
        if (!dialled)
          say("ERROR " + dialled.error().display());
      },
      [&](Swarm&, const SwarmEvent& event) { return ping_result(*peer, event); });
  pool.join();
  return code;
}

int mdns(const std::string& interface_address, std::chrono::milliseconds run) {
  SwarmConfig config;
  MdnsConfig discovery;
  discovery.interface_address = interface_address;
  discovery.query_interval = std::chrono::milliseconds(500);
  config.mdns = discovery;
  std::set<PeerId> found;
  run_swarm(
      config, run,
      [&](Swarm& swarm) {
        if (!swarm.mdns().enabled())
          say("ERROR mDNS did not start");
        auto listened =
            swarm.listen_on(Multiaddr::parse("/ip4/" + interface_address + "/tcp/4001").value());
        if (!listened)
          say("ERROR " + listened.error().message());
      },
      [&](Swarm&, const SwarmEvent& event) -> std::optional<int> {
        if (const auto* m = std::get_if<MdnsEvent>(&event)) {
          if (const auto* d = std::get_if<MdnsEvent::Discovered>(&m->kind)) {
            for (const auto& [peer, address] : d->peers) {
              if (found.insert(peer).second)
                say("FOUND " + peer.to_string() + " " + address.to_string());
            }
          }
        }
        return std::nullopt;
      });
  return found.size() >= 2 ? 0 : 1;
}

void listen_or_say(Swarm& swarm, const Multiaddr& address) {
  if (auto listened = swarm.listen_on(address); !listened)
    say("ERROR " + listened.error().message());
}

void dial_or_say(Swarm& swarm, const PeerId& peer, const Multiaddr& address) {
  if (auto dialled = swarm.dial(DialOpts::to_peer(peer, {address})); !dialled)
    say("ERROR " + dialled.error().display());
}

// Prints the direct connections and the outcome of hole punches; the first outcome ends the run.
std::optional<int> punch_result(const SwarmEvent& event) {
  if (const auto* up = std::get_if<ConnectionEstablished>(&event);
      up && !up->endpoint.address.contains(Protocol::P2pCircuit) &&
      !up->endpoint.send_back_address.contains(Protocol::P2pCircuit)) {
    const bool dialer = up->endpoint.is_dialer();
    say("DIRECT " + up->peer.to_string() + (dialer ? " dialer " : " listener ") +
        (dialer ? up->endpoint.address : up->endpoint.send_back_address).to_string());
  }
  if (const auto* relay = std::get_if<RelayClientEvent>(&event)) {
    if (std::holds_alternative<RelayClientEvent::ReservationAccepted>(relay->kind))
      say("ACCEPTED 0");
    if (const auto* a = std::get_if<RelayClientEvent::InboundCircuitEstablished>(&relay->kind))
      say("RELAYED " + a->source.to_string());
  }
  if (const auto* failed = std::get_if<OutgoingConnectionError>(&event))
    say("DIAL-ERROR " + failed->error.display());
  if (const auto* punched = std::get_if<DcutrEvent>(&event)) {
    if (const auto* error = std::get_if<Error>(&punched->result)) {
      say("PUNCH-FAILED " + punched->remote_peer.to_string() + " " + error->message());
      return 1;
    }
    say("PUNCHED " + punched->remote_peer.to_string());
    return 0;
  }
  return std::nullopt;
}

int punch(const std::string& mode, const Multiaddr& remote, const Multiaddr& listen) {
  const bool dialling = mode == "punch-dial";
  auto destination = remote.last_peer_id();
  if (dialling && !destination) {
    say("ERROR the circuit address names no peer");
    return 1;
  }
  return run_swarm(
      SwarmConfig{}, std::chrono::seconds(60),
      [&](Swarm& swarm) {
        listen_or_say(swarm, listen);
        if (dialling)
          dial_or_say(swarm, *destination, remote);
        else
          listen_or_say(swarm, remote.with(Component{Protocol::P2pCircuit, {}}));
      },
      [](Swarm&, const SwarmEvent& event) { return punch_result(event); }, std::chrono::seconds(2));
}

int autonat(const Multiaddr& server_address, const Multiaddr& listen) {
  auto server = server_address.last_peer_id();
  if (!server) {
    say("ERROR the server address names no peer");
    return 1;
  }
  return run_swarm(
      SwarmConfig{}, std::chrono::seconds(60),
      [&](Swarm& swarm) {
        listen_or_say(swarm, listen);
        dial_or_say(swarm, *server, server_address);
      },
      [&](Swarm& swarm, const SwarmEvent& event) -> std::optional<int> {
        if (const auto* failed = std::get_if<OutgoingConnectionError>(&event)) {
          say("ERROR " + failed->error.display());
          return 1;
        }
        if (const auto* id = std::get_if<IdentifyEvent>(&event);
            id && id->peer == *server && std::holds_alternative<IdentifyEvent::Received>(id->kind))
          swarm.autonat().probe_now();
        if (const auto* tested = std::get_if<AutonatEvent>(&event)) {
          say("AUTONAT " + tested->tested_address.to_string() +
              (tested->result ? std::string(" ok")
                              : " failed " + tested->result.error().message()));
          return 0;
        }
        return std::nullopt;
      });
}

}  // namespace

int main(int argc, char** argv) {
  // HALVO_LOG turns the stack's log on, on stderr: stdout carries the event lines.
  if (std::getenv("HALVO_LOG") != nullptr) {
    core::LogSettings settings = core::log_settings_from_env();
    settings.console = stderr;
    settings.file_log = nullptr;
    (void)core::install_logging(settings);
  }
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
  if ((mode == "punch-listen" || mode == "punch-dial" || mode == "autonat") && argc == 4) {
    auto remote = Multiaddr::parse(argv[2]);
    auto listen = Multiaddr::parse(argv[3]);
    if (!remote || !listen)
      return 2;
    return mode == "autonat" ? autonat(*remote, *listen) : punch(mode, *remote, *listen);
  }
  std::fprintf(stderr,
               "usage: halvo_relay_peer reserve <relay> <renew ms> | dial <circuit> | "
               "ws-dial <address> <CA file> | mdns <IPv4 address> <run ms> | "
               "punch-listen <relay> <listen> | punch-dial <circuit> <listen> | "
               "autonat <server> <listen>\n");
  return 2;
}
