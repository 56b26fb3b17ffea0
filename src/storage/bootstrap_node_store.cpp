/*
 * Decides which bootstrap rows may be used and how new knowledge about a peer is folded into the
 * table. Both upserts look the row up by peer id, insert when nothing is stored and the cap allows
 * it, stop on a blocked row, and otherwise merge addresses. Trust level strings steer this: their
 * weight decides whether a catalogue record may edit a row, and the learned levels decide whether
 * a bridge may take it over. The caps rest on counts that the caller passes in. Dial results feed
 * the counters that the best-node query reads.
 */
#include "storage/bootstrap_node_store.h"

#include <algorithm>

#include "codec/codec.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "storage/detail/query.h"

namespace halvo::storage {
namespace {

const core::Logger kLog{"halvo::storage::bootstrap_node_store"};

core::AppError invalid_address() {
  return core::AppErrorKind::InvalidBootstrapNodeAddress;
}

BootstrapUpsertOutcome rejected(std::string_view reason) {
  return {BootstrapUpsertOutcome::Kind::Rejected, std::string(reason)};
}

std::vector<std::string> text_list(const std::string& json) {
  auto list = codec::from_json<std::vector<std::string>>(json);
  return list ? std::move(*list) : std::vector<std::string>{};
}

// Appends the addresses not yet held while the list has fewer than 8; whether any was added.
bool merge_addresses(std::vector<std::string>& stored, std::span<const std::string> incoming) {
  bool changed = false;
  for (const auto& addr : incoming) {
    // The duplicate test comes before the size test, so a known address is skipped even when the
    // list is full. With 7 stored and one known and two new addresses coming in, the known one is
    // skipped, the first new one makes 8 and the second ends the loop.
    if (std::find(stored.begin(), stored.end(), addr) != stored.end()) {
      continue;
    }
    if (stored.size() >= kMaxMergedAddresses) {
      break;
    }
    stored.push_back(addr);
    changed = true;
  }
  return changed;
}

struct StoredRow {
  std::string id;
  std::string trust_level;
  std::string multiaddrs_json;
  bool blocked = false;
  std::optional<std::string> descriptor_json;
};

core::Result<std::optional<StoredRow>> stored_row(Storage& storage, std::string_view peer_id) {
  // Column 3 is the SQL test itself and comes back as 0 or 1, so a caller learns whether the row
  // is blocked without reading the time. The indexes in the lambda must follow the order of the
  // SELECT list.
  return detail::query_optional_row(
      storage,
      "SELECT id, trust_level, multiaddrs_json, blocked_at IS NOT NULL, descriptor_json FROM "
      "bootstrap_nodes WHERE peer_id = ?1",
      {peer_id}, [](const Statement& row) -> core::Result<StoredRow> {
        StoredRow out;
        HALVO_TRY_ASSIGN(out.id, row.column_text(0));
        HALVO_TRY_ASSIGN(out.trust_level, row.column_text(1));
        HALVO_TRY_ASSIGN(out.multiaddrs_json, row.column_text(2));
        HALVO_TRY_ASSIGN(auto blocked, row.column_int(3));
        out.blocked = blocked != 0;
        HALVO_TRY_ASSIGN(out.descriptor_json, row.column_optional_text(4));
        return out;
      });
}

// Looks only at whether a signature is present and does not verify it. A missing or unreadable
// descriptor counts as unsigned, so an incoming record may replace it.
bool stored_descriptor_is_signed(const std::optional<std::string>& descriptor) {
  if (!descriptor) {
    return false;
  }
  auto record = records::BootstrapNodeRecord::deserialize(*descriptor);
  return record && record->signature.has_value();
}

bool has_expired(const BootstrapNodeView& node, std::chrono::system_clock::time_point now) {
  if (!node.expires_at) {
    return false;
  }
  // The texts are compared as parsed times. An expiry equal to now is still fresh, because only a
  // strictly earlier one counts as expired.
  const auto expiry = core::parse_rfc3339(*node.expires_at);
  return expiry && *expiry < now;  // a text that is not a time counts as fresh
}

// The statement passed in must take the time as ?1 and the row id as ?2. A changed-row count of
// zero means that no row has this id.
core::Result<void> count_dial(Storage& storage, std::string_view sql, std::string_view node_id,
                              const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto changed,
                   storage.execute(sql, {core::format_rfc3339(clock.wall_now()), node_id}));
  if (changed == 0) {
    return core::fail(invalid_address());
  }
  return {};
}

}  // namespace

