#include "crypto/random.h"

#include <sodium.h>

#include <cstdlib>

#include "crypto/detail/sodium_init.h"

namespace halvo::crypto {

namespace detail {

void ensure_sodium() noexcept {
  // sodium_init returns 0 on first success and 1 when already initialised.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::abort();
  }
}

}  // namespace detail

void random_bytes(std::span<std::uint8_t> out) noexcept {
  detail::ensure_sodium();
  if (!out.empty()) {
    randombytes_buf(out.data(), out.size());
  }
}

core::Bytes random_bytes(std::size_t size) {
  core::Bytes out(size);
  random_bytes(std::span<std::uint8_t>(out));
  return out;
}

}  // namespace halvo::crypto
