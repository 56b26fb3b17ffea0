// Internals of the opener that tests observe.
#pragma once

#include <cstdint>

namespace halvo::storage {

// How many times open_db has started the migrations in this process.
[[nodiscard]] std::uint64_t migration_run_count() noexcept;

}  // namespace halvo::storage
