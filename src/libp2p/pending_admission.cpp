/*
 * A newcomer passes two checks in order, the share of its address and then the total, and the
 * first that decides returns, so one over its share never reaches the group weighing. Helpers
 * reduce addresses to comparable keys, and a single scan, oldest_silent, picks the victim for both
 * checks. Nothing here changes the table: the result only names an id, and ending that connection
 * is left to the caller.
 */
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
  // Bytes 8 to 15 are the lower 64 bits. The rebuilt address has no scope id either, so remotes of
  // one /64 compare equal.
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

std::string address_group_key(const Multiaddr& remote) {
  for (const auto& c : remote.components()) {
    if (c.protocol != address::Protocol::Ip4 && c.protocol != address::Protocol::Ip6)
      continue;
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(c.value_text(), ec);
    if (!ec)
      return pending_group(ip).to_string();
    // Only the first IP component is tried; if its text does not parse, the whole address is the
    // key.
    break;
  }
  return remote.to_string();
}

namespace {

// The oldest evictable entry for which `in` holds that has not spoken, else the oldest
// evictable one when `or_oldest`.
template <class In>
std::optional<PendingInboundId> oldest_silent(const PendingInboundTable& table, In in,
                                              const PendingSpoke& spoke, bool or_oldest) {
  std::optional<PendingInboundId> oldest;
  for (const auto& [id, entry] : table) {  // ordered by id, oldest first
    if (!entry.evictable || !in(entry.remote))
      continue;
    if (!spoke || !spoke(id))
      return id;
    // Ids ascend, so the first match that has spoken is also the oldest; it is kept in case no
    // silent one follows.
    if (!oldest)
      oldest = id;
  }
  return or_oldest ? oldest : std::nullopt;
}

}  // namespace

PendingAdmission admit_pending_inbound(const PendingInboundTable& table, std::size_t pending_total,
                                       const asio::ip::address& newcomer,
                                       const PendingAdmissionLimits& limits,
                                       const PendingSpoke& spoke) {
  if (limits.per_address) {
    const auto key = pending_share_key(newcomer);
    const auto same_key = [&](const asio::ip::address& remote) {
      return pending_share_key(remote) == key;
    };
    // Entries that cannot be evicted count too, so a share can be full with nothing to evict,
    // which ends in the refusal below.
    const auto from_it = std::count_if(table.begin(), table.end(), [&](const auto& entry) {
      return same_key(entry.second.remote);
    });
    if (static_cast<std::size_t>(from_it) >= *limits.per_address) {
      // The address's own silent socket gives way; the total stays as it is.
      if (auto silent = oldest_silent(table, same_key, spoke, false))
        return {std::nullopt, silent, true};
      return {over_limit(*limits.per_address, "pending incoming connections per remote address"),
              std::nullopt};
    }
  }
  if (!limits.total || pending_total < *limits.total)
    return {};
  const Error full = over_limit(*limits.total, "pending incoming connections");
  // The newcomer counts in its own group: when that group is the largest, its own oldest goes.
  std::map<asio::ip::address, GroupWeight> groups;
  // With 3 pending here and 3 in another group, the weights are 4 and 3.
  groups[pending_group(newcomer)].pending = 1;
  for (const auto& [id, entry] : table) {
    auto& group = groups[pending_group(entry.remote)];
    ++group.pending;
    if (entry.evictable && !group.oldest_evictable)
      group.oldest_evictable = id;  // the table is ordered by id, oldest first
  }
  const asio::ip::address* heaviest = nullptr;
  const GroupWeight* weight = nullptr;
  for (const auto& [address, group] : groups) {
    // A group with nothing to evict is passed over, however large it is.
    if (!group.oldest_evictable)
      continue;
    // On equal counts the group with the older evictable entry gives way, so address order does
    // not decide.
    if (weight == nullptr || group.pending > weight->pending ||
        (group.pending == weight->pending && *group.oldest_evictable < *weight->oldest_evictable)) {
      heaviest = &address;
      weight = &group;
    }
  }
  if (heaviest == nullptr)
    return {full, std::nullopt};
  const auto in_group = [&](const asio::ip::address& remote) {
    return pending_group(remote) == *heaviest;
  };
  // This names an id whenever it is reached: the chosen group has an evictable entry, and true
  // accepts one that has spoken.
  return {std::nullopt, oldest_silent(table, in_group, spoke, true)};
}

}  // namespace halvo::libp2p
