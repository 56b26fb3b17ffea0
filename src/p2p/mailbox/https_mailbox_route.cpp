/*
 * Picks one helper together with its HTTPS endpoints in up to three steps: the leased host, the
 * candidates in order, then the cooled hosts set aside on the way. It changes two pieces of shared
 * mailbox state, the lease and the rotation counter, and without lease mode it touches neither.
 */
#include "p2p/mailbox/https_mailbox_route.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/log.h"
#include "p2p/base/dial_candidates.h"
#include "p2p/mailbox/mailbox_health.h"

namespace halvo::p2p {
namespace {

const core::Logger kConnectionManager{"connection_manager"};

void log_choice(std::string_view message, const address::PeerId& helper, std::string_view reason) {
  core::log_debug(kConnectionManager, message,
                  {{"bootstrap_peer", helper.to_string()}, {"reason", std::string(reason)}});
}

}  // namespace

std::optional<HttpsMailboxRoute> select_https_mailbox_route(
    NodeState& state, const std::filesystem::path& profile_dir,
    std::vector<address::PeerId> candidates, std::string_view reason, bool allow_cooled,
    bool lease_mode) {
  const auto now = state.clock().monotonic_now();
  auto& lease = state.mailbox.https_lease;
  if (lease_mode && lease) {
    // The comparison is strict, so a lease ends at its expiry instant. A dead lease also skips the
    // endpoint lookup.
    const bool live = lease->expires > now && !candidates.empty() &&
                      std::ranges::find(candidates, lease->host) != candidates.end();
    auto endpoints = live ? collect_https_mailbox_endpoints(state, profile_dir, lease->host)
                          : std::vector<address::Multiaddr>{};
    if (!endpoints.empty() && !mailbox_host_parked(state.mailbox, lease->host, now)) {
      log_choice("HTTPS mailbox route lease reused", lease->host, reason);
      return HttpsMailboxRoute{lease->host, std::move(endpoints)};
    }
    // Clearing the lease does not rule its host out: after a mere expiry the loop below may pick
    // it again.
    lease.reset();
  }
  std::vector<HttpsMailboxRoute> cooled;
  for (auto& helper : candidates) {
    auto endpoints = collect_https_mailbox_endpoints(state, profile_dir, helper);
    if (endpoints.empty())
      continue;
    if (lease_mode && mailbox_host_parked(state.mailbox, helper, now)) {
      // Kept with its endpoints for the fallback, while a later candidate that is not cooled still
      // wins.
      cooled.push_back(HttpsMailboxRoute{std::move(helper), std::move(endpoints)});
      continue;
    }
    log_choice("HTTPS mailbox route candidate selected", helper, reason);
    return HttpsMailboxRoute{std::move(helper), std::move(endpoints)};
  }
  if (cooled.empty())
    return std::nullopt;
  if (!allow_cooled) {
    core::log_debug(kConnectionManager,
                    "HTTPS mailbox route selection skipped: all candidates cooled",
                    {{"reason", std::string(reason)}});
    return std::nullopt;
  }
  // The list is not empty here, so the modulo is valid. With three cooled hosts and the counter at
  // 4, this call takes index 1 and the next takes 2.
  const auto index = static_cast<std::size_t>(state.mailbox.cooled_rotation++ % cooled.size());
  log_choice("HTTPS mailbox route candidate selected despite cooldown", cooled[index].helper,
             reason);
  return std::move(cooled[index]);
}

}  // namespace halvo::p2p
