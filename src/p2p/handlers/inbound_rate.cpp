#include "p2p/handlers/inbound_rate.h"

namespace halvo::p2p {

namespace {

// Restarts a window that is over; true while it still has room.
bool window_has_room(RateWindow& window, Instant now, std::uint32_t limit) {
  if (window.count == 0 || now - window.started_at >= kInboundRateWindow) {
    window.started_at = now;
    window.count = 0;
  }
  return window.count < limit;
}

}  // namespace

bool admit_inbound_from_peer(NodeState& state, const PeerId& peer, Instant now) {
  // Windows that are over are swept before a full table would push a live window out.
  if (state.inbound_rate_limits.size() >= state.inbound_rate_limits.capacity()) {
    state.inbound_rate_limits.erase_if(
        [&](const auto& entry) { return now - entry.second.started_at >= kInboundRateWindow; });
  }
  RateWindow& own = state.inbound_rate_limits.get_or_insert(
      peer,
      [&] {
        return RateWindow{now, 0};
      },
      [](auto&&) {});
  if (!window_has_room(own, now, kInboundPerPeerLimit) ||
      !window_has_room(state.inbound_rate_total, now, kInboundUnverifiedTotalLimit)) {
    return false;
  }
  ++own.count;
  ++state.inbound_rate_total.count;
  return true;
}

}  // namespace halvo::p2p
