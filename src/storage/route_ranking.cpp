/*
 * Turns a peer's rows in contact_peer_routes into a dial order and writes each dial's outcome back
 * to them. A read goes from a row to its score inputs and through route_score, where a lower
 * number dials earlier; rows that are cooling down, hold expired signed presence or lack a
 * canonical address drop out on the way. Outcomes feed the next ranking: a failure raises
 * failure_count and sets blocked_until, a success raises success_count and clears it. The
 * functions share state only through the database and find a single route by its canonical text,
 * so they normalise an address before looking for its row.
 */
#include "storage/route_ranking.h"

#include <algorithm>

#include "address/multiaddr.h"
#include "core/time.h"
#include "storage/contact_routes.h"
#include "storage/contact_routes_internal.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

using Clock = std::chrono::system_clock;

std::optional<Clock::time_point> parse_time(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  return core::parse_rfc3339(*text);
}

// Seconds from `then` to `now`, truncated toward zero.
std::int64_t age_seconds(Clock::time_point now, Clock::time_point then) {
  // A `then` ahead of `now`, as after the wall clock was set back, gives a negative age.
  // route_score raises the minutes to 0, so such a success counts as fresh.
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// An absent time is never later: a NULL blocked_until means no cool-down, while a NULL expires_at
// makes a signed-presence route count as expired.
bool later_than(const std::optional<std::string>& text, Clock::time_point now) {
  const auto at = parse_time(text);
  return at && *at > now;
}

std::optional<Clock::time_point> parse_time(std::optional<std::string_view> text) {
  if (!text) {
    return std::nullopt;
  }
  return core::parse_rfc3339(*text);
}

bool later_than(std::optional<std::string_view> text, Clock::time_point now) {
  const auto at = parse_time(text);
  return at && *at > now;
}

// What the score reads of a route.
struct ScoreInputs {
  // A view, so the route or the statement row it points into must stay alive until the score is
  // computed.
  std::string_view source;
  std::int64_t success_count = 0;
  std::int64_t failure_count = 0;
  std::optional<Clock::time_point> last_success;
  std::optional<Clock::time_point> last_failure;
};

// decode_route and rank_routes_of both read these columns by position, so a change of order must
// be made in all three places.
constexpr std::string_view kRoutesOf =
    "SELECT multiaddr, source, success_count, failure_count, last_success_at, last_failure_at, "
    "blocked_until, expires_at FROM contact_peer_routes WHERE peer_id = ?1";

core::Result<ContactRoute> decode_route(const Statement& s) {
  ContactRoute route;
  HALVO_TRY_ASSIGN(auto addr, s.column_text(0));
  HALVO_TRY_ASSIGN(auto source, s.column_text(1));
  HALVO_TRY_ASSIGN(auto successes, s.column_int(2));
  HALVO_TRY_ASSIGN(auto failures, s.column_int(3));
  HALVO_TRY_ASSIGN(auto last_success, s.column_optional_text(4));
  HALVO_TRY_ASSIGN(auto last_failure, s.column_optional_text(5));
  HALVO_TRY_ASSIGN(auto blocked, s.column_optional_text(6));
  HALVO_TRY_ASSIGN(auto expires, s.column_optional_text(7));
  route.multiaddr = std::move(addr);
  route.source = std::move(source);
  route.success_count = successes;
  route.failure_count = failures;
  route.last_success_at = std::move(last_success);
  route.last_failure_at = std::move(last_failure);
  route.blocked_until = std::move(blocked);
  route.expires_at = std::move(expires);
  return route;
}

core::Result<std::vector<ContactRoute>> routes_of(Storage& storage, std::string_view peer_id) {
  return detail::query_rows(storage, kRoutesOf, {peer_id}, decode_route);
}

// Only signed presence expires; expires_at is ignored for a route of another source.
bool signed_presence_live(const ContactRoute& route, Clock::time_point now) {
  return route.source != kRouteSourceSignedPresence || later_than(route.expires_at, now);
}

// The relay test comes first, so an address that is both relayed and private LAN is class 1, not
// 0.
std::int64_t address_class(const detail::RouteFacts& facts) {
  if (facts.relayed) {
    return 1;
  }
  if (facts.private_lan) {
    return 0;
  }
  return facts.quic_v1 ? 2 : 3;
}

std::int64_t route_score(const ScoreInputs& route, const detail::RouteFacts& facts,
                         Clock::time_point now);

ScoreInputs score_inputs(const ContactRoute& route) {
  return ScoreInputs{route.source, route.success_count, route.failure_count,
                     parse_time(route.last_success_at), parse_time(route.last_failure_at)};
}

}  // namespace

