// The store operations on helper-node rows that the node and the catalogue code use: the usable
// rows, dial outcomes, merging a catalogue record or a private bridge into the table, counting
// rows by trust level, and the last successful node.
//
// Trust order: a row's trust level says where it came from. A merge whose trust label ranks
// below the row's ("learned_from_unverified_peer" against an "official" row, say) never edits
// the row: only its last-seen time is refreshed. Blocked rows are never changed by a merge.
//
// Every operation runs on the caller's connection and writes at most one statement (no
// transaction). Database failures are Internal with SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "records/bootstrap_node_record.h"
#include "storage/bootstrap_nodes.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::string_view kTrustPrivateBridge = "private_bridge";
inline constexpr std::string_view kTrustOfficial = "official";
// The three levels of rows learned from catalogues; their count is capped.
inline constexpr std::array<std::string_view, 3> kLearnedTrustLevels = {
    "learned_from_verified_contact", "learned_from_unverified_peer", "local_mdns_learned"};
inline constexpr std::int64_t kMaxLearnedNodes = 200;
inline constexpr std::int64_t kMaxPrivateBridges = 48;
inline constexpr std::size_t kMaxMergedAddresses = 8;

// The levels a helper role (bootstrap uplink, relay, mailbox, bridge) may be given to:
// "official", "user_added", "official_seed", "private_bridge", "official_updated" and
// "learned_from_verified_contact", exactly.
[[nodiscard]] bool is_dialable_bootstrap_trust(std::string_view level) noexcept;
// The levels whose rows go into the catalogue this node hands out: "official", "user_added",
// "official_seed" and "learned_from_verified_contact". Private bridges never leave the profile.
[[nodiscard]] bool is_shareable_bootstrap_trust(std::string_view level) noexcept;
// The merge order of trust levels: official ones highest, then the user's own nodes and
// bridges, then rows learned from verified contacts, from other peers, from the local network;
// any other text lowest.
[[nodiscard]] int bootstrap_trust_weight(std::string_view level) noexcept;

// Unblocked rows, latest updated first, without those whose expiry lies in the past; when every
// unblocked row has expired, all of them (with a warning), so the node can still fetch a fresh
// catalogue.
[[nodiscard]] core::Result<std::vector<BootstrapNodeView>> list_usable_bootstrap_nodes(
    Storage& storage, const core::Clock& clock = core::SystemClock::instance());

// One more failure (or success, which also sets the last-seen time) on the row with that id;
// InvalidBootstrapNodeAddress when there is none.
[[nodiscard]] core::Result<void> bootstrap_node_dial_failed(
    Storage& storage, std::string_view node_id,
    const core::Clock& clock = core::SystemClock::instance());
[[nodiscard]] core::Result<void> bootstrap_node_dial_succeeded(
    Storage& storage, std::string_view node_id,
    const core::Clock& clock = core::SystemClock::instance());

struct BootstrapUpsertOutcome {
  enum class Kind : std::uint8_t { Inserted, Updated, Rejected };
  Kind kind = Kind::Rejected;
  std::string reason;  // with Rejected: "blocked", "already_known", "learned_full",
                       // "private_bridge_full"

  friend bool operator==(const BootstrapUpsertOutcome&, const BootstrapUpsertOutcome&) = default;
};

// Inserts a row for a new peer (unless `learned_count` has reached the cap and the level is not
// "official"), or merges into the stored row: new addresses up to 8, and the incoming
// descriptor, signature and expiry unless the stored descriptor is signed and the incoming one
// is not. The stored trust level, source and name never change. A label of lower trust than
// the row's only refreshes the last-seen time.
[[nodiscard]] core::Result<BootstrapUpsertOutcome> upsert_bootstrap_node(
    Storage& storage, const records::BootstrapNodeRecord& record, std::string_view source,
    const std::optional<std::string>& source_peer_id, std::string_view trust_level,
    std::int64_t learned_count, const core::Clock& clock = core::SystemClock::instance());

// Inserts a private bridge (unless `bridge_count` has reached 48), or merges its addresses into
// the stored row and promotes a learned row to "private_bridge" with the bridge's source.
[[nodiscard]] core::Result<BootstrapUpsertOutcome> upsert_private_bridge_node(
    Storage& storage, std::string_view peer_id, const std::optional<std::string>& node_name,
    std::span<const std::string> multiaddrs, std::string_view expires_at, std::string_view source,
    std::int64_t bridge_count, const std::optional<std::string>& descriptor,
    const core::Clock& clock = core::SystemClock::instance());

// Deletes the row with that id; InvalidBootstrapNodeAddress when there is none.
[[nodiscard]] core::Result<void> delete_bootstrap_node(Storage& storage, std::string_view node_id);

// Rows whose trust level is one of `levels`; 0 for an empty list.
[[nodiscard]] core::Result<std::int64_t> count_bootstrap_nodes_by_trust(
    Storage& storage, std::span<const std::string_view> levels);

// The label of the unblocked node with a successful dial seen last: its name when not blank,
// else its first address, else its peer id.
[[nodiscard]] core::Result<std::optional<std::string>> best_bootstrap_node(Storage& storage);

}  // namespace halvo::storage
