// Internals of the migration runner that tests drive directly.
#pragma once

#include "core/app_error.h"
#include "storage/db.h"

namespace halvo::storage {

// Runs the base schema batch alone.
[[nodiscard]] core::Result<void> run_base_schema(Storage& storage);
// Runs one migration step (1 to 26) alone.
[[nodiscard]] core::Result<void> run_migration_step(Storage& storage, int step);

}  // namespace halvo::storage