std::int64_t route_address_class(std::string_view multiaddr) {
  auto addr = address::Multiaddr::parse(multiaddr);
  return addr ? address_class(detail::route_facts(*addr)) : 3;
}

// Reads neither blocked_until nor expires_at, so a blocked or expired route gets a score too;
// filtering is left to the caller.
std::int64_t score_contact_route(const ContactRoute& route, Clock::time_point now) {
  auto addr = address::Multiaddr::parse(route.multiaddr);
  return route_score(score_inputs(route), addr ? detail::route_facts(*addr) : detail::RouteFacts{},
                     now);
}

namespace {

// Example: a quic-v1 public address (class 2) with 10 successes, the last 12 hours ago, and no
// failures. The class costs 600, the age adds (720 - 360) / 6 = 60 and the bonus of 500 is cut to
// 250, which gives 410 plus 100 per step of source rank.
std::int64_t route_score(const ScoreInputs& route, const detail::RouteFacts& facts,
                         Clock::time_point now) {
  // Counts stop mattering at 20: failures add at most 300, as much as one address class, and
  // successes take off at most 1000, more than the 900 between the first and the last class.
  std::int64_t score = 300 * address_class(facts) + 100 * route_source_rank(route.source) +
                       15 * std::min<std::int64_t>(route.failure_count, 20);
  std::int64_t bonus = 50 * std::min<std::int64_t>(route.success_count, 20);
  const bool lan = facts.private_lan;
  if (const auto& success = route.last_success) {
    const std::int64_t seconds = age_seconds(now, *success);
    const std::int64_t minutes = std::max<std::int64_t>(0, seconds / 60);
    if (minutes <= 240) {
      // Worth 60 points right after a success, 30 after two hours and nothing at four.
      score -= (240 - minutes) / 4;
    }
    // From six hours on, an old success loses weight twice: the penalty grows from 0 to 180 at 24
    // hours, and the bonus is capped at 250, then at 50 after a day.
    if (route.success_count > 0 && seconds >= 21600) {
      score += std::min<std::int64_t>(minutes - 360, 1080) / 6;
      bonus = std::min<std::int64_t>(bonus, seconds < 86400 ? 250 : 50);
      if (lan) {
        // A LAN address that has not worked for hours has probably moved with its network.
        score += 1100;
        bonus = std::min<std::int64_t>(bonus, 50);
      }
    } else if (route.success_count > 0 && seconds >= 3600 && lan) {
      // A LAN address pays this from one hour on. 1100 exceeds the 900 points between class 0 and
      // class 3, so other things being equal it falls behind even the last class.
      score += 1100;
      bonus = std::min<std::int64_t>(bonus, 50);
    }
  } else if (route.success_count > 0) {
    // Successes without a time are charged like the oldest ones, but may keep a bonus of 100
    // instead of 50.
    score += 180;
    bonus = std::min<std::int64_t>(bonus, 100);
  }
  score -= bonus;
  if (const auto& failure = route.last_failure) {
    const std::int64_t minutes = std::max<std::int64_t>(0, age_seconds(now, *failure) / 60);
    if (minutes <= 120) {
      // At most 20 points, fading within two hours. What really holds back a failed route is
      // blocked_until, which takes it out of the ranking.
      score += (120 - minutes) / 6;
    }
  }
  if (route.source == kRouteSourceSignedPresence) {
    // More than one class step: with equal rank and history, a quic-v1 public route with signed
    // presence (600 - 350 = 250) dials before a relayed one without it (300).
    score -= 350;
  }
  return score;
}

// The ranking with the peer already parsed, read row by row: every cell is read and checked as
// decode_route reads it, but only a usable route's address is copied.
core::Result<std::vector<std::string>> rank_routes_of(Storage& storage, std::string_view peer_id,
                                                      const detail::PeerRoutes& peer, bool lan_only,
                                                      Clock::time_point now) {
  HALVO_TRY_ASSIGN(auto row, detail::prepare_bound(storage, kRoutesOf, {peer_id}));
  // Also runs on the early error returns below, so a row that fails to read does not leave the
  // statement in the middle of its scan.
  const detail::ResetOnExit reset(row);
  std::vector<std::pair<std::int64_t, std::string>> scored;
  scored.reserve(64);  // a contact's routes rarely exceed it
  for (;;) {
    HALVO_TRY_ASSIGN(const bool has_row, row.step());
    if (!has_row) {
      break;
    }
    // The text views belong to the current row and end with the next step, which is why the
    // address is copied when the route is kept.
    HALVO_TRY_ASSIGN(const auto addr, row.column_text_view(0));
    HALVO_TRY_ASSIGN(const auto source, row.column_text_view(1));
    HALVO_TRY_ASSIGN(const auto successes, row.column_int(2));
    HALVO_TRY_ASSIGN(const auto failures, row.column_int(3));
    HALVO_TRY_ASSIGN(const auto last_success, row.column_optional_text_view(4));
    HALVO_TRY_ASSIGN(const auto last_failure, row.column_optional_text_view(5));
    HALVO_TRY_ASSIGN(const auto blocked, row.column_optional_text_view(6));
    HALVO_TRY_ASSIGN(const auto expires, row.column_optional_text_view(7));
    const bool presence_live = source != kRouteSourceSignedPresence || later_than(expires, now);
    if (later_than(blocked, now) || !presence_live) {
      continue;
    }
    const auto facts = peer.facts_of(addr);
    // The stored text must already be canonical, because it is returned unchanged and
    // dial_addrs_for_peer compares it with canonical extras character by character.
    if (!facts || !facts->canonical || (lan_only && !facts->private_lan)) {
      continue;
    }
    const ScoreInputs inputs{source, successes, failures, parse_time(last_success),
                             parse_time(last_failure)};
    scored.emplace_back(route_score(inputs, *facts, now), std::string(addr));
  }
  // Pairs compare by score and then by address, so equal scores come out in the same order on
  // every call.
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> ranked;
  ranked.reserve(scored.size());
  for (auto& [score, text] : scored) {
    ranked.push_back(std::move(text));
  }
  return ranked;
}

}  // namespace

