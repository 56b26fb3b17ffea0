#include "storage/access_bundles.h"

#include <array>

#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "records/catalog_checks.h"
#include "records/public_meta_text.h"
#include "storage/bootstrap_node_store.h"

namespace halvo::storage {
namespace {

// The name a bridge row is shown with: the label when the bundle gives one, else the notes;
// cleaned like any helper-node text (it comes from whoever wrote the bundle), and none when it
// is blank or too long to show.
std::optional<std::string> bridge_name(const records::PrivateBridgeDescriptor& bridge) {
  const auto& raw = bridge.trust_label ? bridge.trust_label : bridge.notes;
  if (!raw) {
    return std::nullopt;
  }
  return records::normalize_text_bounded(*raw, 1, records::kMetaNameMax);
}

// The user's own note when it is not blank; else the bundle's comment, which comes from whoever
// wrote the bundle and so is cleaned like helper-node text (none when nothing is left).
std::optional<std::string> stored_comment(const std::optional<std::string>& given,
                                          const std::optional<std::string>& own) {
  if (given) {
    const auto trimmed = core::trim_unicode(*given);
    if (!trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  return clean_bundle_comment(own);
}

}  // namespace

std::optional<std::string> clean_bundle_comment(const std::optional<std::string>& comment) {
  if (!comment) {
    return std::nullopt;
  }
  auto cleaned = records::normalize_trimmed_text(*comment);
  if (!cleaned || cleaned->empty()) {
    return std::nullopt;
  }
  return cleaned;
}

core::Result<void> insert_access_bundle_import(Storage& storage, const AccessBundleImportRow& row,
                                               const core::Clock& clock) {
  const auto now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY(storage.execute(
      "INSERT INTO access_bundle_imports(id, imported_at, bundle_expires_at, network_id, "
      "issuer_fingerprint, local_comment, status, bridges_accepted, bridges_rejected, "
      "catalog_accepted, catalog_rejected, encrypted_payload_b64) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      {row.id, now, row.bundle_expires_at, row.network_id, row.issuer_fingerprint,
       row.local_comment, row.status, row.bridges_accepted, row.bridges_rejected,
       row.catalog_accepted, row.catalog_rejected, row.encrypted_payload_b64}));
  return {};
}

core::Result<void> delete_access_bundle_import(Storage& storage, std::string_view import_id) {
  const std::string source = std::string(kAccessBundleSourcePrefix) + std::string(import_id);
  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  HALVO_TRY(storage.execute(
      "DELETE FROM bootstrap_nodes WHERE source = ?1 AND trust_level = 'private_bridge'",
      {source}));
  HALVO_TRY_ASSIGN(auto deleted,
                   storage.execute("DELETE FROM access_bundle_imports WHERE id = ?1", {import_id}));
  HALVO_TRY(tx.commit());
  if (deleted == 0) {
    return core::fail(core::AppErrorKind::InvalidAccessBundle);
  }
  return {};
}

const codec::RecordTable<AccessBundleImportResult>& AccessBundleImportResult::codec_table() {
  using codec::field;
  using R = AccessBundleImportResult;
  static const codec::RecordTable<R> table{
      "AccessBundleImportResult",
      {field<&R::import_id>("import_id"), field<&R::expired>("expired"),
       field<&R::issuer_fingerprint>("issuer_fingerprint"),
       field<&R::catalog_stats>("catalog_stats"), field<&R::bridges_accepted>("bridges_accepted"),
       field<&R::bridges_rejected>("bridges_rejected"),
       field<&R::bridge_reasons>("bridge_reasons")}};
  return table;
}

std::string AccessBundleImportResult::serialize() const {
  return codec::to_json(*this);
}

core::Result<records::HalvoAccessBundleV1> build_access_bundle_export(
    Storage& storage, std::chrono::system_clock::time_point now) {
  constexpr std::chrono::seconds kValidity{2592000};  // 30 days
  HALVO_TRY_ASSIGN(auto nodes, select_bootstrap_nodes(storage));
  const auto default_expiry = now + kValidity;
  auto bundle_expiry = default_expiry;
  records::HalvoAccessBundleV1 bundle;
  bundle.hlb_version = records::kAccessBundleVersion;
  bundle.network_id = std::string(records::kAccessBundleNetwork);
  for (const auto& node : nodes) {
    if (node.trust_level != kTrustPrivateBridge || node.blocked_at) {
      continue;
    }
    std::string expires = node.expires_at.value_or(core::format_rfc3339(default_expiry));
    if (auto at = core::parse_rfc3339(expires); at && *at > bundle_expiry) {
      bundle_expiry = *at;
    }
    bundle.private_bridges.push_back(
        records::PrivateBridgeDescriptor{node.peer_id, node.multiaddrs, std::move(expires),
                                         std::nullopt, node.node_name, std::nullopt});
  }
  bundle.bundle_expires_at = core::format_rfc3339(bundle_expiry);
  return bundle;
}

core::Result<AccessBundleImportResult> import_access_bundle_payload(
    Storage& storage, std::string_view text, const std::optional<std::string>& local_comment,
    const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto bundle, records::parse_access_bundle(text));
  HALVO_TRY(records::verify_access_bundle_signature(bundle));
  if (bundle.signed_official_catalog) {
    // Checked before the transaction so that a bad catalogue writes nothing at all.
    HALVO_TRY(records::verify_signed_catalog(*bundle.signed_official_catalog));
  }
  const auto now = clock.wall_now();
  AccessBundleImportResult result;
  result.import_id = core::new_uuid_v4();
  result.expired = records::access_bundle_expired(bundle, now);
  result.issuer_fingerprint = records::access_bundle_issuer_fingerprint(bundle);
  const std::string source = std::string(kAccessBundleSourcePrefix) + result.import_id;

