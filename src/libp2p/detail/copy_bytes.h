// Copying received plaintext between buffers without memcpy's slow case on some x86 processors.
//
// A large memcpy whose destination lies 1 to 31 bytes after its source, counted within a 4 KiB
// page, runs at about a thirtieth of its usual speed on the processors this was measured on
// (AMD EPYC: 3 GB/s against 65-90 GB/s for 16 KiB; the string-move instruction glibc uses for
// such sizes waits on every load that seems to alias an earlier store). Where a frame's payload
// and the chunk it is copied into lie is down to the allocator and the frame sizes, so one copy
// in a few hits that case: on a stream at speed that was a fifth of the receiving thread's time.
// copy_bytes copies such a pair from the end down, which never loads behind a store it just
// made, and every other pair with memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halvo::libp2p::detail {

// Copies below this size are left to memcpy whatever their placement: it moves them with
// vector loads and stores, which do not meet the slow case.
inline constexpr std::size_t kCopyCheckedFrom = 1024;

// Whether a copy of this size from `src` to `dst` is memcpy's slow case.
[[nodiscard]] inline bool copy_aliases(const std::uint8_t* dst, const std::uint8_t* src,
                                       std::size_t n) noexcept {
  const auto distance =
      (reinterpret_cast<std::uintptr_t>(dst) - reinterpret_cast<std::uintptr_t>(src)) & 4095u;
  return n >= kCopyCheckedFrom && distance >= 1 && distance < 32;
}

// Copies `n` bytes from the end down, in blocks of 64 (the buffers must not overlap).
void copy_bytes_down(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept;

// memcpy for buffers that do not overlap, without its slow case.
inline void copy_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
  if (copy_aliases(dst, src, n)) {
    copy_bytes_down(dst, src, n);
  } else if (n > 0) {
    std::memcpy(dst, src, n);
  }
}

}  // namespace halvo::libp2p::detail