core::Result<std::vector<std::string>> rank_contact_routes(Storage& storage,
                                                           std::string_view peer_id, bool lan_only,
                                                           const core::Clock& clock) {
  // Read once, so that one instant decides about all rows.
  const auto now = clock.wall_now();
  const auto peer = detail::PeerRoutes::make(peer_id);
  if (!peer) {
    // No stored address is canonical for it; the rows are still read, as before.
    HALVO_TRY(routes_of(storage, peer_id));
    return std::vector<std::string>{};
  }
  return rank_routes_of(storage, peer_id, *peer, lan_only, now);
}

// Stored routes come first in rank order and extras follow unranked: stored A, B with extras B, C,
// C gives A, B, C. Extras are not tested for a cool-down, so an address whose own row is cooling
// down is still listed when it is passed as an extra.
core::Result<std::vector<std::string>> dial_addrs_for_peer(Storage& storage,
                                                           std::string_view peer_id,
                                                           std::span<const std::string> extras,
                                                           bool lan_only,
                                                           const core::Clock& clock) {
  const auto peer = detail::PeerRoutes::make(peer_id);
  if (!peer) {
    // Neither a stored route nor an extra has a canonical form for it.
    HALVO_TRY(routes_of(storage, peer_id));
    return std::vector<std::string>{};
  }
  HALVO_TRY_ASSIGN(auto out, rank_routes_of(storage, peer_id, *peer, lan_only, clock.wall_now()));
  if (extras.empty()) {
    return out;
  }
  // The stored texts of one peer are distinct (UNIQUE(peer_id, multiaddr)); only the extras
  // need a check, against the texts listed so far. `taken` is a sorted list of views of the
  // texts in `out`, whose capacity is reserved first, so that no push moves them; a sorted
  // vector, because a hash set's node per route cost more than the ranking's own work.
  out.reserve(out.size() + extras.size());
  std::vector<std::string_view> taken(out.begin(), out.end());
  std::sort(taken.begin(), taken.end());
  for (const auto& extra : extras) {
    auto canonical = peer->canonical_text(extra);
    if (!canonical || (lan_only && !multiaddr_is_private_lan(*canonical))) {
      continue;
    }
    // `at` serves as duplicate test and as insert position, which keeps `taken` sorted for the
    // next search. The view is made from out.back() because the text has been moved out of
    // `canonical` by then.
    const auto at = std::lower_bound(taken.begin(), taken.end(), std::string_view(*canonical));
    if (at == taken.end() || *at != *canonical) {
      out.push_back(std::move(*canonical));
      taken.insert(at, out.back());
    }
  }
  return out;
}

