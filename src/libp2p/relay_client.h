// Circuit relay v2 client connections: dialling a peer through a relay (HOP CONNECT) and
// accepting a peer the relay brings in (STOP CONNECT), each secured with Noise and multiplexed
// with Yamux over the relayed stream, and held to the relay's limits.
//
// Threading: every call runs on the relay connection's strand (relay->executor()); the
// relayed Connection shares that strand because its transport is a stream of the relay
// connection. The relayed connection ends when the relay connection ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "libp2p/address.h"
#include "libp2p/circuit.h"
#include "libp2p/connection.h"
#include "libp2p/identity.h"

namespace halvo::libp2p {

// The parts of a circuit address <relay transport>/p2p/R/p2p-circuit/p2p/D.
struct CircuitAddress {
  Multiaddr relay_address;  // <relay transport>/p2p/R
  PeerId relay;
  std::optional<PeerId> destination;  // absent for a listen address (ends in /p2p-circuit)
};

// Splits a circuit address at its last /p2p-circuit. InvalidInput when there is none, when the
// component before it is not /p2p/R, or when anything but one /p2p/D follows it.
[[nodiscard]] Expected<CircuitAddress> parse_circuit_address(const Multiaddr& address);

// The same, for an address to dial (it must name D) or to listen on (it must not). Either way
// the relay must be reached directly: circuits through circuits are refused (InvalidInput).
[[nodiscard]] Expected<CircuitAddress> parse_circuit_dial_address(const Multiaddr& address);
[[nodiscard]] Expected<CircuitAddress> parse_circuit_listen_address(const Multiaddr& address);

// Holds a relayed stream to the relay's limits: writes past the data limit fail with
// LimitExceeded (and reset the stream, as the relay would), and the stream is reset when the
// duration runs out. Reads are counted against the same limit.
class LimitedCircuitStream final : public ByteStream {
 public:
  LimitedCircuitStream(std::unique_ptr<ByteStream> inner, CircuitLimit limit);
  ~LimitedCircuitStream() override;

  [[nodiscard]] asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Expected<void>> write(core::ByteView data) override;
  Task<Expected<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  CircuitLimit limit_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  struct Deadline;
  std::unique_ptr<Deadline> deadline_;
};

// Dials `circuit_address` (which must end in /p2p/D) through `relay`, whose remote peer must
// be the address's relay. The relayed connection's remote address is `circuit_address` with
// the relay's transport components kept. Refusals carry their names (see circuit.h).
Task<Expected<std::shared_ptr<Connection>>> dial_through_relay(std::shared_ptr<Connection> relay,
                                                               const Multiaddr& circuit_address,
                                                               const Keypair& identity,
                                                               UpgradeConfig config = {});

// Accepts the relay's STOP CONNECT on `stop_stream` (an inbound stream of `relay` negotiated
// for kCircuitStopProtocol) and upgrades it as the listening side. The connection's remote
// address is the relay's remote address followed by /p2p-circuit/p2p/<source>.
Task<Expected<std::shared_ptr<Connection>>> accept_relayed_connection(
    std::shared_ptr<Connection> relay, std::unique_ptr<ByteStream> stop_stream,
    const Keypair& identity, UpgradeConfig config = {});

}  // namespace halvo::libp2p
