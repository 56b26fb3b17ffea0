/*
 * Remembers session outcomes per pair of peer and helper, and turns them into an order of helper
 * positions. Outcomes enter through record, usually by way of record_failed_session, which also
 * moves the peer's cursor; the ranking functions only read the table and take cursor and epoch as
 * arguments. Each of the two maps is paired with a deque of its keys in insertion order, and both
 * must change together, since eviction trusts the front of the deque. There is no locking, so
 * calls have to be serialised by the owner.
 */
#include "turn/route_health.h"

#include <algorithm>
#include <limits>

#include "webrtc/sdp_turn_peers.h"

namespace halvo::turn {

namespace {

// Stays at the maximum instead of wrapping to 0, which would make a long history look like none.
template <class T>
void saturating_increment(T& value) {
  if (value < std::numeric_limits<T>::max()) {
    ++value;
  }
}

// With cursor 5 and a group {a, b, c} the shift is 5 % 3 = 2 and the result is {c, a, b}. The
// empty check also keeps the modulo from dividing by zero.
void rotate_left(std::vector<std::size_t>& group, std::uint64_t cursor) {
  if (group.empty()) {
    return;
  }
  const auto shift = static_cast<std::ptrdiff_t>(cursor % group.size());
  std::rotate(group.begin(), group.begin() + shift, group.end());
}

}  // namespace

std::string_view webrtc_turn_outcome_text(WebRtcTurnOutcome outcome) {
  return outcome == WebRtcTurnOutcome::Open ? "Open" : "Failed";
}

// A bound of 0 is raised to 1: otherwise the first insertion would find the table "full" and take
// the front of an empty deque.
TurnRouteHealth::TurnRouteHealth(std::size_t max_entries, std::size_t max_cursors)
    : max_entries_(std::max<std::size_t>(max_entries, 1)),
      max_cursors_(std::max<std::size_t>(max_cursors, 1)) {}

// The pointer refers into the table, so it is valid only until that entry is evicted or the table
// is cleared; null means no entry.
const TurnHealth* TurnRouteHealth::find(const PeerId& peer, const PeerId& helper) const {
  auto it = entries_.find(Key{peer, helper});
  return it == entries_.end() ? nullptr : &it->second;
}

TurnHealthClass TurnRouteHealth::classify(const PeerId& peer, const PeerId& helper,
                                          std::uint64_t epoch) const {
  const TurnHealth* entry = find(peer, helper);
  if (entry == nullptr || entry->network_epoch != epoch) {
    return TurnHealthClass::Unknown;
  }
  return entry->last_failed ? TurnHealthClass::Unhealthy : TurnHealthClass::Healthy;
}

TurnHealth TurnRouteHealth::record(const PeerId& peer, const PeerId& helper,
                                   WebRtcTurnOutcome outcome, std::uint64_t epoch) {
  Key key{peer, helper};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Eviction goes by age of insertion, not by last use: updating an existing entry does not move
    // it in the deque, so a busy pair can still be dropped.
    if (entries_.size() >= max_entries_) {
      entries_.erase(entry_order_.front());
      entry_order_.pop_front();
    }
    it = entries_.emplace(key, TurnHealth{epoch, 0, 0, false}).first;
    // The key is moved only now, because the lookup and the map insertion above still needed it.
    entry_order_.push_back(std::move(key));
  }
  TurnHealth& entry = it->second;
  if (entry.network_epoch != epoch) {
    // The carried-over last_failed does not survive this call; it is overwritten below with the
    // new outcome.
    entry = TurnHealth{epoch, 0, 0, entry.last_failed};
  }
  const bool failed = outcome == WebRtcTurnOutcome::Failed;
  saturating_increment(failed ? entry.failure_count : entry.open_count);
  entry.last_failed = failed;
  return entry;
}

std::uint64_t TurnRouteHealth::cursor(const PeerId& peer) const {
  auto it = cursors_.find(peer);
  return it == cursors_.end() ? 0 : it->second;
}