// Rows come latest success first and the first one to pass every test is returned, so the SQL
// order chooses between candidates.
core::Result<std::optional<std::string>> most_recent_successful_route(Storage& storage,
                                                                      std::string_view peer_id,
                                                                      bool lan_only,
                                                                      const core::Clock& clock) {
  const auto now = clock.wall_now();
  HALVO_TRY_ASSIGN(auto routes,
                   detail::query_rows(storage,
                                      "SELECT multiaddr, source, success_count, failure_count, "
                                      "last_success_at, last_failure_at, blocked_until, "
                                      "expires_at FROM contact_peer_routes WHERE peer_id = ?1 "
                                      "AND last_success_at IS NOT NULL ORDER BY last_success_at "
                                      "DESC",
                                      {peer_id}, decode_route));
  for (const auto& route : routes) {
    const auto success = parse_time(route.last_success_at);
    if (!success) {
      continue;
    }
    // A failure at the same instant as the success disqualifies the route; an older one does not.
    if (const auto failure = parse_time(route.last_failure_at); failure && *failure >= *success) {
      continue;
    }
    if (later_than(route.blocked_until, now) || !signed_presence_live(route, now)) {
      continue;
    }
    auto canonical = normalize_route_multiaddr(route.multiaddr, peer_id);
    if (!canonical || (lan_only && !multiaddr_is_private_lan(*canonical))) {
      continue;
    }
    return canonical;
  }
  return std::optional<std::string>();
}

core::Result<bool> is_route_blocked(Storage& storage, std::string_view peer_id,
                                    std::string_view multiaddr, const core::Clock& clock) {
  const auto canonical = normalize_route_multiaddr(multiaddr, peer_id);
  if (!canonical) {
    return false;
  }
  HALVO_TRY_ASSIGN(auto blocked, detail::query_first_text(storage,
                                                          "SELECT blocked_until FROM "
                                                          "contact_peer_routes WHERE peer_id = ?1 "
                                                          "AND multiaddr = ?2",
                                                          {peer_id, *canonical}));
  return later_than(blocked, clock.wall_now());
}

std::int64_t route_failure_delay_seconds(std::optional<std::int64_t> failure_run,
                                         Clock::time_point now) {
  std::int64_t base = 10;
  // No run and a run of 0 both give 10 seconds, 1 gives 20, 3 gives 80, and from 8 on it stays at
  // 10 * 256 = 2560. The clamp also keeps a negative run from becoming a negative shift, which is
  // undefined.
  if (failure_run) {
    const std::int64_t doublings = std::clamp<std::int64_t>(*failure_run, 0, 8);
    base = std::min<std::int64_t>(10 * (std::int64_t{1} << doublings), 3600);
  }
  // Subtracting the floor leaves 0 to 999999999 ns even for a time before the epoch, so the
  // remainder by 21 is 0 to 20 and the jitter -10 to 10.
  const auto since_epoch = now.time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch))
                         .count();
  const std::int64_t jitter = (nanos % 21) - 10;
  // Example: base 80 at half a second gives 500000000 % 21 = 17, a jitter of 7, and 80 + 560 / 100
  // = 85 seconds. The division drops fractions, so a base of 10 changes only at a jitter of -10 or
  // 10.
  return std::max<std::int64_t>(base + (base * jitter) / 100, 1);
}

