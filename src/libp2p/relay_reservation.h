// A circuit relay v2 reservation held on one relay connection: the circuit listener behind a
// listen address <relay>/p2p/R/p2p-circuit. It reserves a slot, reports the circuit addresses
// it makes reachable, renews the slot before it runs out and ends when the relay connection
// ends, the relay refuses a renewal or close() is called.
//
// Threading: created, used and reporting on the relay connection's strand. Events are plain
// callbacks that must not destroy the reservation from inside themselves; each fires on the
// strand, on_closed exactly once and last.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "libp2p/address.h"
#include "libp2p/circuit.h"
#include "libp2p/clock_timer.h"
#include "libp2p/connection.h"

namespace halvo::libp2p {

struct RelayReservationConfig {
  // A held reservation is renewed this long after it was granted...
  std::chrono::milliseconds renew_after{std::chrono::seconds(1800)};
  // ...or this long before the relay's expiry, when that comes first.
  std::chrono::milliseconds expiry_margin{std::chrono::seconds(60)};
  // The shortest wait between two reservations, so that a relay granting slots that are
  // already about to expire cannot make the client spin.
  std::chrono::milliseconds min_renew_delay{std::chrono::seconds(1)};
  // One reservation exchange (stream negotiation, request and answer).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // Wall time for the relay's expiry, monotonic time for the renewal wait and the exchange
  // time-out; the system clock when absent. Must outlive the reservation.
  const core::Clock* clock = nullptr;
};

struct ReservationAccepted {
  PeerId relay;
  bool renewed = false;  // false for the first grant on this listener
  ReservationGrant grant;
};

struct RelayReservationEvents {
  std::function<void(const ReservationAccepted&)> on_accepted;
  std::function<void(const Multiaddr&)> on_new_listen_address;
  std::function<void(const Multiaddr&)> on_expired_listen_address;
  // The listener is gone: nothing for a close() by the owner, else the reason (the relay
  // connection ended, the relay refused the reservation or its renewal, a protocol error).
  std::function<void(const std::optional<Error>&)> on_closed;
};

class RelayReservation : public std::enable_shared_from_this<RelayReservation> {
 public:
  // `listen_address` is <relay transport>/p2p/R/p2p-circuit with R the relay's peer id.
  // InvalidInput when it is no such address or R is not `relay`'s remote peer.
  [[nodiscard]] static Expected<std::shared_ptr<RelayReservation>> start(
      std::shared_ptr<Connection> relay, const Multiaddr& listen_address,
      RelayReservationConfig config, RelayReservationEvents events);

  // Ends the listener: expired addresses are reported, then on_closed with nothing.
  void close();

  // True while a slot is held; the relay connection must then be kept open.
  [[nodiscard]] bool holds_reservation() const noexcept { return grant_.has_value(); }
  [[nodiscard]] const Multiaddr& listen_address() const noexcept { return listen_address_; }
  [[nodiscard]] const PeerId& relay_peer() const noexcept { return relay_->remote_peer(); }
  // The circuit addresses currently reported as listen addresses.
  [[nodiscard]] const std::vector<Multiaddr>& listen_addresses() const noexcept {
    return reported_;
  }

 private:
  RelayReservation(std::shared_ptr<Connection> relay, Multiaddr listen_address,
                   RelayReservationConfig config, RelayReservationEvents events);
  Task<void> run();
  Task<Expected<ReservationGrant>> reserve_once();
  void report_addresses(const ReservationGrant& grant);
  void finish(std::optional<Error> reason);
  [[nodiscard]] std::chrono::steady_clock::duration renewal_delay(
      const ReservationGrant& grant) const;
  [[nodiscard]] const core::Clock& clock() const noexcept;

  std::shared_ptr<Connection> relay_;
  Multiaddr listen_address_;
  RelayReservationConfig config_;
  RelayReservationEvents events_;
  std::optional<ReservationGrant> grant_;
  std::vector<Multiaddr> reported_;
  std::unique_ptr<ClockTimer> wait_timer_;
  bool closing_ = false;
  bool finished_ = false;
};

}  // namespace halvo::libp2p
