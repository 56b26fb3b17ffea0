// SHA-256 (FIPS 180-4) over OpenSSL's EVP, one-shot and incremental.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/bytes.h"

namespace halvo::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

[[nodiscard]] Sha256Digest sha256(core::ByteView data);

// Incremental hashing. Move-only; one owner at a time. After finish() the object is reset
// and can hash a new message.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(core::ByteView data);
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::crypto