bool is_dialable_bootstrap_trust(std::string_view level) noexcept {
  return level == "official" || level == "user_added" || level == "official_seed" ||
         level == "private_bridge" || level == "official_updated" ||
         level == "learned_from_verified_contact";
}

bool is_shareable_bootstrap_trust(std::string_view level) noexcept {
  return level == "official" || level == "user_added" || level == "official_seed" ||
         level == "learned_from_verified_contact";
}

// Equal weights let a record edit the row. An official record at 5 may edit a user_added row at 4,
// while a user_added record may not edit an official row. The level blocked falls through to 0.
int bootstrap_trust_weight(std::string_view level) noexcept {
  if (level == "official" || level == "official_seed" || level == "official_updated") {
    return 5;
  }
  if (level == "user_added" || level == "private_bridge") {
    return 4;
  }
  if (level == "learned_from_verified_contact") {
    return 3;
  }
  if (level == "learned_from_unverified_peer") {
    return 2;
  }
  if (level == "local_mdns_learned") {
    return 1;
  }
  return 0;
}

core::Result<std::vector<BootstrapNodeView>> list_usable_bootstrap_nodes(Storage& storage,
                                                                         const core::Clock& clock) {
  const auto now = clock.wall_now();
  HALVO_TRY_ASSIGN(auto all, select_bootstrap_nodes(storage));
  std::vector<BootstrapNodeView> fresh;
  std::vector<BootstrapNodeView> expired;
  for (auto& node : all) {
    // Blocked rows are dropped before the expiry split, so the stale fallback cannot bring one
    // back.
    if (node.blocked_at) {
      continue;
    }
    (has_expired(node, now) ? expired : fresh).push_back(std::move(node));
  }
  if (!fresh.empty()) {
    return fresh;
  }
  if (!expired.empty()) {
    core::log_warn(kLog,
                   "all bootstrap descriptors expired; using stale records for catalog recovery",
                   {{"stale_records", static_cast<std::int64_t>(expired.size())}});
  }
  return expired;
}

core::Result<void> bootstrap_node_dial_failed(Storage& storage, std::string_view node_id,
                                              const core::Clock& clock) {
  return count_dial(storage,
                    "UPDATE bootstrap_nodes SET failure_count = failure_count + 1, updated_at = ?1 "
                    "WHERE id = ?2",
                    node_id, clock);
}

core::Result<void> bootstrap_node_dial_succeeded(Storage& storage, std::string_view node_id,
                                                 const core::Clock& clock) {
  return count_dial(storage,
                    "UPDATE bootstrap_nodes SET success_count = success_count + 1, "
                    "last_seen_at = ?1, updated_at = ?1 WHERE id = ?2",
                    node_id, clock);
}

