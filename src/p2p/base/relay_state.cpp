#include "p2p/base/relay_state.h"

#include <algorithm>
#include <limits>

namespace halvo::p2p {

namespace {

std::optional<std::chrono::nanoseconds> remaining(const Instant* until, Instant now) {
  if (until == nullptr || *until <= now) {
    return std::nullopt;
  }
  return *until - now;
}

}  // namespace

std::string_view reservation_status_text(ReservationStatus status) noexcept {
  switch (status) {
    case ReservationStatus::Pending:
      return "pending";
    case ReservationStatus::Active:
      return "active";
    case ReservationStatus::Failed:
      return "failed";
    case ReservationStatus::Expired:
      return "expired";
  }
  return "pending";
}

void RelayState::note_relay(const PeerId& peer, std::vector<Multiaddr> bases) {
  handles.insert(peer);
  (void)base_addrs.insert_or_assign(peer, std::move(bases));
}

void RelayState::note_connected(ConnectionId id, const PeerId& peer, const Multiaddr& remote,
                                Instant now) {
  (void)connections.insert_or_assign(id, RelayConnection{peer, remote, now});
}

std::optional<RelayConnection> RelayState::note_closed(ConnectionId id) {
  return connections.take(id);
}

std::vector<ConnectionId> RelayState::connections_on_base(const PeerId& relay,
                                                          const Multiaddr& base) const {
  std::vector<ConnectionId> out;
  for (const auto& [id, conn] : connections) {
    const auto conn_base = addr_without_peer_suffix(conn.remote);
    if (conn.peer == relay && conn_base && *conn_base == base) {
      out.push_back(id);
    }
  }
  return out;
}

std::optional<Multiaddr> RelayState::re_reservation_base(const PeerId& relay, Instant now) const {
  std::optional<Multiaddr> best;
  std::uint8_t best_tier = 0;
  Instant best_at{};
  for (const auto& [id, conn] : connections) {
    if (conn.peer != relay) {
      continue;
    }
    const auto base = addr_without_peer_suffix(conn.remote);
    if (!base || base_backoff_remaining(relay, *base, now)) {
      continue;
    }
    const auto tier = classify_dial_addr(*base).tier;
    if (!best || tier < best_tier || (tier == best_tier && conn.established_at >= best_at)) {
      best = *base;
      best_tier = tier;
      best_at = conn.established_at;
    }
  }
  return best;
}

bool RelayState::note_base_reached(const PeerId& relay, const Multiaddr& base) {
  const auto key = addr_transport_and_port(relay, base);
  dial_leases_.erase(key);
  base_failure_streaks_.erase(key);
  return addr_backoffs_.erase(key);
}

BaseBackOff RelayState::back_off_base(const PeerId& relay, const Multiaddr& base, Instant now) {
  const auto key = addr_transport_and_port(relay, base);
  std::uint32_t streak = 1;
  if (const auto* known = base_failure_streaks_.find(key)) {
    streak = *known == std::numeric_limits<std::uint32_t>::max() ? *known : *known + 1;
  }
  (void)base_failure_streaks_.insert_or_assign(key, streak);
  const auto shift = std::min<std::uint32_t>(streak - 1, 8);
  const auto cooldown =
      std::min<std::chrono::seconds>(kRelayPeerCooldown * (1LL << shift), kRelayBaseCooldownMax);
  (void)addr_backoffs_.insert_or_assign(key, now + cooldown);
  return {streak, cooldown};
}

void RelayState::back_off_base_until(const PeerId& relay, const Multiaddr& base, Instant until) {
  (void)addr_backoffs_.insert_or_assign(addr_transport_and_port(relay, base), until);
}

void RelayState::cool_down_peer(const PeerId& relay, Instant until) {
  (void)unhealthy_.insert_or_assign(relay, until);
}

std::optional<std::chrono::nanoseconds> RelayState::base_backoff_remaining(const PeerId& relay,
                                                                           const Multiaddr& base,
                                                                           Instant now) const {
  return remaining(addr_backoffs_.find(addr_transport_and_port(relay, base)), now);
}

std::optional<std::chrono::nanoseconds> RelayState::peer_cooldown_remaining(const PeerId& relay,
                                                                            Instant now) const {
  return remaining(unhealthy_.find(relay), now);
}

std::uint32_t RelayState::base_failure_streak(const PeerId& relay, const Multiaddr& base) const {
  const auto* streak = base_failure_streaks_.find(addr_transport_and_port(relay, base));
  return streak == nullptr ? 0 : *streak;
}

std::optional<std::chrono::nanoseconds> RelayState::claim_dial_lease(const PeerId& relay,
                                                                     const Multiaddr& base,
                                                                     Instant now, Instant until) {
  const auto key = addr_transport_and_port(relay, base);
  if (const auto* lease = dial_leases_.find(key)) {
    if (*lease > now) {
      return *lease - now;
    }
    dial_leases_.erase(key);
  }
  (void)dial_leases_.insert_or_assign(key, until);
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, RelayListener>> RelayState::first_listener_through(
    const PeerId& relay) const {
  for (const auto& [id, listener] : listeners) {
    if (listener.relay == relay) {
      return std::pair{id, listener};
    }
  }
  return std::nullopt;
}

bool RelayState::has_listener_within_tier(const PeerId& relay, std::uint8_t tier) const {
  for (const auto& [id, listener] : listeners) {
    if (listener.relay == relay && classify_dial_addr(listener.base).tier <= tier) {
      return true;
    }
  }
  return false;
}

bool RelayState::note_listen_addr_active(const PeerId& relay, WallTime now) {
  auto* record = reservations.find(relay);
  if (record == nullptr) {
    return false;
  }
  record->status = ReservationStatus::Active;
  record->reserved_at = now;
  return true;
}

ClosedListenerReservation RelayState::settle_closed_listener(const PeerId& relay, WallTime now,
                                                             const std::string& reason,
                                                             std::chrono::seconds failed_retry) {
  ClosedListenerReservation out;
  out.renew_at = now;
  auto* record = reservations.find(relay);
  if (record == nullptr) {
    return out;
  }
  bool other_listener = false;
  for (const auto& [id, other] : listeners) {
    if (other.relay == relay) {
      other_listener = true;
    }
  }
  out.previous = record->status;
  if (now > record->reserved_at) {
    out.reserved_for_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - record->reserved_at).count();
  }
  if (record->status == ReservationStatus::Pending) {
    if (other_listener) {
      out.status = ReservationStatus::Pending;
      out.renew_at = record->renew_at;
    } else {
      out.status = ReservationStatus::Failed;
      out.renew_at = now + failed_retry;
    }
  }
  record->status = out.status;
  record->renew_at = out.renew_at;
  record->last_error = reason;
  return out;
}

}  // namespace halvo::p2p
