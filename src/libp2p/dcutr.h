// Hole punching over relayed connections ("/libp2p/dcutr"): when a peer reaches this node
// through a relay, this node opens a hole-punch stream on that relayed connection and runs the
// initiator's side (dcutr_machine.h); a peer that does the same finds this node answering. Both
// sides then dial each other's offered addresses at the agreed moment, the initiating side (the
// one reached through the relay) upgrading its dial as the listening end and the answering side
// as the dialling end, as other libp2p implementations do, so that a TCP simultaneous open has
// one end of each role whichever implementation is on the other side. The answering side's dial
// reaching the initiator's listener has the same roles; the initiator's dial reaching the
// answerer's listener does not, and fails its upgrade.
// Each side reports one DcutrEvent per upgrade: the new direct connection, or why none came.
// An upgrade also counts as done when a direct connection to the peer appears by any route while
// it runs (the peer's dial reaching this node's listener), and is reported then, without waiting
// for this node's own dial: that dial may hang until its time-out (its SYN dropped by the far
// NAT). Such a dial is left to end on its own, and a connection it still makes is closed.
//
// QUIC has no simultaneous open, so its roles differ: the answering side dials the peer's
// /quic-v1 addresses as the QUIC client from its own QUIC listener's socket (the port the peer
// was told), and the initiating side sends datagrams of random bytes to the answering side's
// QUIC addresses from its listener's socket at 10 to 200 ms gaps, which opens its NAT to the
// client's packets; the connection then arrives on its listener as an inbound one.
//
// Each punch dials (or sends to) all the peer's addresses at once, as the peer does to ours.
// The offered addresses are the addresses peers saw this node at (identify) on a transport it
// listens on, each also with its IP and the port of every TCP and QUIC listener of its family,
// then the direct listen addresses. Dials go through DcutrConfig::dialer when it is set; by default
// TCP dials leave from the TCP listen port and QUIC ones from the QUIC listener's socket.
//
// Threading: every member runs on the swarm's strand.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "libp2p/dcutr_machine.h"
#include "libp2p/detail/signal.h"
#include "libp2p/swarm_behaviour.h"

namespace halvo::libp2p {

struct DcutrEvent {
  PeerId remote_peer;
  // The new direct connection, or why the upgrade failed.
  std::variant<ConnectionId, Error> result;
};

// Dials one hole-punch address of `peer`; `as_listener`: upgrade as the answering end.
using HolePunchDialer = std::function<Task<Expected<std::shared_ptr<Connection>>>(
    const Multiaddr& address, const PeerId& peer, bool as_listener)>;

struct DcutrConfig {
  bool enabled = true;
  // Empty: IP TCP addresses are dialled from the swarm's TCP listen port
  // (dial_tcp_from_listen_port) and /quic-v1 ones as above, other addresses are Unsupported.
  // Set, every address goes through it.
  HolePunchDialer dialer;
};

class Dcutr final : public SwarmBehaviour {
 public:
  Dcutr(Swarm& swarm, DcutrConfig config);

  void add_protocols(std::vector<std::string>& out) const override;
  [[nodiscard]] bool serves(std::string_view protocol) const override;
  Task<void> serve(std::shared_ptr<SwarmConnection> connection, NegotiatedStream stream) override;
  void on_connection_established(const std::shared_ptr<SwarmConnection>& connection) override;
  void on_close() override;

 private:
  struct PunchDial;
  Task<void> initiate(std::shared_ptr<SwarmConnection> relayed);
  Task<std::variant<ConnectionId, Error>> run_initiator(std::shared_ptr<SwarmConnection> relayed);
  // One CONNECT, answer, SYNC and timed dial: an error of the exchange, or the dial's outcome.
  Task<Expected<Expected<ConnectionId>>> initiator_attempt(ByteStream& stream,
                                                           HolePunchInitiator& machine,
                                                           const PeerId& peer);
  // Dials all the addresses at once until one connects (or a direct connection to the peer
  // appears meanwhile): the direct connection's id, or the last error.
  Task<Expected<ConnectionId>> punch(PeerId peer, std::vector<Multiaddr> addresses,
                                     bool as_listener);
  Task<Expected<std::shared_ptr<Connection>>> dial_one(const Multiaddr& address, const PeerId& peer,
                                                       bool as_listener);
  // The listening end's part of a QUIC punch: random datagrams to `address` until `dial` is
  // abandoned (a direct connection appeared) or the QUIC handshake time-out has passed; it
  // never makes a connection itself, so it ends in an error.
  Task<Expected<std::shared_ptr<Connection>>> send_punch_packets(const PunchDial& dial,
                                                                 Multiaddr address);
  // Runs one punch dial for `dial`, which punch() may stop waiting for.
  Task<void> run_punch_dial(std::shared_ptr<PunchDial> dial, Multiaddr address, PeerId peer,
                            bool as_listener);
  // Closes a connection a punch dial made that the upgrade does not use.
  Task<void> close_unused(std::shared_ptr<Connection> connection);
  [[nodiscard]] std::vector<Multiaddr> own_addresses() const;
  [[nodiscard]] std::optional<ConnectionId> direct_connection(const PeerId& peer) const;
  void report(const PeerId& peer, std::variant<ConnectionId, Error> result);

  DcutrConfig config_;
  std::unordered_set<PeerId> upgrading_;  // peers with an upgrade this node initiated, running
  // Wakes punches waiting on a dial: a dial ended, a direct connection appeared, or the swarm
  // is closing.
  detail::Signal changed_;
};

// True for a connection through a relay.
[[nodiscard]] bool is_relayed(const ConnectedPoint& endpoint);

}  // namespace halvo::libp2p
