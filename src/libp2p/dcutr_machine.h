// The two roles of a hole punch over a relayed connection, as state machines without I/O, so
// that the exchange and its timing are checked on virtual time.
//
// The initiator (the peer that was reached through the relay) sends CONNECT with its observed
// addresses and times the answer; on the peer's CONNECT it sends SYNC and dials the peer's
// addresses half a round trip later, when the SYNC has just reached the peer, which dials at
// once on receiving it: the two dials cross in the network and open each other's NAT mapping.
// A failed attempt starts again with a fresh CONNECT on the same stream, so a skewed first
// round trip does not spoil the next; both roles stop after kMaxHolePunchAttempts.
//
// Addresses: only direct ones are offered and dialled (relayed addresses are left out), at
// most kMaxHolePunchAddresses of each side, in the order given.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "libp2p/dcutr_message.h"

namespace halvo::libp2p {

inline constexpr std::size_t kMaxHolePunchAttempts = 3;
inline constexpr std::size_t kMaxHolePunchAddresses = 8;

// The direct addresses of `addresses` (no /p2p-circuit), at most kMaxHolePunchAddresses,
// duplicates left out, order kept.
[[nodiscard]] std::vector<Multiaddr> hole_punch_addresses(const std::vector<Multiaddr>& addresses);

struct HolePunchPlan {
  HolePunchMessage sync;
  std::vector<Multiaddr> addresses;  // the peer's, to dial
  std::chrono::steady_clock::time_point dial_at;
  std::chrono::steady_clock::duration rtt;
};

class HolePunchInitiator {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // True while another attempt may start.
  [[nodiscard]] bool can_attempt() const noexcept { return attempts_ < kMaxHolePunchAttempts; }
  [[nodiscard]] std::size_t attempts() const noexcept { return attempts_; }

  // Starts an attempt at `now` (precondition: can_attempt()): the CONNECT to send.
  [[nodiscard]] HolePunchMessage begin_attempt(time_point now, const std::vector<Multiaddr>& own);
  // The peer's answer, read at `now`: the SYNC to send and when to dial what. Protocol when
  // the answer is not a CONNECT or no attempt is open; NotAvailable when it offers no direct
  // address (no later attempt can do better, so the caller gives up).
  [[nodiscard]] Expected<HolePunchPlan> on_answer(time_point now, const HolePunchMessage& answer);

 private:
  std::size_t attempts_ = 0;
  bool awaiting_answer_ = false;
  time_point sent_at_{};
};

class HolePunchResponder {
 public:
  [[nodiscard]] std::size_t attempts() const noexcept { return attempts_; }

  // The peer's CONNECT: this node's CONNECT answer. Protocol for another message;
  // LimitExceeded past kMaxHolePunchAttempts attempts.
  [[nodiscard]] Expected<HolePunchMessage> on_connect(const HolePunchMessage& connect,
                                                      const std::vector<Multiaddr>& own);
  // The peer's SYNC: the peer's addresses to dial now. Protocol when no CONNECT came first or
  // the message is not a SYNC; NotAvailable when the peer offered no direct address.
  [[nodiscard]] Expected<std::vector<Multiaddr>> on_sync(const HolePunchMessage& sync);

 private:
  std::size_t attempts_ = 0;
  bool awaiting_sync_ = false;
  std::vector<Multiaddr> peer_addresses_;
};

}  // namespace halvo::libp2p
