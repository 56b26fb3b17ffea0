/*
 * Paces idle rounds, decides when the node may sleep deeply, and maintains the cached circuit
 * routes of peers. A round opens with a window in which timer work may run; after it, work is held
 * back until the round spacing plus a random jitter has passed since the round's start. Deep sleep
 * is granted at most once per round, after the window. The return to the foreground drops
 * per-network state but leaves the idle round alone, which has its own reset.
 */
#include "p2p/base/node_state.h"

#include <algorithm>
#include <limits>
#include <random>

#include "p2p/base/published_tables.h"

namespace halvo::p2p {

namespace {

// Both ends are included, so kIdleJitterMax itself can be drawn. Each thread seeds its own engine
// once, so no lock is needed.
std::chrono::seconds random_idle_jitter() {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> dist(0, static_cast<int>(kIdleJitterMax.count()));
  return std::chrono::seconds(dist(engine));
}

}  // namespace

std::vector<Multiaddr> PresenceState::fresh_circuit_routes(const PeerId& peer, WallTime now) const {
  const auto* cached = signed_cache.find(peer);
  // An entry that expires exactly at `now` already counts as expired. This const variant leaves it
  // in the cache.
  if (cached == nullptr || cached->expires_at <= now) {
    return {};
  }
  return cached->circuit_routes;
}

std::vector<Multiaddr> PresenceState::fresh_circuit_routes_or_forget(const PeerId& peer,
                                                                     WallTime now) {
  const auto* cached = signed_cache.find(peer);
  if (cached == nullptr) {
    return {};
  }
  if (cached->expires_at > now) {
    return cached->circuit_routes;
  }
  signed_cache.erase(peer);
  return {};
}

std::size_t PresenceState::drop_circuit_route(const PeerId& peer, const Multiaddr& route) {
  auto* cached = signed_cache.find(peer);
  if (cached == nullptr) {
    return 0;
  }
  // The text is taken before anything is erased, because `route` may refer to an element of the
  // vector that is about to change.
  const std::string text = route.to_string();
  const auto removed = std::erase_if(cached->circuit_routes,
                                     [&](const Multiaddr& r) { return r.to_string() == text; });
  std::erase(cached->announced_routes, text);
  // An entry without circuit routes is dropped whole, along with its announced routes. `cached`
  // must not be used after this.
  if (cached->circuit_routes.empty()) {
    signed_cache.erase(peer);
  }
  return removed;
}

// Keeps a pointer to `clock`, which must outlive this object. `published` has to be declared
// before `peer_routes`, which is built from it.
NodeState::NodeState(const core::Clock& clock, const std::vector<PeerId>& bootstrap,
                     JitterSource jitter, std::shared_ptr<NodePublishedTables> tables)
    : published(tables ? std::move(tables) : std::make_shared<NodePublishedTables>(clock)),
      peer_routes(published->peer_channels),
      clock_(&clock),
      jitter_(jitter ? std::move(jitter) : JitterSource(random_idle_jitter)) {
  for (const auto& peer : bootstrap) {
    helpers.add_bootstrap_peer(peer);
  }
}

std::optional<std::chrono::nanoseconds> NodeState::idle_elapsed() const {
  if (!idle_round_started_at) {
    return std::nullopt;
  }
  std::chrono::nanoseconds elapsed = clock_->monotonic_now() - *idle_round_started_at;
  if (idle_round_wall_set) {
    const auto wall_now = clock_->wall_now();
    if (wall_now >= idle_round_wall_at) {
      // The larger reading counts, since a monotonic clock can stand still while the system
      // sleeps: 10 s monotonic and 300 s wall give 300 s. A wall clock set back before the round's
      // start is ignored.
      elapsed = std::max<std::chrono::nanoseconds>(elapsed, wall_now - idle_round_wall_at);
    }
  }
  return elapsed;
}

// Asking can start a round, so this is not a plain query. If the window were 10 s, the spacing 100
// s and the jitter 5 s, a call at 9 s would give true within the same round, calls from 10 s until
// just before 105 s false, and one at 105 s true with a new round.
bool NodeState::idle_timer_elapsed() {
  if (const auto elapsed = idle_elapsed()) {
    if (*elapsed < kIdleWindow) {
      return true;
    }
    if (*elapsed < kIdleRoundSpacing + idle_jitter) {
      return false;
    }
  }
  idle_round_started_at = clock_->monotonic_now();
  idle_round_wall_at = clock_->wall_now();
  idle_round_wall_set = true;
  // The jitter source can be supplied by the caller, so its value is forced into range here.
  idle_jitter = std::clamp(jitter_(), std::chrono::seconds{0}, kIdleJitterMax);
  return true;
}

bool NodeState::idle_window_open() const {
  const auto elapsed = idle_elapsed();
  return elapsed && *elapsed < kIdleWindow;
}

bool NodeState::deep_sleep_allowed() {
  const auto elapsed = idle_elapsed();
  // The start instant identifies the round: once it is recorded, further calls are refused until a
  // new round has another start.
  if (!elapsed || *elapsed < kIdleWindow || deep_sleep_round == idle_round_started_at) {
    return false;
  }
  deep_sleep_round = idle_round_started_at;
  return true;
}

void NodeState::reset_idle_round() {
  idle_round_started_at.reset();
  deep_sleep_round.reset();
  idle_round_wall_set = false;
}

void NodeState::return_to_foreground() {
  backgrounded = false;
  // Stops at the maximum instead of wrapping round to 0, which would repeat old epoch numbers.
  if (network_epoch != std::numeric_limits<std::uint64_t>::max()) {
    ++network_epoch;
  }
  network_stamps.clear();
  webrtc.start_network_epoch();
  replaced_peers.clear();
  calls.signal_states.clear();
  calls.missed_notice_states.clear();
  bridge.registration_retries.clear();
  // The next bridge recovery without candidates may kick a reconnect at once.
  bridge.last_recovery_kick.reset();
  presence.published_at.reset();
  helpers.dial_lanes.clear();
}

void NodeState::forget_turn_routes() {
  webrtc.forget_turn_routes();
}

bool NodeState::idle_round_due(bool has_due_outbox_work) {
  if (has_due_outbox_work || !backgrounded) {
    return false;
  }
  // Unsent mailbox acknowledgements count as work here, though has_no_work_in_flight does not look
  // at them.
  const bool busy =
      !lanes.idle() || !file_chunks.jobs_in_flight.empty() || !mailbox.pending_acks.empty();
  if (busy) {
    return false;
  }
  return webrtc.idle();
}

bool NodeState::has_no_work_in_flight() const {
  return connect_waiters.empty() && dial_waiters.empty() && dials_in_progress.empty() &&
         lanes.idle() && bridge.pending_requests.empty() && file_chunks.jobs_in_flight.empty() &&
         helpers.catalog_request_peers.empty() && !webrtc.signals_in_flight() &&
         presence.route_queries_in_flight.empty() && presence.probes_in_flight.empty();
}

// Adds the file chunk jobs aimed at the peer to its bridge count: two jobs and a bridge count of 3
// give 5.
std::uint32_t NodeState::peer_cooldown(const PeerId& peer) const {
  std::uint32_t count = 0;
  for (const auto& [id, slot] : file_chunks.jobs_in_flight) {
    if (slot.target == peer) {
      ++count;
    }
  }
  if (const auto* bridged = file_chunks.bridge_counts.find(peer)) {
    count += *bridged;
  }
  return count;
}

}  // namespace halvo::p2p
