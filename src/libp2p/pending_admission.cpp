#include "libp2p/pending_admission.h"

#include <algorithm>

#include <fmt/format.h>

namespace halvo::libp2p {
namespace {

Error over_limit(std::size_t limit, std::string_view what) {
  return Error(ErrorKind::LimitExceeded,
               fmt::format("connection limit exceeded: at most {} {}", limit, what));
}

asio::ip::address unmapped(const asio::ip::address& remote) {
  if (remote.is_v6() && remote.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, remote.to_v6());
  return remote;
}

asio::ip::address v6_prefix64(const asio::ip::address_v6& v6) {
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

// What the rule knows of one group while it looks for the eviction.
struct GroupWeight {
  std::size_t pending = 0;
  std::optional<PendingInboundId> oldest_evictable;
};

}  // namespace

asio::ip::address pending_share_key(const asio::ip::address& remote) {
  const auto plain = unmapped(remote);
  return plain.is_v4() ? plain : v6_prefix64(plain.to_v6());
}

asio::ip::address pending_group(const asio::ip::address& remote) {
  const auto plain = unmapped(remote);
  if (plain.is_v6())
    return v6_prefix64(plain.to_v6());
  return asio::ip::address_v4(plain.to_v4().to_uint() & 0xffffff00u);
}

PendingAdmission admit_pending_inbound(const PendingInboundTable& table, std::size_t pending_total,
                                       const asio::ip::address& newcomer,
                                       const PendingAdmissionLimits& limits) {
  if (limits.per_address) {
    const auto key = pending_share_key(newcomer);
    const auto from_it = std::count_if(table.begin(), table.end(), [&](const auto& entry) {
      return pending_share_key(entry.second.remote) == key;
    });
    if (static_cast<std::size_t>(from_it) >= *limits.per_address)
      return {over_limit(*limits.per_address, "pending incoming connections per remote address"),
              std::nullopt};
  }
  if (!limits.total || pending_total < *limits.total)
    return {};
  const Error full = over_limit(*limits.total, "pending incoming connections");
  // The newcomer counts in its own group: when that group is the largest, its own oldest goes.
  std::map<asio::ip::address, GroupWeight> groups;
  groups[pending_group(newcomer)].pending = 1;
  for (const auto& [id, entry] : table) {
    auto& group = groups[pending_group(entry.remote)];
    ++group.pending;
    if (entry.evictable && !group.oldest_evictable)
      group.oldest_evictable = id;  // the table is ordered by id, oldest first
  }
  const GroupWeight* heaviest = nullptr;
  for (const auto& [address, group] : groups) {
    if (!group.oldest_evictable)
      continue;
    if (heaviest == nullptr || group.pending > heaviest->pending ||
        (group.pending == heaviest->pending &&
         *group.oldest_evictable < *heaviest->oldest_evictable))
      heaviest = &group;
  }
  if (heaviest == nullptr)
    return {full, std::nullopt};
  return {std::nullopt, heaviest->oldest_evictable};
}

}  // namespace halvo::libp2p
