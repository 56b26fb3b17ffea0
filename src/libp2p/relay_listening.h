// Listening through circuit relays. listen_on(<relay>/p2p/R/p2p-circuit) connects to R,
// reserves a slot there (relay_reservation.h) and reports the circuit addresses as
// NewListenAddr; the relay connection is kept open while the slot is held, and the slot is
// renewed before it runs out. The listener closes (ListenerClosed with the reason) when R
// refuses, cannot be reached or goes away. Relayed connections (STOP streams) are accepted only
// from relays this node holds a circuit listener on.
//
// Threading: every member runs on the swarm's strand.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libp2p/circuit.h"
#include "libp2p/relay_reservation.h"
#include "libp2p/swarm_behaviour.h"

namespace halvo::libp2p {

// The relay client's events: slots granted, and circuits made through relays either way.
struct RelayClientEvent {
  // A relay granted this node a slot (renewed: a later grant on the same listener).
  struct ReservationAccepted {
    PeerId relay;
    bool renewed = false;
    std::optional<CircuitLimit> limit;
  };
  // This node reached `destination` through `relay`.
  struct OutboundCircuitEstablished {
    PeerId relay;
    PeerId destination;
  };
  // `source` reached this node through `relay`.
  struct InboundCircuitEstablished {
    PeerId relay;
    PeerId source;
  };
  std::variant<ReservationAccepted, OutboundCircuitEstablished, InboundCircuitEstablished> kind;

  // Structural text for logs ("ReservationAccepted { relay: 12D3.., renewed: true }").
  [[nodiscard]] std::string debug() const;
};

class RelayListening final : public SwarmBehaviour {
 public:
  // `config` is the swarm's (SwarmConfig::relay), with its clock set.
  RelayListening(Swarm& swarm, RelayReservationConfig config);
  ~RelayListening() override;

  // Starts a circuit listener on <relay>/p2p/R/p2p-circuit (see above). InvalidInput when the
  // address is no such address or R is this node.
  [[nodiscard]] Expected<ListenerId> listen(const Multiaddr& address);

  void add_protocols(std::vector<std::string>& out) const override;
  [[nodiscard]] bool serves(std::string_view protocol) const override;
  Task<void> serve(std::shared_ptr<SwarmConnection> connection, NegotiatedStream stream) override;
  void add_listen_addresses(std::vector<Multiaddr>& out) const override;
  bool remove_listener(ListenerId listener) override;
  void on_close() override;

 private:
  struct Listener;

  Task<void> run_listener(std::shared_ptr<Listener> listener, CircuitAddress circuit);
  void end_listener(const std::shared_ptr<Listener>& listener, std::optional<Error> reason);
  [[nodiscard]] const Listener* listener_on(const PeerId& relay) const;
  Task<void> accept_relayed(std::shared_ptr<SwarmConnection> relay,
                            std::unique_ptr<ByteStream> stop);

  RelayReservationConfig config_;
  std::map<ListenerId, std::shared_ptr<Listener>> listeners_;
};

}  // namespace halvo::libp2p