core::Result<void> record_route_dial_failure(Storage& storage, std::string_view peer_id,
                                             std::string_view multiaddr,
                                             std::string_view error_text,
                                             const core::Clock& clock) {
  const auto canonical = normalize_route_multiaddr(multiaddr, peer_id);
  if (!canonical) {
    return {};
  }
  const std::string now = core::format_rfc3339(clock.wall_now());
  // Only tells whether the route is stored; the count itself does not enter the delay. The run is
  // read before this failure is counted, so it covers earlier failures only.
  HALVO_TRY_ASSIGN(
      const auto failures,
      detail::query_optional_row(
          storage,
          "SELECT failure_count FROM contact_peer_routes WHERE peer_id = ?1 AND multiaddr = ?2",
          {peer_id, *canonical}, detail::int_at_0));
  // The delay doubles with the failures since the route last worked, not its lifetime total.
  std::optional<std::int64_t> run;
  if (failures) {
    HALVO_TRY_ASSIGN(const auto current,
                     detail::query_optional_row(storage,
                                                "SELECT failures FROM route_failure_runs WHERE "
                                                "peer_id = ?1 AND multiaddr = ?2",
                                                {peer_id, *canonical}, detail::int_at_0));
    run = current.value_or(0);
  }
  const std::int64_t delay = route_failure_delay_seconds(run, clock.wall_now());
  const std::string blocked_until =
      core::format_rfc3339(clock.wall_now() + std::chrono::seconds(delay));
  // A new route needs its row before the UPDATE below, which then counts the failure for new and
  // known routes alike. An UPDATE that finds no row is not an error.
  if (!failures) {
    const std::vector<std::string> one = {*canonical};
    HALVO_TRY(upsert_contact_route(storage, peer_id, one, kRouteSourceDialFailure, clock));
  }
  HALVO_TRY_ASSIGN(
      auto changed,
      storage.execute(
          "UPDATE contact_peer_routes SET failure_count = failure_count + 1, last_failure_at = "
          "?1, last_error = ?2, blocked_until = ?3, updated_at = ?1 WHERE peer_id = ?4 AND "
          "multiaddr = ?5",
          {now, error_text, blocked_until, peer_id, *canonical}));
  (void)changed;
  return {};
}

core::Result<std::int64_t> end_route_cooldowns(Storage& storage, const core::Clock& clock) {
  // A cool-down that has run out keeps its time in blocked_until, so it is cleared and counted
  // here too.
  return storage.execute(
      "UPDATE contact_peer_routes SET blocked_until = NULL, updated_at = ?1 WHERE blocked_until "
      "IS NOT NULL",
      {core::format_rfc3339(clock.wall_now())});
}

core::Result<void> record_route_dial_success(Storage& storage, std::string_view peer_id,
                                             std::string_view multiaddr, const core::Clock& clock) {
  const auto canonical = normalize_route_multiaddr(multiaddr, peer_id);
  if (!canonical) {
    return {};
  }
  const std::string now = core::format_rfc3339(clock.wall_now());
  // failure_count and last_failure_at stay, so earlier failures still weigh in route_score. The
  // new source means that a route learned by signed presence no longer drops out at its
  // expires_at, nor gets the 350 points.
  auto update = [&]() {
    return storage.execute(
        "UPDATE contact_peer_routes SET success_count = success_count + 1, source = "
        "'dial_success', last_success_at = ?1, last_error = NULL, blocked_until = NULL, "
        "updated_at = ?1 WHERE peer_id = ?2 AND multiaddr = ?3",
        {now, peer_id, *canonical});
  };
  HALVO_TRY_ASSIGN(auto changed, update());
  // No row changed means the route is not stored yet. The update is repeated after the insert so
  // that this first success is counted as well.
  if (changed == 0) {
    const std::vector<std::string> one = {*canonical};
    HALVO_TRY(upsert_contact_route(storage, peer_id, one, kRouteSourceDialSuccess, clock));
    HALVO_TRY_ASSIGN(auto again, update());
    (void)again;
  }
  return {};
}

core::Result<std::int64_t> count_contact_routes(Storage& storage) {
  return detail::query_count(storage, "SELECT COUNT(*) FROM contact_peer_routes", {});
}

}  // namespace halvo::storage
