// Secret byte buffers (keys, seeds, passwords) that are wiped when dropped and never printed,
// and the constant-time helpers that go with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>

#include "core/bytes.h"

namespace halvo::crypto {

// Overwrites the bytes with zeros in a way the compiler cannot elide.
void secure_wipe(std::span<std::uint8_t> bytes) noexcept;
// Wipes the text's characters (its whole capacity) and leaves it empty.
void secure_wipe(std::string& text) noexcept;
// Wipes the vector's elements and leaves it empty.
void secure_wipe(core::Bytes& bytes) noexcept;

// Compares two byte strings in time that depends only on their lengths. Differing lengths
// compare unequal (lengths are not treated as secret).
[[nodiscard]] bool constant_time_equal(core::ByteView a, core::ByteView b) noexcept;

// An owned, fixed-size secret. Move-only; copies are explicit (clone). The bytes are wiped
// on destruction, on clear() and when moved-from storage is released. Printing through
// GoogleTest or streams shows only the length.
class SecretBytes {
 public:
  SecretBytes() = default;
  // size zero bytes.
  explicit SecretBytes(std::size_t size);
  // A copy of the given bytes. The caller remains responsible for wiping its own copy.
  explicit SecretBytes(core::ByteView bytes);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  [[nodiscard]] SecretBytes clone() const { return SecretBytes(view()); }

  [[nodiscard]] std::uint8_t* data() noexcept { return data_.get(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] core::ByteView view() const noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }

  // Constant-time comparison with other bytes.
  [[nodiscard]] bool equals(core::ByteView other) const noexcept {
    return constant_time_equal(view(), other);
  }

  // Wipes and releases the bytes; size() becomes 0.
  void clear() noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// GoogleTest printer and stream output: "SecretBytes(<N bytes>)", never the content.
void PrintTo(const SecretBytes& secret, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const SecretBytes& secret);

}  // namespace halvo::crypto
