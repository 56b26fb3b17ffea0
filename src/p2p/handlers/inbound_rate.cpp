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

// The window of `key` in `table`, after sweeping windows that are over when it is full.
template <class Table, class Key>
RateWindow& window_of(Table& table, const Key& key, Instant now) {
  if (table.size() >= table.capacity()) {
    table.erase_if(
        [&](const auto& entry) { return now - entry.second.started_at >= kInboundRateWindow; });
  }
  return table.get_or_insert(
      key,
      [&] {
        return RateWindow{now, 0};
      },
      [](auto&&) {});
}

}  // namespace

std::optional<std::string> inbound_source_group(const Multiaddr& remote) {
  const auto parts = remote.components();
  if (parts.empty()) {
    return std::nullopt;
  }
  const auto& first = parts.front();
  if (first.protocol == address::Protocol::Ip6 && first.value.size() == 16) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string group = "ip6/";
    for (std::size_t i = 0; i < 8; ++i) {
      group.push_back(kHex[first.value[i] >> 4]);
      group.push_back(kHex[first.value[i] & 0x0f]);
    }
    return group;
  }
  return std::string(address::protocol_name(first.protocol)) + "/" + first.value_text();
}

std::optional<InboundRateSlot> take_inbound_slot(NodeState& state, const PeerId& peer, Instant now,
                                                 const std::optional<std::string>& source) {
  // Windows that are over are swept before a full table would push a live window out.
  if (state.inbound_rate.per_peer.size() >= state.inbound_rate.per_peer.capacity()) {
    state.inbound_rate.per_peer.erase_if(
        [&](const auto& entry) { return now - entry.second.started_at >= kInboundRateWindow; });
  }
  RateWindow& own = state.inbound_rate.per_peer.get_or_insert(
      peer,
      [&] {
        return RateWindow{now, 0};
      },
      [](auto&&) {});
  if (!window_has_room(own, now, kInboundPerPeerLimit)) {
    return std::nullopt;
  }
  RateWindow* group = nullptr;
  if (source) {
    group = &window_of(state.inbound_rate.by_source, *source, now);
    if (!window_has_room(*group, now, kInboundPerSourceLimit)) {
      return std::nullopt;
    }
  }
  RateWindow& total = state.inbound_rate.total;
  if (!window_has_room(total, now, kInboundUnverifiedTotalLimit)) {
    return std::nullopt;
  }
  ++own.count;
  if (group != nullptr) {
    ++group->count;
  }
  ++total.count;
  return InboundRateSlot{peer, source, own.started_at,
                         group != nullptr ? group->started_at : Instant{}, total.started_at};
}

bool admit_inbound_from_peer(NodeState& state, const PeerId& peer, Instant now,
                             const std::optional<std::string>& source) {
  return take_inbound_slot(state, peer, now, source).has_value();
}

void return_inbound_slot(NodeState& state, const InboundRateSlot& slot) {
  // True when the window is left empty. An empty window counts as none (the next place starts
  // it afresh), so it leaves its table: requests that never reached the check (a verified
  // contact's, an unreadable one's) must not push other peers' windows out of a full table.
  auto uncount = [](RateWindow* window, Instant started_at) {
    if (window != nullptr && window->started_at == started_at && window->count > 0) {
      --window->count;
    }
    return window != nullptr && window->count == 0;
  };
  if (uncount(state.inbound_rate.per_peer.find(slot.peer), slot.peer_window)) {
    state.inbound_rate.per_peer.erase(slot.peer);
  }
  if (slot.source && uncount(state.inbound_rate.by_source.find(*slot.source), slot.source_window)) {
    state.inbound_rate.by_source.erase(*slot.source);
  }
  (void)uncount(&state.inbound_rate.total, slot.total_window);
}

}  // namespace halvo::p2p
