#include "p2p/mailbox/mailbox_hosts.h"

#include <algorithm>
#include <string>
#include <utility>

#include "p2p/mailbox/mailbox_health.h"

namespace halvo::p2p {

std::vector<address::PeerId> prefer_unparked_mailbox_hosts(
    const NodeState& state, std::vector<address::PeerId> hosts,
    std::chrono::steady_clock::time_point now) {
  std::vector<address::PeerId> unparked;
  for (const auto& host : hosts) {
    if (!mailbox_host_parked(state.mailbox, host, now)) {
      unparked.push_back(host);
    }
  }
  if (unparked.empty()) {
    return hosts;
  }
  return unparked;
}

std::vector<address::PeerId> message_mailbox_candidates(const NodeState& state,
                                                        std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<std::string, address::PeerId>> keyed;
  state.helpers.mailbox_peers().for_each([&](const address::PeerId& peer) {
    if (state.helpers.is_bootstrap(peer)) {
      keyed.emplace_back(peer.to_string(), peer);
    }
  });
  // Bytewise on the texts: a prefix sorts before the longer text.
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<address::PeerId> hosts;
  hosts.reserve(keyed.size());
  for (auto& entry : keyed) {
    hosts.push_back(std::move(entry.second));
  }
  return prefer_unparked_mailbox_hosts(state, std::move(hosts), now);
}

std::vector<address::PeerId> signal_mailbox_candidates(const NodeState& state,
                                                       std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<std::string, address::PeerId>> keyed;
  state.helpers.bootstrap_peers().for_each(
      [&](const address::PeerId& peer) { keyed.emplace_back(peer.to_string(), peer); });
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<address::PeerId> hosts;
  hosts.reserve(keyed.size());
  for (auto& [text, peer] : keyed) {
    hosts.push_back(std::move(peer));
  }
  return prefer_unparked_mailbox_hosts(state, std::move(hosts), now);
}

ChosenHost choose_mailbox_host(const NodeState& state,
                               const std::vector<address::PeerId>& candidates,
                               std::uint32_t attempt, std::chrono::steady_clock::time_point now) {
  const auto& lease = state.mailbox.https_lease;
  if (lease && lease->expires > now && !mailbox_host_parked(state.mailbox, lease->host, now) &&
      std::find(candidates.begin(), candidates.end(), lease->host) != candidates.end()) {
    return ChosenHost{lease->host, true};
  }
  return ChosenHost{candidates[attempt % candidates.size()], false};
}

std::uint64_t draw_deposit_sequence(NodeState& state) {
  return ++state.mailbox.last_deposit_sequence;
}

std::int64_t mailbox_ttl_seconds(const NodeState& state, const address::PeerId& host,
                                 MailboxMode mode) {
  if (mode != MailboxMode::OfflineStoreAndForward) {
    return kEphemeralTtlSeconds;
  }
  const auto* own = state.mailbox.ttl_by_host.find(host);
  if (own == nullptr) {
    return kDefaultOfflineTtlSeconds;
  }
  return std::clamp(*own, kMinOfflineTtlSeconds, kMaxOfflineTtlSeconds);
}

}  // namespace halvo::p2p
