// The pool of received chunks' plaintext buffers: what comes back holds no plaintext, and the
// pool keeps only a bounded number of buffers of a bounded size.
#include "storage/chunk_buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace halvo::storage::detail {
namespace {

bool all_zero(const core::Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
}

// Empties the process-wide pool, so that each case starts from nothing kept.
void drain() {
  while (take_chunk_buffer().capacity() > 0) {
  }
}

TEST(ChunkBufferPool, AGivenBufferComesBackWipedWithItsStorage) {
  drain();
  core::Bytes plain(262144, 0x5c);
  const auto* storage = plain.data();
  give_chunk_buffer(std::move(plain));
  core::Bytes again = take_chunk_buffer();
  EXPECT_EQ(again.data(), storage);  // the same memory, already faulted in
  EXPECT_EQ(again.size(), 262144u);
  EXPECT_TRUE(all_zero(again));
  EXPECT_EQ(take_chunk_buffer().capacity(), 0u);  // nothing else was kept
}

TEST(ChunkBufferPool, KeepsABoundedNumberOfBuffersOfABoundedSize) {
  drain();
  give_chunk_buffer(core::Bytes(kChunkBufferMaxCapacity + 1, 1));  // too large: freed
  give_chunk_buffer(core::Bytes());                                // nothing to keep
  EXPECT_EQ(take_chunk_buffer().capacity(), 0u);
  for (std::size_t i = 0; i < kChunkBuffersKept + 3; ++i) {
    give_chunk_buffer(core::Bytes(1000, 7));
  }
  std::vector<core::Bytes> taken;
  for (core::Bytes b = take_chunk_buffer(); b.capacity() > 0; b = take_chunk_buffer()) {
    EXPECT_TRUE(all_zero(b));
    taken.push_back(std::move(b));
  }
  EXPECT_EQ(taken.size(), kChunkBuffersKept);
}

}  // namespace
}  // namespace halvo::storage::detail