CursorStep TurnRouteHealth::advance_cursor(const PeerId& peer, std::uint64_t attempted) {
  const std::uint64_t step = std::max<std::uint64_t>(attempted, 1);
  auto it = cursors_.find(peer);
  if (it == cursors_.end()) {
    if (cursors_.size() >= max_cursors_) {
      cursors_.erase(cursor_order_.front());
      cursor_order_.pop_front();
    }
    it = cursors_.emplace(peer, 0).first;
    cursor_order_.push_back(peer);
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The comparison is made by subtraction so that it cannot overflow itself: with the cursor at
  // kMax - 1 and a step of 3, the result is kMax.
  it->second = it->second > kMax - step ? kMax : it->second + step;
  return CursorStep{step, it->second};
}

// Maps and deques are emptied together; a key left behind in a deque would later be evicted in
// place of a real entry, letting the map outgrow its bound.
void TurnRouteHealth::clear() {
  entries_.clear();
  entry_order_.clear();
  cursors_.clear();
  cursor_order_.clear();
}

// With no relays nothing is recorded, but the cursor still moves by 1. A relay listed twice is
// counted twice, and both snapshots are returned.
PrunedSessionHealth record_failed_session(TurnRouteHealth& health, const PeerId& peer,
                                          const std::vector<PeerId>& relay_peers,
                                          std::uint64_t epoch) {
  PrunedSessionHealth out;
  for (const auto& relay : relay_peers) {
    out.updated.emplace_back(relay, health.record(peer, relay, WebRtcTurnOutcome::Failed, epoch));
  }
  out.step = health.advance_cursor(peer, relay_peers.size());
  return out;
}

// Every position appears exactly once in the result, which lets a caller move its records into the
// new order. With 3 healthy, 0, 1 and 2 unknown, 4 unhealthy and cursor 1, the order is 3, 1, 2,
// 0, 4: healthy helpers are not rotated, so proven routes keep their given order.
std::vector<std::size_t> rank_turn_candidates_by_health(const TurnRouteHealth& health,
                                                        const PeerId& peer,
                                                        std::span<const PeerId> helpers,
                                                        std::uint64_t cursor, std::uint64_t epoch) {
  std::vector<std::size_t> healthy;
  std::vector<std::size_t> unknown;
  std::vector<std::size_t> unhealthy;
  for (std::size_t i = 0; i < helpers.size(); ++i) {
    switch (health.classify(peer, helpers[i], epoch)) {
      case TurnHealthClass::Healthy:
        healthy.push_back(i);
        break;
      case TurnHealthClass::Unknown:
        unknown.push_back(i);
        break;
      case TurnHealthClass::Unhealthy:
        unhealthy.push_back(i);
        break;
    }
  }
  rotate_left(unknown, cursor);
  rotate_left(unhealthy, cursor);
  healthy.insert(healthy.end(), unknown.begin(), unknown.end());
  healthy.insert(healthy.end(), unhealthy.begin(), unhealthy.end());
  return healthy;
}

std::vector<PeerId> offer_turn_peers(std::string_view sdp,
                                     const std::optional<std::string>& hint_peer) {
  std::vector<PeerId> peers;
  for (const auto& text : webrtc::parse_sdp_turn_peers(sdp)) {
    auto peer = PeerId::parse(text);
    if (peer && std::find(peers.begin(), peers.end(), *peer) == peers.end()) {
      peers.push_back(std::move(*peer));
    }
  }
  // The hint goes last, so peers named in the SDP keep precedence over it.
  if (hint_peer) {
    auto peer = PeerId::parse(*hint_peer);
    if (peer && std::find(peers.begin(), peers.end(), *peer) == peers.end()) {
      peers.push_back(std::move(*peer));
    }
  }
  return peers;
}

std::vector<std::size_t> order_answer_turn_candidates(const TurnRouteHealth& health,
                                                      const PeerId& offering_peer,
                                                      std::span<const PeerId> helpers,
                                                      std::span<const PeerId> preferred,
                                                      std::uint64_t cursor, std::uint64_t epoch) {
  std::vector<std::size_t> order;
  // Marks positions, not ids, so that two helpers with the same id each end up in the order once.
  std::vector<bool> taken(helpers.size(), false);
  for (const auto& wanted : preferred) {
    for (std::size_t i = 0; i < helpers.size(); ++i) {
      if (!taken[i] && helpers[i] == wanted) {
        taken[i] = true;
        order.push_back(i);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < helpers.size(); ++i) {
    if (!taken[i]) {
      order.push_back(i);
    }
  }
  auto is_preferred = [&](std::size_t index) {
    return std::find(preferred.begin(), preferred.end(), helpers[index]) != preferred.end();
  };
  // The lead is measured by id, so a second helper with a preferred id belongs to it when it
  // directly follows the run; otherwise it is ranked with the rest.
  const auto lead = static_cast<std::size_t>(
      std::find_if_not(order.begin(), order.end(), is_preferred) - order.begin());
  std::vector<PeerId> rest_ids;
  for (std::size_t k = lead; k < order.size(); ++k) {
    rest_ids.push_back(helpers[order[k]]);
  }
  const auto ranked =
      rank_turn_candidates_by_health(health, offering_peer, rest_ids, cursor, epoch);
  std::vector<std::size_t> out(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(lead));
  for (std::size_t r : ranked) {
    // Ranked positions count within rest_ids and must be mapped back. For helpers A, B, C, D with
    // C preferred, order is 2, 0, 1, 3 and lead is 1; a ranking of 1, 2, 0 then gives 2, 1, 3, 0.
    out.push_back(order[lead + r]);
  }
  return out;
}

}  // namespace halvo::turn
