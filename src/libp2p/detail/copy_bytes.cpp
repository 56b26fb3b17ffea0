#include "libp2p/detail/copy_bytes.h"

namespace halvo::libp2p::detail {

void copy_bytes_down(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
  constexpr std::size_t kBlock = 64;
  std::size_t at = n;
  while (at >= kBlock) {
    at -= kBlock;
    // Through a block on the stack: the compiler moves it with vector registers, all four loads
    // before the stores.
    std::uint8_t block[kBlock];
    std::memcpy(block, src + at, kBlock);
    std::memcpy(dst + at, block, kBlock);
  }
  if (at > 0)
    std::memcpy(dst, src, at);
}

}  // namespace halvo::libp2p::detail
