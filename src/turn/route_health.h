// How each TURN helper node did for WebRTC data sessions with each peer, the per-peer rotation
// cursor, and the order in which a session asks the helpers for credentials. Pure state and
// rules, without I/O or logging: the node owns one TurnRouteHealth on its strand, calls these
// when a session opens, fails or is pruned, and logs from the values they return.
//
// Order: the helpers the offer itself names come first (answers only), then healthy helpers
// (the last session through them with this peer opened, in this network epoch), then unknown
// ones (no entry, or an entry of an earlier epoch), then unhealthy ones (the last session
// failed); the unknown and unhealthy groups are rotated left by the peer's cursor, which a
// failed session moves on by the number of relays it used, so the next session starts with
// other helpers.
//
// The table is bounded: past its capacity the entry made longest ago is dropped, and that
// helper counts as unknown again.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "address/peer_id.h"

namespace halvo::turn {

using address::PeerId;

enum class WebRtcTurnOutcome { Open, Failed };
// "Open" or "Failed", the texts the node logs.
[[nodiscard]] std::string_view webrtc_turn_outcome_text(WebRtcTurnOutcome outcome);

struct TurnHealth {
  std::uint64_t network_epoch = 0;  // the epoch in which the counters were last reset
  std::uint32_t open_count = 0;     // saturating
  std::uint32_t failure_count = 0;  // saturating
  bool last_failed = false;         // the outcome of the most recent session
  friend bool operator==(const TurnHealth&, const TurnHealth&) = default;
};

enum class TurnHealthClass { Healthy, Unknown, Unhealthy };

// What advancing a cursor did, for the node's log line.
struct CursorStep {
  std::uint64_t attempted = 0;  // the step taken: the relay count, at least 1
  std::uint64_t cursor = 0;     // the peer's cursor afterwards
};

class TurnRouteHealth {
 public:
  static constexpr std::size_t kDefaultEntries = 4096;
  static constexpr std::size_t kDefaultCursors = 1024;

  explicit TurnRouteHealth(std::size_t max_entries = kDefaultEntries,
                           std::size_t max_cursors = kDefaultCursors);

  [[nodiscard]] const TurnHealth* find(const PeerId& peer, const PeerId& helper) const;
  [[nodiscard]] TurnHealthClass classify(const PeerId& peer, const PeerId& helper,
                                         std::uint64_t epoch) const;

  // One session outcome with `peer` through `helper`: the entry is created or, when it is of
  // another epoch, reset to zero counts in `epoch`; then the outcome's count grows by one
  // (saturating) and `last_failed` is set. Returns the entry as it now is.
  TurnHealth record(const PeerId& peer, const PeerId& helper, WebRtcTurnOutcome outcome,
                    std::uint64_t epoch);

  // The peer's rotation cursor (0 when it has none).
  [[nodiscard]] std::uint64_t cursor(const PeerId& peer) const;
  // Moves the peer's cursor on by `attempted`, or 1 when that is 0, saturating at the maximum.
  CursorStep advance_cursor(const PeerId& peer, std::uint64_t attempted);

  // Forgets every entry and cursor (a new network epoch, when the node empties its caches).
  void clear();
  [[nodiscard]] std::size_t entry_count() const { return entries_.size(); }

 private:
  using Key = std::pair<PeerId, PeerId>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      const std::size_t a = std::hash<PeerId>{}(key.first);
      return a ^ (std::hash<PeerId>{}(key.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
  };
  std::size_t max_entries_;
  std::size_t max_cursors_;
  std::unordered_map<Key, TurnHealth, KeyHash> entries_;
  std::deque<Key> entry_order_;  // insertion order, oldest first, for the bound
  std::unordered_map<PeerId, std::uint64_t> cursors_;
  std::deque<PeerId> cursor_order_;
};

// What a failed or pruned session leaves behind: each of its relays recorded Failed for the
// peer, then the peer's cursor moved on by their number (at least 1).
struct PrunedSessionHealth {
  std::vector<std::pair<PeerId, TurnHealth>> updated;  // per relay, in the session's order
  CursorStep step;
};
PrunedSessionHealth record_failed_session(TurnRouteHealth& health, const PeerId& peer,
                                          const std::vector<PeerId>& relay_peers,
                                          std::uint64_t epoch);

// The positions of `helpers` in ranked order (see the header comment), each group keeping the
// given order before its rotation.
[[nodiscard]] std::vector<std::size_t> rank_turn_candidates_by_health(
    const TurnRouteHealth& health, const PeerId& peer, std::span<const PeerId> helpers,
    std::uint64_t cursor, std::uint64_t epoch);

// The helpers an offer names: the peer ids of its "a=x-halvo-turn-peer:" lines (trimmed, first
// occurrence, those that parse), then the hint's TURN peer id when it parses and is not there.
[[nodiscard]] std::vector<PeerId> offer_turn_peers(std::string_view sdp,
                                                   const std::optional<std::string>& hint_peer);

// The order in which an answer asks: for each preferred peer in turn, the first helper with
// that id; then the others. The leading run of preferred helpers stays as it is; the rest is
// ranked by health for the offering peer.
[[nodiscard]] std::vector<std::size_t> order_answer_turn_candidates(
    const TurnRouteHealth& health, const PeerId& offering_peer, std::span<const PeerId> helpers,
    std::span<const PeerId> preferred, std::uint64_t cursor, std::uint64_t epoch);

// The caller's own helper records in one of the orders above, and their peer ids to compute it
// from (`peer_of(helper)` gives a helper's peer id).
template <class Helper>
[[nodiscard]] std::vector<Helper> reorder_helpers(std::vector<Helper> helpers,
                                                  const std::vector<std::size_t>& order) {
  std::vector<Helper> out;
  out.reserve(order.size());
  for (std::size_t index : order) {
    out.push_back(std::move(helpers[index]));
  }
  return out;
}

template <class Helper, class PeerOf>
[[nodiscard]] std::vector<PeerId> helper_peer_ids(const std::vector<Helper>& helpers,
                                                  PeerOf peer_of) {
  std::vector<PeerId> ids;
  ids.reserve(helpers.size());
  for (const auto& helper : helpers) {
    ids.push_back(peer_of(helper));
  }
  return ids;
}

}  // namespace halvo::turn
