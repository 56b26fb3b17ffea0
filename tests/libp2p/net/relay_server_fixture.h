// A small circuit relay v2 server on a swarm over loopback TCP, for the relay client tests: it
// grants reservations, answers CONNECT for reserved peers by asking them with STOP CONNECT and
// then copies bytes both ways, and refuses unreserved peers with NO_RESERVATION, as a relay
// node does. A switch makes it misbehave by bringing circuits to peers without a reservation.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "libp2p/circuit.h"
#include "libp2p/net/swarm_fixture.h"

namespace halvo::libp2p::test {

struct RelayServerOptions {
  std::chrono::seconds reservation_ttl{3600};
  std::optional<CircuitLimit> limit;
  // Asks any connected peer with STOP CONNECT, reserved or not.
  bool connect_unreserved = false;
};

class RelayServer {
 public:
  RelayServer(SwarmHarness& harness, RelayServerOptions options = {});

  [[nodiscard]] SwarmNode& node() { return node_; }
  [[nodiscard]] const PeerId& id() const { return node_.id(); }
  // <relay>/p2p/R and <relay>/p2p/R/p2p-circuit.
  [[nodiscard]] Multiaddr address() const { return *node_.listen_addr; }
  [[nodiscard]] Multiaddr circuit_listen_address() const;
  // The circuit address of `peer` through this relay.
  [[nodiscard]] Multiaddr circuit_to(const PeerId& peer) const;
  [[nodiscard]] std::size_t reservations_granted() const { return granted_; }
  [[nodiscard]] std::size_t circuits_opened() const { return circuits_; }

 private:
  Task<void> serve_hop(NegotiatedStream stream, PeerId peer);
  Task<void> connect(std::unique_ptr<ByteStream> hop, PeerId source, PeerId destination);

  SwarmNode& node_;
  RelayServerOptions options_;
  std::map<PeerId, std::chrono::system_clock::time_point> reserved_;
  std::size_t granted_ = 0;
  std::size_t circuits_ = 0;
};

}  // namespace halvo::libp2p::test
