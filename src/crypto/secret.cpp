#include "crypto/secret.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <ostream>

namespace halvo::crypto {

void secure_wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) {
    sodium_memzero(bytes.data(), bytes.size());
  }
}

void secure_wipe(std::string& text) noexcept {
  if (text.capacity() > 0) {
    // The whole capacity, so that characters beyond size() left by earlier edits go too.
    text.resize(text.capacity());
    sodium_memzero(text.data(), text.size());
  }
  text.clear();
}

void secure_wipe(core::Bytes& bytes) noexcept {
  if (bytes.capacity() > 0) {
    bytes.resize(bytes.capacity());
    sodium_memzero(bytes.data(), bytes.size());
  }
  bytes.clear();
}

bool constant_time_equal(core::ByteView a, core::ByteView b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  // Every byte is read whatever the others hold: the XORs of eight bytes at a time, then of the
  // bytes left, are ORed together and only the total is looked at. The empty asm hides the
  // running total from the optimiser after each step, so it cannot end the loop early at the
  // first difference.
  const std::size_t size = a.size();
  std::uint64_t difference = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    difference |= x ^ y;
    __asm__("" : "+r"(difference));
  }
  for (; i < size; ++i) {
    difference |= static_cast<std::uint64_t>(a[i] ^ b[i]);
    __asm__("" : "+r"(difference));
  }
  return difference == 0;
}

SecretBytes::SecretBytes(std::size_t size)
    : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

SecretBytes::SecretBytes(core::ByteView bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  clear();
}

void SecretBytes::clear() noexcept {
  if (data_) {
    sodium_memzero(data_.get(), size_);
    data_.reset();
  }
  size_ = 0;
}

void PrintTo(const SecretBytes& secret, std::ostream* os) {
  *os << "SecretBytes(<" << secret.size() << " bytes>)";
}

std::ostream& operator<<(std::ostream& os, const SecretBytes& secret) {
  PrintTo(secret, &os);
  return os;
}

}  // namespace halvo::crypto
