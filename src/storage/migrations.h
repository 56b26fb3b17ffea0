// Brings a profile database to the current schema, stamps the versions and runs the maintenance
// owed at the first open of a profile in a process (expired signed routes and presence leases,
// route normalisation, the built-in seed nodes).
//
// The steps run in autocommit mode, one statement or batch at a time; every step is safe to
// repeat, so an interrupted run is finished by the next one. open_db calls run_migrations while
// holding the migration registry mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/version.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::int64_t kCurrentSchemaVersion = 27;
inline constexpr int kLastMigrationStep = 26;

inline constexpr std::string_view kAppVersion = core::kVersion;
inline constexpr std::string_view kProtocolVersion = "halvo-p2pmsg/1.3";
inline constexpr std::string_view kBackupFormatVersion = "2";
inline constexpr std::string_view kCryptoSuiteVersion =
    "x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2";

// Errors: DatabaseMigrationFailed (no detail) when a schema statement fails; Internal with
// SQLite's text when a query or maintenance statement fails. A stored version of 27 or more
// runs no step and is stamped back unchanged. The maintenance deletes the stored contact routes
// that `route_normalizer` gives no canonical form.
[[nodiscard]] core::Result<void> run_migrations(Storage& storage,
                                                const RouteNormalizer& route_normalizer = {});

// The step a stored version text starts from: 1 for no version, an unparsable text or a value
// of 1 or less; N for 2..26; none (no step) for 27 or more, with the version to stamp.
struct MigrationStart {
  int first_step;              // kLastMigrationStep + 1 when no step runs
  std::int64_t stamp_version;  // the version written by the stamp
};
[[nodiscard]] MigrationStart migration_start(const std::optional<std::string>& stored_version);

// Whether the table has a column of exactly that name ("PRAGMA table_info").
[[nodiscard]] core::Result<bool> column_exists(Storage& storage, std::string_view table,
                                               std::string_view column);
[[nodiscard]] core::Result<void> stamp_schema_versions(Storage& storage, std::int64_t version);
[[nodiscard]] core::Result<void> prune_expired_signed_routes(Storage& storage);
[[nodiscard]] core::Result<void> prune_expired_presence_leases(Storage& storage);
[[nodiscard]] core::Result<void> upsert_embedded_seed_nodes(Storage& storage);

}  // namespace halvo::storage
