// The Kademlia routing table of a client node: peers keyed by the SHA-256 of their peer id's
// bytes, placed in 256 k-buckets by the XOR distance of that key to the local key (bucket i
// holds the keys whose distance has its highest set bit at i).
//
// Liveness, as in the Kademlia paper: a bucket lists its disconnected entries first and then
// its connected ones, each group from least to most recently seen. A new peer enters a bucket
// with room at once. In a full bucket it becomes the bucket's one pending entry when the least
// recently seen entry is disconnected, and replaces that entry once the pending time-out has
// passed if it is still disconnected then; a full bucket of connected peers turns newcomers
// away, since long-lived peers are the likeliest to stay.
//
// Addresses are capped per entry; the oldest address makes room for a new one.
//
// Threading: none of its own; the owner (the Kademlia behaviour) uses it on the swarm's strand.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "libp2p/address.h"

namespace halvo::libp2p::kad {

inline constexpr std::size_t kKeyBits = 256;

using KadKey = std::array<std::uint8_t, 32>;

// The key of a peer id: SHA-256 of its multihash bytes.
[[nodiscard]] KadKey kad_key(const PeerId& peer);
[[nodiscard]] KadKey xor_distance(const KadKey& a, const KadKey& b);
// The bucket of `other` seen from `local`: the index of the highest set bit of their distance,
// 0 (nearest) to 255; nothing for equal keys.
[[nodiscard]] std::optional<std::size_t> bucket_index(const KadKey& local, const KadKey& other);

enum class EntryStatus { Connected, Disconnected };

struct RoutingEntry {
  PeerId peer;
  KadKey key{};
  std::vector<Multiaddr> addrs;
  EntryStatus status = EntryStatus::Disconnected;
};

struct RoutingTableConfig {
  std::size_t k = 20;
  std::chrono::milliseconds pending_timeout{60000};
  std::size_t max_addrs_per_peer = 16;
};

enum class UpdateOutcome {
  Inserted,  // a new entry
  Updated,   // the entry existed (or was the pending one); addresses or status refreshed
  Pending,   // the bucket is full; the peer waits as its pending entry
  Full,      // the bucket is full of connected peers; nothing changed
  SelfKey,   // the local peer itself
};

struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::Full;
  bool addresses_changed = false;  // the entry now lists an address it did not before
};

class RoutingTable {
 public:
  RoutingTable(const PeerId& local, RoutingTableConfig config, const core::Clock& clock);

  // Adds the peer or refreshes it with `addrs` (merged, new ones last) and `status`; a
  // connected update marks it most recently seen.
  UpdateResult update(const PeerId& peer, const std::vector<Multiaddr>& addrs, EntryStatus status);
  // The peer's connections all closed: it becomes the most recently seen disconnected entry.
  void set_disconnected(const PeerId& peer);
  // Removes the peer (a pending peer of its bucket takes the free place).
  bool remove(const PeerId& peer);
  // Removes one address; an entry left without addresses is removed.
  void remove_address(const PeerId& peer, const Multiaddr& addr);

  // Pending entries whose time-out passed replace their bucket's least recently seen entry when
  // that one is still disconnected (and are dropped otherwise). Returns the peers that entered.
  std::vector<RoutingEntry> apply_pending();

  [[nodiscard]] const RoutingEntry* find(const PeerId& peer) const;
  // Up to `count` entries, nearest to `target` first.
  [[nodiscard]] std::vector<RoutingEntry> closest(const KadKey& target, std::size_t count) const;
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // Entries of one bucket in its order (least recently seen first); for refreshes and tests.
  [[nodiscard]] const std::vector<RoutingEntry>& bucket(std::size_t index) const {
    return buckets_[index].entries;
  }
  [[nodiscard]] std::optional<PeerId> pending_of(std::size_t index) const;
  [[nodiscard]] const KadKey& local_key() const noexcept { return local_key_; }

 private:
  struct Pending {
    RoutingEntry entry;
    std::chrono::steady_clock::time_point since;
  };
  struct Bucket {
    std::vector<RoutingEntry> entries;
    std::optional<Pending> pending;
  };

  void place(Bucket& bucket, RoutingEntry entry);
  bool merge_addrs(RoutingEntry& entry, const std::vector<Multiaddr>& addrs) const;

  KadKey local_key_;
  RoutingTableConfig config_;
  const core::Clock& clock_;
  std::array<Bucket, kKeyBits> buckets_;
};

}  // namespace halvo::libp2p::kad
