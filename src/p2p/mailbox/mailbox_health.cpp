#include "p2p/mailbox/mailbox_health.h"

#include <algorithm>
#include <limits>

#include "core/log.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};
const core::Logger kConnectionManager{"connection_manager"};

// Stores streak + 1 (saturating) and returns the streak before.
std::uint32_t bump_streak(MailboxState::HostMap<std::uint32_t>& streaks,
                          const address::PeerId& host) {
  std::uint32_t& streak = streaks.get_or_insert(host);
  const std::uint32_t before = streak;
  if (streak != std::numeric_limits<std::uint32_t>::max()) {
    ++streak;
  }
  return before;
}

}  // namespace

std::chrono::seconds mailbox_target_cooldown(std::uint32_t streak) noexcept {
  const std::uint32_t shift = streak < 2 ? 0 : std::min<std::uint32_t>(streak - 2, 8);
  return std::min(kTargetBaseCooldown * (std::int64_t{1} << shift), kTargetMaxCooldown);
}

bool note_data_plane_failure(MailboxState& state, const address::PeerId& host,
                             std::chrono::steady_clock::time_point now) {
  const std::uint32_t before = bump_streak(state.data_plane_failure_streaks, host);
  // One lost message-sized request parks nothing.
  if (before == 0) {
    return false;
  }
  state.data_plane_parked_until.insert_or_assign(host, now + kDataPlaneCooldown);
  core::log_info(kLog,
                 "bootstrap mailbox data plane parked (small requests pass, message-sized die)",
                 {{"bootstrap_peer", host.to_string()},
                  core::LogField("failure_streak", *state.data_plane_failure_streaks.find(host)),
                  core::LogField("cooldown_ms", 180000)});
  return true;
}

void note_data_plane_success(MailboxState& state, const address::PeerId& host) {
  state.data_plane_failure_streaks.erase(host);
  if (state.data_plane_parked_until.erase(host)) {
    core::log_info(kLog, "bootstrap mailbox data plane recovered",
                   {{"bootstrap_peer", host.to_string()}});
  }
}

bool note_mailbox_target_failure(MailboxState& state, const address::PeerId& host,
                                 std::uint64_t health_batch_id,
                                 std::chrono::steady_clock::time_point now) {
  auto& batches = state.target_failure_batches.get_or_insert(host);
  if (std::find(batches.begin(), batches.end(), health_batch_id) != batches.end()) {
    core::log_debug(
        kLog, "duplicate mailbox target failure coalesced",
        {{"bootstrap_peer", host.to_string()}, core::LogField("health_batch_id", health_batch_id)});
    return false;
  }
  batches.push_back(health_batch_id);
  while (batches.size() > kMailboxFailureBatchMemory) {
    batches.pop_front();
  }
  const std::uint32_t before = bump_streak(state.target_failure_streaks, host);
  if (before == 0) {
    return false;
  }
  const std::uint32_t streak = *state.target_failure_streaks.find(host);
  const auto cooldown = mailbox_target_cooldown(streak);
  state.target_parked_until.insert_or_assign(host, now + cooldown);
  // Each helper host that does not answer parks here again and again: debug, not info.
  core::log_debug(kLog, "bootstrap mailbox target parked (carrier likely drops this node)",
                  {{"bootstrap_peer", host.to_string()},
                   core::LogField("failure_streak", streak),
                   core::LogField("cooldown_ms", cooldown.count() * 1000)});
  return true;
}

void note_mailbox_target_success(MailboxState& state, const address::PeerId& host) {
  state.target_failure_streaks.erase(host);
  if (state.target_parked_until.erase(host)) {
    core::log_info(kLog, "bootstrap mailbox target recovered; cooldown cleared",
                   {{"bootstrap_peer", host.to_string()}});
  }
}

void invalidate_https_mailbox_route_lease(MailboxState& state, const address::PeerId& host,
                                          std::string_view failure_class) {
  if (!state.https_lease || state.https_lease->host != host) {
    return;
  }
  state.https_lease.reset();
  core::log_debug(
      kConnectionManager, "HTTPS mailbox route lease invalidated",
      {{"bootstrap_peer", host.to_string()}, {"failure_class", std::string(failure_class)}});
}

bool mailbox_host_parked(const MailboxState& state, const address::PeerId& host,
                         std::chrono::steady_clock::time_point now) {
  const auto* target = state.target_parked_until.find(host);
  if (target && *target > now) {
    return true;
  }
  const auto* plane = state.data_plane_parked_until.find(host);
  return plane && *plane > now;
}

}  // namespace halvo::p2p
