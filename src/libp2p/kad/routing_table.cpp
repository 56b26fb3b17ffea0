/*
 * Sorts known peers into buckets by how far their hashed id lies from the local one, and finds
 * those nearest to a key. Methods given a peer hash it and go straight to its one bucket, where it
 * is either a listed entry or the pending one, since update looks for both before it adds. The
 * order kept by place, disconnected before connected, lets the front entry alone decide whether a
 * full bucket can yield, so a listed entry that changes status is taken out and placed again.
 * Time-outs take effect when the owner calls apply_pending.
 */
#include "libp2p/kad/routing_table.h"

#include <algorithm>
#include <bit>

#include "crypto/sha256.h"

namespace halvo::libp2p::kad {

KadKey kad_key(const PeerId& peer) {
  return crypto::sha256(peer.bytes());
}

// Byte 0 is the most significant, so comparing two results as arrays compares the distances as
// numbers; closest relies on this.
KadKey xor_distance(const KadKey& a, const KadKey& b) {
  KadKey out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
  return out;
}

// The first nonzero byte of the distance holds its highest set bit. If byte 0 is 0x01, seven zero
// bits lead and the index is 255 - 7 = 248; if just the last byte is nonzero and is 0x01, it is
// 255 - (248 + 7) = 0.
std::optional<std::size_t> bucket_index(const KadKey& local, const KadKey& other) {
  const KadKey d = xor_distance(local, other);
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] != 0) {
      const auto leading = static_cast<std::size_t>(std::countl_zero(d[i]));
      return kKeyBits - 1 - (i * 8 + leading);
    }
  }
  return std::nullopt;
}

RoutingTable::RoutingTable(const PeerId& local, RoutingTableConfig config, const core::Clock& clock)
    : local_key_(kad_key(local)), config_(config), clock_(clock) {
  // With k at least 1, a bucket that has no room has an entry, so update and apply_pending may
  // call front() on it.
  if (config_.k == 0)
    config_.k = 1;
}

bool RoutingTable::merge_addrs(RoutingEntry& entry, const std::vector<Multiaddr>& addrs) const {
  bool changed = false;
  for (const auto& addr : addrs) {
    if (std::find(entry.addrs.begin(), entry.addrs.end(), addr) != entry.addrs.end())
      continue;
    // With a cap of 0 the size test below would hold for an empty list and erase from it.
    if (config_.max_addrs_per_peer == 0)
      break;
    // Entries drop out in order of arrival, also within one call: with a cap of 2, merging C and D
    // into [A, B] leaves [C, D].
    if (entry.addrs.size() >= config_.max_addrs_per_peer)
      entry.addrs.erase(entry.addrs.begin());
    entry.addrs.push_back(addr);
    changed = true;
  }
  return changed;
}

void RoutingTable::place(Bucket& bucket, RoutingEntry entry) {
  // Connected entries go last (most recently seen); disconnected ones after the other
  // disconnected ones, before the first connected entry.
  if (entry.status == EntryStatus::Connected) {
    bucket.entries.push_back(std::move(entry));
    return;
  }
  auto first_connected =
      std::find_if(bucket.entries.begin(), bucket.entries.end(),
                   [](const RoutingEntry& e) { return e.status == EntryStatus::Connected; });
  bucket.entries.insert(first_connected, std::move(entry));
}

UpdateResult RoutingTable::update(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                                  EntryStatus status) {
  const KadKey key = kad_key(peer);
  const auto index = bucket_index(local_key_, key);
  if (!index)
    return {UpdateOutcome::SelfKey, false};
  Bucket& bucket = buckets_[*index];
  auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                         [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it != bucket.entries.end()) {
    const bool changed = merge_addrs(*it, addrs);
    // Only a connected update says the peer was seen just now; an address learned elsewhere
    // leaves its place alone.
    if (status == EntryStatus::Connected) {
      // The entry is moved out before the erase, which destroys its slot and would invalidate a
      // reference into the vector; placing it again puts it last.
      RoutingEntry entry = std::move(*it);
      bucket.entries.erase(it);
      entry.status = EntryStatus::Connected;
      place(bucket, std::move(entry));
    }
    return {UpdateOutcome::Updated, changed};
  }
  if (bucket.pending && bucket.pending->entry.peer == peer) {
    // The waiting time is left as it was, so repeated updates do not postpone the peer's entry.
    const bool changed = merge_addrs(bucket.pending->entry, addrs);
    if (status == EntryStatus::Connected)
      bucket.pending->entry.status = EntryStatus::Connected;
    return {UpdateOutcome::Pending, changed};
  }
  RoutingEntry entry{peer, key, {}, status};
  merge_addrs(entry, addrs);
  if (bucket.entries.size() < config_.k) {
    const bool has_addrs = !entry.addrs.empty();
    place(bucket, std::move(entry));
    return {UpdateOutcome::Inserted, has_addrs};
  }
  // If the front entry is connected, so are the rest. A newcomer is also turned away while another
  // peer is pending, so the first to wait keeps the place.
  if (bucket.entries.front().status == EntryStatus::Disconnected && !bucket.pending) {
    bucket.pending = Pending{std::move(entry), clock_.monotonic_now()};
    return {UpdateOutcome::Pending, false};
  }
  return {UpdateOutcome::Full, false};
}

