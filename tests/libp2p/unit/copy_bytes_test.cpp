#include "libp2p/detail/copy_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace halvo::libp2p::detail {
namespace {

// Every size around the block and threshold edges, at destinations in and around the window
// that takes the path from the end down: each copy must hold exactly the source's bytes and
// leave the bytes around it alone.
TEST(CopyBytes, CopiesEveryByteAtEveryPlacement) {
  constexpr std::size_t kPage = 4096;
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 4095, 16384, 16384 + 13};
  const std::size_t distances[] = {0, 1, 2, 14, 31, 32, 33, 64, kPage - 1};
  std::vector<std::uint8_t> src(3 * kPage + 20000);
  for (std::size_t i = 0; i < src.size(); ++i)
    src[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::vector<std::uint8_t> dst(src.size() + 2 * kPage);
  const std::uint8_t* from = src.data() + 14;
  for (const std::size_t n : sizes) {
    for (const std::size_t distance : distances) {
      std::fill(dst.begin(), dst.end(), 0xee);
      // The destination lies `distance` bytes after the source within a page.
      const auto base = reinterpret_cast<std::uintptr_t>(dst.data()) + kPage;
      const std::uintptr_t want = (reinterpret_cast<std::uintptr_t>(from) + distance) % kPage;
      const std::uintptr_t at = base - base % kPage + want;
      std::uint8_t* to = dst.data() + (at - reinterpret_cast<std::uintptr_t>(dst.data()));
      EXPECT_EQ(copy_aliases(to, from, n), n >= kCopyCheckedFrom && distance >= 1 && distance < 32)
          << n << " bytes, " << distance << " apart";
      copy_bytes(to, from, n);
      ASSERT_TRUE(std::equal(from, from + n, to)) << n << " bytes, " << distance << " apart";
      const std::size_t before = static_cast<std::size_t>(to - dst.data());
      EXPECT_TRUE(std::all_of(dst.begin(), dst.begin() + before, [](auto b) { return b == 0xee; }));
      EXPECT_TRUE(
          std::all_of(dst.begin() + before + n, dst.end(), [](auto b) { return b == 0xee; }))
          << n << " bytes, " << distance << " apart";
    }
  }
}

}  // namespace
}  // namespace halvo::libp2p::detail
