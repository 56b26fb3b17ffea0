// Merging a received signed catalogue into the helper-node rows: the header and, for a signed
// catalogue, the sender's signature are checked first (nothing changes when they fail); then
// each of the first 50 records is checked and offered to the store under the trust label of
// the catalogue's source, and the catalogue's arrival is recorded.
//
// Runs on the caller's thread over one open store. Rows are written one by one: a store error
// in the walk keeps the rows written before it and records no arrival.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "records/bootstrap_catalog.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::size_t kMaxMergedRecords = 50;

struct CatalogMergeResult {
  std::uint32_t accepted = 0;  // inserted + merged
  std::uint32_t rejected = 0;
  std::uint32_t merged = 0;
  std::uint32_t inserted = 0;
  std::vector<std::string> reasons;  // one per rejected record, in record order

  static const codec::RecordTable<CatalogMergeResult>& codec_table();
  // Compact JSON, members in declaration order.
  [[nodiscard]] std::string serialize() const;

  friend bool operator==(const CatalogMergeResult&, const CatalogMergeResult&) = default;
};

// InvalidBootstrapCatalog for a wrong type or version, InvalidSignature for a signed catalogue
// whose key is not the source peer's or does not verify; store errors unchanged.
[[nodiscard]] core::Result<CatalogMergeResult> merge_bootstrap_catalog(
    Storage& storage, const records::SignedCatalog& catalog, records::CatalogTrustSource source,
    const std::optional<std::string>& source_id,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