void RoutingTable::set_disconnected(const PeerId& peer) {
  const auto index = bucket_index(local_key_, kad_key(peer));
  if (!index)
    return;
  Bucket& bucket = buckets_[*index];
  if (bucket.pending && bucket.pending->entry.peer == peer) {
    bucket.pending->entry.status = EntryStatus::Disconnected;
    return;
  }
  auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                         [&](const RoutingEntry& e) { return e.peer == peer; });
  // An entry already disconnected keeps its position, so repeated calls do not make it look more
  // recently seen.
  if (it == bucket.entries.end() || it->status == EntryStatus::Disconnected)
    return;
  RoutingEntry entry = std::move(*it);
  bucket.entries.erase(it);
  entry.status = EntryStatus::Disconnected;
  place(bucket, std::move(entry));
}

bool RoutingTable::remove(const PeerId& peer) {
  const auto index = bucket_index(local_key_, kad_key(peer));
  if (!index)
    return false;
  Bucket& bucket = buckets_[*index];
  if (bucket.pending && bucket.pending->entry.peer == peer) {
    bucket.pending.reset();
    return true;
  }
  auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                         [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it == bucket.entries.end())
    return false;
  bucket.entries.erase(it);
  // The freed slot goes to the pending peer at once, whatever time it has waited, and place orders
  // it by its current status.
  if (bucket.pending) {
    place(bucket, std::move(bucket.pending->entry));
    bucket.pending.reset();
  }
  return true;
}

void RoutingTable::remove_address(const PeerId& peer, const Multiaddr& addr) {
  const auto index = bucket_index(local_key_, kad_key(peer));
  if (!index)
    return;
  Bucket& bucket = buckets_[*index];
  RoutingEntry* entry = nullptr;
  if (bucket.pending && bucket.pending->entry.peer == peer)
    entry = &bucket.pending->entry;
  for (auto& e : bucket.entries) {
    if (e.peer == peer)
      entry = &e;
  }
  if (entry == nullptr)
    return;
  std::erase(entry->addrs, addr);
  // This must come last, as remove destroys what entry points to. It also drops an entry that had
  // no addresses before the call.
  if (entry->addrs.empty())
    remove(peer);
}

std::vector<RoutingEntry> RoutingTable::apply_pending() {
  std::vector<RoutingEntry> entered;
  const auto now = clock_.monotonic_now();
  for (auto& bucket : buckets_) {
    // A wait equal to the time-out is long enough: with 60000 ms, an entry is held at 59999 and
    // handled at 60000.
    if (!bucket.pending || now - bucket.pending->since < config_.pending_timeout)
      continue;
    RoutingEntry entry = std::move(bucket.pending->entry);
    // The pending place is cleared before the front entry is checked, so a newcomer that loses is
    // dropped and another can wait.
    bucket.pending.reset();
    if (bucket.entries.size() >= config_.k) {
      if (bucket.entries.front().status != EntryStatus::Disconnected)
        continue;  // the old entry came back: it keeps its place
      bucket.entries.erase(bucket.entries.begin());
    }
    entered.push_back(entry);
    place(bucket, std::move(entry));
  }
  return entered;
}

// Pending peers are not found. The pointer leads into the bucket's vector, so it must not be kept
// across a call that changes the table.
const RoutingEntry* RoutingTable::find(const PeerId& peer) const {
  const auto index = bucket_index(local_key_, kad_key(peer));
  if (!index)
    return nullptr;
  for (const auto& e : buckets_[*index].entries) {
    if (e.peer == peer)
      return &e;
  }
  return nullptr;
}

std::optional<PeerId> RoutingTable::pending_of(std::size_t index) const {
  const auto& pending = buckets_.at(index).pending;
  if (!pending)
    return std::nullopt;
  return pending->entry.peer;
}

std::vector<RoutingEntry> RoutingTable::closest(const KadKey& target, std::size_t count) const {
  std::vector<std::pair<KadKey, const RoutingEntry*>> all;
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket.entries)
      all.emplace_back(xor_distance(e.key, target), &e);
  }
  // The sort's middle iterator must stay within the list, so a count above the number of entries
  // is cut to it; pending peers are not candidates.
  const std::size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RoutingEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(*all[i].second);
  return out;
}

std::size_t RoutingTable::size() const noexcept {
  std::size_t n = 0;
  for (const auto& bucket : buckets_)
    n += bucket.entries.size();
  return n;
}

}  // namespace halvo::libp2p::kad
