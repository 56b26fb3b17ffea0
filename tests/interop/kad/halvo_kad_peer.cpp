// The native side of the Kademlia and /dnsaddr interop checks: one swarm per run, driven through
// its public interface. Prints one line per result on stdout.
//
//   halvo_kad_peer find <server multiaddr with /p2p> <target peer id>
//     puts the server in the routing table, looks up the peers nearest to the target, prints
//     "PEER <own id>", "CLOSEST <peer>" per peer that answered and "REQUESTS <n>", and exits 0
//     once the server has also been sent this node's identify record.
//   halvo_kad_peer bootstrap <server multiaddr with /p2p>
//     runs the routing-table refresh, prints "TABLE <peer>" per entry afterwards, exit 0.
//   halvo_kad_peer dnsaddr-dial <resolver ip> <resolver port> <dnsaddr multiaddr>
//     dials the address through the resolver given and prints "CONNECTED <peer> <address>",
//     or "ERROR <text>" (exit 1).
#include <cstdio>
#include <functional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../swarm_run.h"
#include "libp2p/swarm.h"

// GCC 12 reports coroutine frames started from inside std::function targets as a
// new/delete mismatch (the frame's own operator new and delete are used; a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace halvo;
using namespace halvo::libp2p;

using halvo::test::run_swarm;
using halvo::test::say;

std::optional<std::pair<PeerId, Multiaddr>> server_of(const char* text) {
  auto addr = Multiaddr::parse(text);
  if (!addr || !addr->trailing_peer_id())
    return std::nullopt;
  return std::pair{*addr->trailing_peer_id(), addr->without_trailing_peer_id()};
}

const KadEvent::QueryFinished* finished(const SwarmEvent& event) {
  const auto* kad = std::get_if<KadEvent>(&event);
  return kad ? std::get_if<KadEvent::QueryFinished>(&kad->kind) : nullptr;
}

SwarmConfig quiet() {
  SwarmConfig config;
  config.ping.enabled = false;
  config.watch_interface_addresses = false;
  return config;
}

int find(const char* server_text, const char* target_text) {
  auto server = server_of(server_text);
  auto target = PeerId::parse(target_text);
  if (!server || !target)
    return 2;
  // The run ends once the lookup is over and the first server has our identify record, so
  // that the js side can check what this node told it.
  bool looked_up = false;
  bool identified = false;
  return run_swarm(
      quiet(), std::chrono::seconds(60),
      [&](Swarm& swarm) {
        swarm.kademlia().add_address(server->first, server->second);
        swarm.kademlia().get_closest_peers(*target);
      },
      [&](Swarm&, const SwarmEvent& event) -> std::optional<int> {
        if (const auto* id = std::get_if<IdentifyEvent>(&event);
            id != nullptr && id->peer == server->first &&
            std::holds_alternative<IdentifyEvent::Sent>(id->kind))
          identified = true;
        if (const auto* done = finished(event)) {
          for (const auto& p : done->closest)
            say("CLOSEST " + p.to_string());
          say("REQUESTS " + std::to_string(done->requests));
          looked_up = true;
        }
        return looked_up && identified ? std::optional<int>(0) : std::nullopt;
      });
}

int bootstrap(const char* server_text) {
  auto server = server_of(server_text);
  if (!server)
    return 2;
  return run_swarm(
      quiet(), std::chrono::seconds(60),
      [&](Swarm& swarm) {
        swarm.kademlia().add_address(server->first, server->second);
        if (!swarm.kademlia().bootstrap())
          say("ERROR bootstrap refused");
      },
      [](Swarm& swarm, const SwarmEvent& event) -> std::optional<int> {
        if (finished(event) == nullptr)
          return std::nullopt;
        for (std::size_t b = 0; b < kad::kKeyBits; ++b) {
          for (const auto& e : swarm.kademlia().routing_table().bucket(b))
            say("TABLE " + e.peer.to_string());
        }
        return 0;
      });
}

int dnsaddr_dial(const char* ip, const char* port, const char* address_text) {
  auto address = Multiaddr::parse(address_text);
  if (!address || !address->trailing_peer_id())
    return 2;
  SwarmConfig config = quiet();
  config.dnsaddr.resolver = asio::ip::udp::endpoint(asio::ip::make_address(ip),
                                                    static_cast<unsigned short>(std::stoi(port)));
  return run_swarm(
      config, std::chrono::seconds(60),
      [&](Swarm& swarm) {
        auto dialled = swarm.dial(DialOpts::to_peer(*address->trailing_peer_id(), {*address}));
        if (!dialled)
          say("ERROR " + dialled.error().display());
      },
      [](Swarm&, const SwarmEvent& event) -> std::optional<int> {
        if (const auto* up = std::get_if<ConnectionEstablished>(&event)) {
          say("CONNECTED " + up->peer.to_string() + " " + up->endpoint.address.to_string());
          return 0;
        }
        if (const auto* failed = std::get_if<OutgoingConnectionError>(&event)) {
          say("ERROR " + failed->error.debug());
          return 1;
        }
        return std::nullopt;
      });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "find" && argc == 4)
    return find(argv[2], argv[3]);
  if (mode == "bootstrap" && argc == 3)
    return bootstrap(argv[2]);
  if (mode == "dnsaddr-dial" && argc == 5)
    return dnsaddr_dial(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: halvo_kad_peer find|bootstrap|dnsaddr-dial ...\n");
  return 2;
}
