// Internal: one-time libsodium initialisation shared by the crypto sources.
#pragma once

namespace halvo::crypto::detail {

// Initialises libsodium once (thread-safe); aborts if the library cannot start.
void ensure_sodium() noexcept;

}  // namespace halvo::crypto::detail
