// Cryptographically secure random bytes from the operating system (getrandom, through
// libsodium). Thread-safe. A failing system source is a broken invariant and aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"

namespace halvo::crypto {

// Fills the span with random bytes.
void random_bytes(std::span<std::uint8_t> out) noexcept;
// Returns size random bytes.
[[nodiscard]] core::Bytes random_bytes(std::size_t size);

}  // namespace halvo::crypto