core::Result<BootstrapUpsertOutcome> upsert_bootstrap_node(
    Storage& storage, const records::BootstrapNodeRecord& record, std::string_view source,
    const std::optional<std::string>& source_peer_id, std::string_view trust_level,
    std::int64_t learned_count, const core::Clock& clock) {
  const auto now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY_ASSIGN(auto existing, stored_row(storage, record.peer_id));
  const std::string descriptor = record.serialize();
  if (!existing) {
    // The cap applies to new rows only: with learned_count at 199 the insert goes ahead, at 200 it
    // is refused. A peer already in the table still reaches the merge below. Labels other than
    // official are all held to it, user_added and official_seed included.
    if (trust_level != kTrustOfficial && learned_count >= kMaxLearnedNodes) {
      return rejected("learned_full");
    }
    HALVO_TRY(storage.execute(
        "INSERT INTO bootstrap_nodes(id, peer_id, node_name, multiaddrs_json, trust_level, "
        "source, source_peer_id, descriptor_json, signature, created_at, updated_at, "
        "last_seen_at, expires_at, success_count, failure_count) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?10, ?11, 0, 0)",
        {core::new_uuid_v4(), record.peer_id, record.node_name, codec::to_json(record.multiaddrs),
         trust_level, source, source_peer_id, descriptor, record.signature, now,
         record.expires_at}));
    return BootstrapUpsertOutcome{BootstrapUpsertOutcome::Kind::Inserted, {}};
  }
  // This has to come before the weight comparison. A row blocked through
  // update_bootstrap_node_blocked carries the level blocked, whose weight is 0, so the comparison
  // alone would let every label through to the merge.
  if (existing->blocked) {
    return rejected("blocked");
  }
  // A record of lower trust than the row (a peer's catalogue naming an official or a user's own
  // node) must not change the row's addresses or description: it only shows the node is alive.
  if (bootstrap_trust_weight(trust_level) < bootstrap_trust_weight(existing->trust_level)) {
    // updated_at is left as it was, so such a sighting does not move the row up in the listing,
    // which sorts by that column.
    HALVO_TRY(storage.execute("UPDATE bootstrap_nodes SET last_seen_at = ?1 WHERE id = ?2",
                              {now, existing->id}));
    return rejected("already_known");
  }
  auto addresses = text_list(existing->multiaddrs_json);
  const bool changed = merge_addresses(addresses, record.multiaddrs);
  // A signed descriptor is never replaced by an unsigned one.
  const bool keep_descriptor =
      stored_descriptor_is_signed(existing->descriptor_json) && !record.signature;
  const auto merged = codec::to_json(addresses);
  // A new address gives Updated. Without one the caller gets already_known even though the times,
  // and possibly the descriptor, are refreshed below, so Rejected does not mean that nothing was
  // stored.
  if (changed) {
    // Descriptor, signature and expiry go together: the stored expiry belongs to the signed text,
    // so keeping that text means keeping its expiry too, while the new addresses are still added.
    if (keep_descriptor) {
      HALVO_TRY(storage.execute(
          "UPDATE bootstrap_nodes SET multiaddrs_json = ?1, last_seen_at = ?2, updated_at = ?2 "
          "WHERE id = ?3",
          {merged, now, existing->id}));
    } else {
      HALVO_TRY(storage.execute(
          "UPDATE bootstrap_nodes SET multiaddrs_json = ?1, descriptor_json = ?2, signature = ?3, "
          "expires_at = ?4, last_seen_at = ?5, updated_at = ?5 WHERE id = ?6",
          {merged, descriptor, record.signature, record.expires_at, now, existing->id}));
    }
    return BootstrapUpsertOutcome{BootstrapUpsertOutcome::Kind::Updated, {}};
  }
  if (keep_descriptor) {
    HALVO_TRY(storage.execute(
        "UPDATE bootstrap_nodes SET last_seen_at = ?1, updated_at = ?1 WHERE id = ?2",
        {now, existing->id}));
  } else {
    HALVO_TRY(storage.execute(
        "UPDATE bootstrap_nodes SET descriptor_json = ?1, signature = ?2, expires_at = ?3, "
        "last_seen_at = ?4, updated_at = ?4 WHERE id = ?5",
        {descriptor, record.signature, record.expires_at, now, existing->id}));
  }
  return rejected("already_known");
}

core::Result<BootstrapUpsertOutcome> upsert_private_bridge_node(
    Storage& storage, std::string_view peer_id, const std::optional<std::string>& node_name,
    std::span<const std::string> multiaddrs, std::string_view expires_at, std::string_view source,
    std::int64_t bridge_count, const std::optional<std::string>& descriptor,
    const core::Clock& clock) {
  const auto now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY_ASSIGN(auto existing, stored_row(storage, peer_id));
  if (!existing) {
    // The count matters only for a new peer: 47 still inserts, 48 is refused.
    if (bridge_count >= kMaxPrivateBridges) {
      return rejected("private_bridge_full");
    }
    HALVO_TRY(storage.execute(
        "INSERT INTO bootstrap_nodes(id, peer_id, node_name, multiaddrs_json, trust_level, "
        "source, source_peer_id, descriptor_json, signature, created_at, updated_at, "
        "last_seen_at, expires_at, success_count, failure_count) VALUES "
        "(?1, ?2, ?3, ?4, 'private_bridge', ?5, NULL, ?6, NULL, ?7, ?7, ?7, ?8, 0, 0)",
        {core::new_uuid_v4(), peer_id, node_name,
         codec::to_json(std::vector<std::string>(multiaddrs.begin(), multiaddrs.end())), source,
         descriptor, now, expires_at}));
    return BootstrapUpsertOutcome{BootstrapUpsertOutcome::Kind::Inserted, {}};
  }
  if (existing->blocked) {
    return rejected("blocked");
  }
  auto addresses = text_list(existing->multiaddrs_json);
  const bool added = merge_addresses(addresses, multiaddrs);
  // A learned row may be taken over as a bridge. Official and user_added rows keep their level and
  // source even when addresses are added.
  const bool promotable = existing->trust_level == kTrustPrivateBridge ||
                          std::find(kLearnedTrustLevels.begin(), kLearnedTrustLevels.end(),
                                    existing->trust_level) != kLearnedTrustLevels.end();
  // Promotion is a change in its own right, so a learned row whose addresses are all known still
  // gets the full update and Updated. A row that is already a bridge needs a new address for that.
  const bool level_changes = promotable && existing->trust_level != kTrustPrivateBridge;
  if (!added && !level_changes) {
    // Importing a known bridge again still renews its expiry, although the outcome is Rejected.
    HALVO_TRY(
        storage.execute("UPDATE bootstrap_nodes SET expires_at = ?1, updated_at = ?2 WHERE id = ?3",
                        {expires_at, now, existing->id}));
    return rejected("already_known");
  }
  if (promotable) {
    // The stored descriptor and name stay as they are; the name and descriptor arguments are used
    // only for a new row.
    HALVO_TRY(storage.execute(
        "UPDATE bootstrap_nodes SET multiaddrs_json = ?1, trust_level = 'private_bridge', "
        "expires_at = ?2, updated_at = ?3, source = ?4 WHERE id = ?5",
        {codec::to_json(addresses), expires_at, now, source, existing->id}));
  } else {
    HALVO_TRY(storage.execute(
        "UPDATE bootstrap_nodes SET multiaddrs_json = ?1, expires_at = ?2, updated_at = ?3 "
        "WHERE id = ?4",
        {codec::to_json(addresses), expires_at, now, existing->id}));
  }
  return BootstrapUpsertOutcome{BootstrapUpsertOutcome::Kind::Updated, {}};
}

