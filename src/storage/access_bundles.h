// Imported access bundles: recording an import, removing one with the private bridges it added,
// and the import itself, which turns a checked bundle into helper-node rows.
//
// An import runs in one transaction: a store failure part-way leaves neither rows of its
// bridges or catalogue nor an import record. Nothing is written before the bundle and its
// issuer signature (and a carried catalogue's sender signature) have been checked. Bridges
// stored by an import are "private_bridge" rows with the source "access_bundle:<import id>";
// such rows never go into the catalogue this node hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/members.h"
#include "core/app_error.h"
#include "core/clock.h"
#include "records/access_bundle.h"
#include "storage/catalog_merge.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::string_view kAccessBundleSourcePrefix = "access_bundle:";
inline constexpr std::string_view kImportActive = "active";
inline constexpr std::string_view kImportExpired = "expired";

struct AccessBundleImportRow {
  std::string id;
  std::string bundle_expires_at;
  std::string network_id;
  std::optional<std::string> issuer_fingerprint;
  std::optional<std::string> local_comment;
  std::string status;
  std::int64_t bridges_accepted = 0;
  std::int64_t bridges_rejected = 0;
  std::optional<std::int64_t> catalog_accepted;
  std::optional<std::int64_t> catalog_rejected;
  std::optional<std::string> encrypted_payload_b64;
};

// A bundle's own comment as it may be shown: NFKC, without control, zero-width and
// bidirectional formatting characters, trimmed; absent when nothing is left.
[[nodiscard]] std::optional<std::string> clean_bundle_comment(
    const std::optional<std::string>& comment);

// One row with imported_at = now; a repeated id fails (Internal).
[[nodiscard]] core::Result<void> insert_access_bundle_import(
    Storage& storage, const AccessBundleImportRow& row,
    const core::Clock& clock = core::SystemClock::instance());

// Deletes the import's private bridges, then the import; InvalidAccessBundle when there was no
// import with that id (bridges of that source are removed all the same). Both in one
// transaction.
[[nodiscard]] core::Result<void> delete_access_bundle_import(Storage& storage,
                                                             std::string_view import_id);

struct AccessBundleImportResult {
  std::string import_id;
  bool expired = false;
  std::optional<std::string> issuer_fingerprint;
  std::optional<CatalogMergeResult> catalog_stats;
  std::uint32_t bridges_accepted = 0;
  std::uint32_t bridges_rejected = 0;
  std::vector<std::string> bridge_reasons;  // one per refused bridge, in bundle order

  static const codec::RecordTable<AccessBundleImportResult>& codec_table();
  // Compact JSON, every member written (null when absent).
  [[nodiscard]] std::string serialize() const;

  friend bool operator==(const AccessBundleImportResult&,
                         const AccessBundleImportResult&) = default;
};

// The bundle this profile hands out: version 1 for "halvo-main", unsigned, with every unblocked
// private bridge (newest first; its stored expiry, or 30 days from `now`; its name as the trust
// label). The bundle expires 30 days from `now` or with its longest-lived bridge, whichever is
// later.
[[nodiscard]] core::Result<records::HalvoAccessBundleV1> build_access_bundle_export(
    Storage& storage, std::chrono::system_clock::time_point now);

// Reads, checks and imports the bundle text (the caller bounds its size). An expired bundle is
// recorded as "expired" with nothing else stored and reported with `expired`. A given
// `local_comment` that is not blank (trimmed) is stored instead of the bundle's own. Each bridge
// is checked as a helper-node record and then offered to the store; a refused bridge adds its
// reason and never ends the import. Errors: those of parse_access_bundle and
// verify_access_bundle_signature, of the catalogue merge, and store errors.
[[nodiscard]] core::Result<AccessBundleImportResult> import_access_bundle_payload(
    Storage& storage, std::string_view text, const std::optional<std::string>& local_comment,
    const core::Clock& clock = core::SystemClock::instance());

}  // namespace halvo::storage