  AccessBundleImportRow row;
  row.id = result.import_id;
  row.bundle_expires_at = bundle.bundle_expires_at;
  row.network_id = bundle.network_id;
  row.issuer_fingerprint = result.issuer_fingerprint;
  row.local_comment = stored_comment(local_comment, bundle.local_comment);

  HALVO_TRY_ASSIGN(auto tx, storage.begin(TransactionKind::Immediate));
  if (result.expired) {
    row.status = std::string(kImportExpired);
    HALVO_TRY(insert_access_bundle_import(storage, row, clock));
    HALVO_TRY(tx.commit());
    result.bridge_reasons = {"bundle_expired"};
    return result;
  }
  if (bundle.signed_official_catalog) {
    HALVO_TRY_ASSIGN(auto stats, merge_bootstrap_catalog(storage, *bundle.signed_official_catalog,
                                                         records::CatalogTrustSource::AccessBundle,
                                                         source, clock));
    row.catalog_accepted = stats.accepted;
    row.catalog_rejected = stats.rejected;
    result.catalog_stats = std::move(stats);
  }
  static constexpr std::array<std::string_view, 1> kBridgeLevel = {kTrustPrivateBridge};
  const auto created_at = core::format_rfc3339(now);
  for (const auto& bridge : bundle.private_bridges) {
    const auto refuse = [&](std::string_view reason) {
      ++result.bridges_rejected;
      result.bridge_reasons.emplace_back(reason);
    };
    records::BootstrapNodeRecord record;
    record.record_type = std::string(records::kBootstrapNodeRecordType);
    record.record_version = 1;
    record.node_name = bridge_name(bridge);
    record.peer_id = bridge.peer_id;
    record.multiaddrs = bridge.multiaddrs;
    record.expires_at = bridge.expires_at;
    record.created_at = created_at;
    auto checked = records::validate_bootstrap_node_record(record, now);
    if (!checked) {
      refuse(records::rejection_text(checked.error()));
      continue;
    }
    HALVO_TRY_ASSIGN(auto bridge_count, count_bootstrap_nodes_by_trust(storage, kBridgeLevel));
    HALVO_TRY_ASSIGN(auto outcome,
                     upsert_private_bridge_node(storage, bridge.peer_id, record.node_name,
                                                bridge.multiaddrs, bridge.expires_at, source,
                                                bridge_count, bridge.serialize(), clock));
    if (outcome.kind == BootstrapUpsertOutcome::Kind::Rejected) {
      refuse(outcome.reason);
    } else {
      ++result.bridges_accepted;
    }
  }
  row.status = std::string(kImportActive);
  row.bridges_accepted = result.bridges_accepted;
  row.bridges_rejected = result.bridges_rejected;
  row.encrypted_payload_b64 = bundle.encrypted_payload_b64;
  HALVO_TRY(insert_access_bundle_import(storage, row, clock));
  HALVO_TRY(tx.commit());
  return result;
}

}  // namespace halvo::storage
