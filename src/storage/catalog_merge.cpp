#include "storage/catalog_merge.h"

#include "records/catalog_checks.h"
#include "storage/bootstrap_node_store.h"
#include "storage/bootstrap_nodes.h"

namespace halvo::storage {

const codec::RecordTable<CatalogMergeResult>& CatalogMergeResult::codec_table() {
  using codec::field;
  using R = CatalogMergeResult;
  static const codec::RecordTable<R> table{
      "CatalogMergeResult",
      {field<&R::accepted>("accepted"), field<&R::rejected>("rejected"),
       field<&R::merged>("merged"), field<&R::inserted>("inserted"),
       field<&R::reasons>("reasons")}};
  return table;
}

std::string CatalogMergeResult::serialize() const {
  return codec::to_json(*this);
}

core::Result<CatalogMergeResult> merge_bootstrap_catalog(
    Storage& storage, const records::SignedCatalog& catalog, records::CatalogTrustSource source,
    const std::optional<std::string>& source_id, const core::Clock& clock) {
  HALVO_TRY(records::verify_signed_catalog(catalog));
  CatalogMergeResult result;
  const std::string_view trust = records::catalog_trust_label(source);
  const std::string source_text = records::catalog_source_label(source, source_id);
  const auto now = clock.wall_now();
  const auto& list = catalog.catalog.records;
  const std::size_t walked = std::min(list.size(), kMaxMergedRecords);
  for (std::size_t i = 0; i < walked; ++i) {
    const auto& record = list[i];
    auto valid = records::validate_bootstrap_node_record(record, now);
    if (!valid) {
      ++result.rejected;
      result.reasons.emplace_back(records::rejection_text(valid.error()));
      continue;
    }
    HALVO_TRY_ASSIGN(auto learned, count_bootstrap_nodes_by_trust(storage, kLearnedTrustLevels));
    HALVO_TRY_ASSIGN(auto outcome, upsert_bootstrap_node(storage, record, source_text, source_id,
                                                         trust, learned, clock));
    switch (outcome.kind) {
      case BootstrapUpsertOutcome::Kind::Inserted:
        ++result.accepted;
        ++result.inserted;
        break;
      case BootstrapUpsertOutcome::Kind::Updated:
        ++result.accepted;
        ++result.merged;
        break;
      case BootstrapUpsertOutcome::Kind::Rejected:
        ++result.rejected;
        result.reasons.push_back(std::move(outcome.reason));
        break;
    }
  }
  const std::string source_peer =
      source_id ? *source_id : records::catalog_source_label(source, std::nullopt);
  HALVO_TRY(insert_catalog_source(storage, source_peer, result.accepted, result.rejected, clock));
  return result;
}

}  // namespace halvo::storage
