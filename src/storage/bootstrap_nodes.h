// The helper-node rows a user works with: adding a bootstrap node from a multiaddress (or
// merging the address into the node already stored), blocking it, listing every node, recording
// the source of a received catalogue, the listed access-bundle imports, and the trust order in
// which nodes are dialled. Also the JSON writers of the records these lists hand to the UI.
//
// No operation here opens a transaction or needs the storage key. Database failures are
// Internal with SQLite's text; an address that is no /tcp address with a /p2p peer, an unknown
// trust level and an unknown node id are InvalidBootstrapNodeAddress.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_writer.h"
#include "core/app_error.h"
#include "core/clock.h"
#include "records/bootstrap_node_record.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::string_view kBootstrapTrustBlocked = "blocked";
inline constexpr std::string_view kBootstrapTrustUserAdded = "user_added";

// Whether a trust level may be given to a node when it is added ("blocked" is set only by
// blocking): "private_bridge", "user_added", "learned_from_verified_contact", "official",
// "official_seed", "official_updated".
[[nodiscard]] bool is_assignable_bootstrap_trust(std::string_view level) noexcept;

// The helper-node description records, shared with the catalogue code.
using records::MailboxRetention;
using records::PassportReferenceV2;
using records::PublicNodeMeta;
using records::TurnEndpoint;

// The pretty forms: each member on its own line, two spaces per level.
[[nodiscard]] std::string serialize_pretty(const TurnEndpoint& endpoint);
[[nodiscard]] std::string serialize_pretty(const PublicNodeMeta& meta);

// One stored helper node as the UI receives it (every member always written, null when absent).
struct BootstrapNodeView {
  std::string id;
  std::string peer_id;
  std::optional<std::string> node_name;
  std::optional<PublicNodeMeta> public_meta;
  std::optional<PassportReferenceV2> passport_reference;
  std::vector<std::string> multiaddrs;
  std::vector<std::string> capabilities;
  std::optional<std::int64_t> mailbox_message_ttl_seconds;
  std::vector<TurnEndpoint> turn_endpoints;
  std::string trust_level;
  std::string source;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> expires_at;
  std::int64_t success_count = 0;
  std::int64_t failure_count = 0;
  std::optional<std::string> blocked_at;
  std::string created_at;
  std::string updated_at;

  // Compact JSON object.
  [[nodiscard]] std::string serialize() const;
  friend bool operator==(const BootstrapNodeView&, const BootstrapNodeView&) = default;
};

// Adds the node of a /tcp multiaddress naming a /p2p peer (the last one, so a relayed address
// names its target), or appends the text to the stored node of that peer and sets its trust
// level, except that a blocked node stays blocked. Returns the node's view.
[[nodiscard]] core::Result<BootstrapNodeView> upsert_user_bootstrap_node(
    Storage& storage, std::string_view multiaddr, std::string_view trust_level,
    const core::Clock& clock = core::SystemClock::instance());

[[nodiscard]] core::Result<void> update_bootstrap_node_blocked(
    Storage& storage, std::string_view node_id,
    const core::Clock& clock = core::SystemClock::instance());

// Every node, latest updated first.
[[nodiscard]] core::Result<std::vector<BootstrapNodeView>> select_bootstrap_nodes(Storage& storage);

[[nodiscard]] core::Result<void> insert_catalog_source(
    Storage& storage, std::string_view source_peer_id, std::int64_t accepted_count,
    std::int64_t rejected_count, const core::Clock& clock = core::SystemClock::instance());

// One imported access bundle as listed to the UI.
struct AccessBundleImportView {
  std::string id;
  std::string imported_at;
  std::string bundle_expires_at;
  std::string network_id;
  std::optional<std::string> issuer_fingerprint;
  std::optional<std::string> local_comment;
  std::string status;
  std::int64_t bridges_accepted = 0;
  std::int64_t bridges_rejected = 0;
  std::optional<std::int64_t> catalog_accepted;
  std::optional<std::int64_t> catalog_rejected;

  [[nodiscard]] std::string serialize() const;
  friend bool operator==(const AccessBundleImportView&, const AccessBundleImportView&) = default;
};

// Newest import first.
[[nodiscard]] core::Result<std::vector<AccessBundleImportView>> list_access_bundle_imports(
    Storage& storage);

// Dial order: rank 0 "private_bridge", 1 "user_added", 2 "learned_from_verified_contact",
// 3 the three official labels, 4 any other text (exact, case-sensitive).
[[nodiscard]] int bootstrap_trust_rank(std::string_view trust_level) noexcept;
// By rank, then unnamed before named and names byte-wise, then id, then peer id.
[[nodiscard]] bool bootstrap_view_precedes(const BootstrapNodeView& a,
                                           const BootstrapNodeView& b) noexcept;
// Stable sort by bootstrap_view_precedes.
void sort_bootstrap_views(std::vector<BootstrapNodeView>& views);

}  // namespace halvo::storage