core::Result<void> delete_bootstrap_node(Storage& storage, std::string_view node_id) {
  HALVO_TRY_ASSIGN(auto deleted,
                   storage.execute("DELETE FROM bootstrap_nodes WHERE id = ?1", {node_id}));
  if (deleted == 0) {
    return core::fail(invalid_address());
  }
  return {};
}

core::Result<std::int64_t> count_bootstrap_nodes_by_trust(
    Storage& storage, std::span<const std::string_view> levels) {
  if (levels.empty()) {
    return 0;
  }
  // Only placeholders go into the SQL text and the levels are bound as values: three levels give
  // IN (?,?,?).
  std::string sql = "SELECT COUNT(*) FROM bootstrap_nodes WHERE trust_level IN (";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
  }
  sql += ")";
  HALVO_TRY_ASSIGN(auto statement, storage.prepare(sql));
  for (std::size_t i = 0; i < levels.size(); ++i) {
    HALVO_TRY(statement.bind(static_cast<int>(i + 1), levels[i]));
  }
  HALVO_TRY_ASSIGN(const bool has_row, statement.step());
  if (!has_row) {
    return 0;
  }
  return statement.column_int(0);
}

core::Result<std::optional<std::string>> best_bootstrap_node(Storage& storage) {
  struct Row {
    std::optional<std::string> name;
    std::string peer_id;
    std::string multiaddrs_json;
  };
  // Catalogue merges also refresh last_seen_at, so the row chosen is the one seen last among those
  // with at least one success, not necessarily the one dialled last.
  HALVO_TRY_ASSIGN(
      auto row,
      detail::query_optional_row(
          storage,
          "SELECT node_name, peer_id, multiaddrs_json FROM bootstrap_nodes WHERE blocked_at IS "
          "NULL AND success_count > 0 ORDER BY last_seen_at DESC LIMIT 1",
          {}, [](const Statement& r) -> core::Result<Row> {
            Row out;
            HALVO_TRY_ASSIGN(out.name, r.column_optional_text(0));
            HALVO_TRY_ASSIGN(out.peer_id, r.column_text(1));
            HALVO_TRY_ASSIGN(out.multiaddrs_json, r.column_text(2));
            return out;
          }));
  if (!row) {
    return std::optional<std::string>{};
  }
  // Trimming is only for the blank test: a name made of spaces falls through to the address, while
  // a usable name is returned untrimmed.
  if (row->name && !core::trim_unicode(*row->name).empty()) {
    return row->name;
  }
  auto addresses = text_list(row->multiaddrs_json);
  if (!addresses.empty()) {
    return std::optional<std::string>(std::move(addresses.front()));
  }
  return std::optional<std::string>(std::move(row->peer_id));
}

}  // namespace halvo::storage
