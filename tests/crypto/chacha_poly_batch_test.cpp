// The small-message ChaCha20-Poly1305 against libsodium as the oracle: every compiled variant of
// the block function, Poly1305 at the keys and messages that stress its carries and its final
// reduction, and the AEAD at every size one batch covers.
#include "crypto/detail/chacha_poly_batch.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/random.h"

namespace halvo::crypto::detail {
namespace {

TEST(ChaChaPolyBatch, EveryBlockFunctionVariantGivesLibsodiumsKeystream) {
  ASSERT_FALSE(chacha20_blocks8_variants().empty());
  EXPECT_STREQ(chacha20_blocks8_variants().back().name, "baseline");
  const std::uint32_t counters[] = {0, 1, 7, 1000, 0x7fffffff, 0xfffffff0};
  for (const Blocks8Variant& variant : chacha20_blocks8_variants()) {
    for (const std::uint32_t counter : counters) {
      const core::Bytes key = random_bytes(32);
      const core::Bytes nonce = random_bytes(12);
      std::uint8_t ours[512];
      variant.run(key.data(), nonce.data(), counter, 8, ours);
      std::uint8_t expected[512] = {};
      ASSERT_EQ(crypto_stream_chacha20_ietf_xor_ic(expected, expected, sizeof expected,
                                                   nonce.data(), counter, key.data()),
                0);
      EXPECT_EQ(std::memcmp(ours, expected, sizeof ours), 0)
          << variant.name << " at counter " << counter;
    }
  }
  // The dispatching entry runs the first variant.
  const core::Bytes key(32, 0x11);
  const core::Bytes nonce(12, 0x22);
  std::uint8_t first[512], dispatched[512];
  chacha20_blocks8_variants().front().run(key.data(), nonce.data(), 3, 8, first);
  chacha20_blocks8(key.data(), nonce.data(), 3, 8, dispatched);
  EXPECT_EQ(std::memcmp(first, dispatched, sizeof first), 0);
}

// Asked for fewer than eight blocks, a variant writes exactly those, the keystream's first
// blocks, and leaves the bytes after them as they were.
TEST(ChaChaPolyBatch, EveryVariantWritesOnlyTheBlocksAskedFor) {
  const core::Bytes key = random_bytes(32);
  const core::Bytes nonce = random_bytes(12);
  std::uint8_t expected[512] = {};
  ASSERT_EQ(crypto_stream_chacha20_ietf_xor_ic(expected, expected, sizeof expected, nonce.data(), 5,
                                               key.data()),
            0);
  for (const Blocks8Variant& variant : chacha20_blocks8_variants()) {
    for (std::size_t blocks = 1; blocks <= 8; ++blocks) {
      std::uint8_t ours[512];
      std::memset(ours, 0xa5, sizeof ours);
      variant.run(key.data(), nonce.data(), 5, blocks, ours);
      EXPECT_EQ(std::memcmp(ours, expected, 64 * blocks), 0) << variant.name << ", " << blocks;
      EXPECT_TRUE(std::all_of(ours + 64 * blocks, ours + sizeof ours,
                              [](std::uint8_t b) { return b == 0xa5; }))
          << variant.name << ", " << blocks;
    }
  }
}

// r and s at their extremes and messages of 0xff bytes drive the accumulator to its largest
// limbs and to values at and just above 2^130 - 5, where the final reduction must subtract it.
TEST(ChaChaPolyBatch, Poly1305AgreesWithLibsodiumAtItsCarriesAndFinalReduction) {
  struct Key {
    const char* name;
    core::Bytes bytes;
  };
  core::Bytes r_one(32, 0);
  r_one[0] = 1;
  core::Bytes r_max(32, 0xff);  // clamped to the largest r; s all ones carries out of 2^128
  core::Bytes r_zero_s_max(32, 0);
  std::memset(r_zero_s_max.data() + 16, 0xff, 16);
  const Key keys[] = {{"r=1", r_one},
                      {"r max, s max", r_max},
                      {"r=0, s max", r_zero_s_max},
                      {"random", random_bytes(32)}};
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 64, 100, 255, 256, 1000};
  for (const Key& key : keys) {
    for (const std::size_t size : sizes) {
      for (const bool all_ones : {true, false}) {
        const core::Bytes message = all_ones ? core::Bytes(size, 0xff) : random_bytes(size);
        std::uint8_t ours[16], expected[16];
        poly1305(key.bytes.data(), message, ours);
        ASSERT_EQ(
            crypto_onetimeauth_poly1305(expected, message.data(), message.size(), key.bytes.data()),
            0);
        EXPECT_EQ(std::memcmp(ours, expected, 16), 0)
            << key.name << ", " << size << (all_ones ? " bytes of 0xff" : " random bytes");
      }
    }
  }
}

// Every plaintext size a batch covers, with associated data of lengths around the 16-byte
// padding: the sealed bytes are libsodium's, they open again (also in place), and a single
// changed bit anywhere is refused with out left as it was.
TEST(ChaChaPolyBatch, EverySizeSealsAndOpensAsLibsodiumDoes) {
  const core::Bytes key = random_bytes(32);
  const std::size_t ad_sizes[] = {0, 1, 15, 16, 17, 40};
  std::uint64_t counter = 0;
  for (std::size_t size = 0; size <= kBatchMessageMax; ++size) {
    for (const std::size_t ad_size : ad_sizes) {
      const std::string where = std::to_string(size) + " bytes, ad " + std::to_string(ad_size);
      core::Bytes nonce(12, 0);
      ++counter;
      std::memcpy(nonce.data() + 4, &counter, sizeof counter);
      const core::Bytes ad = random_bytes(ad_size);
      const core::Bytes plaintext = random_bytes(size);

      core::Bytes expected(size + 16);
      ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(
                    expected.data(), nullptr, plaintext.data(), size, ad.data(), ad.size(), nullptr,
                    nonce.data(), key.data()),
                0);
      core::Bytes sealed(size + 16);
      seal_batch(key.data(), nonce.data(), ad, plaintext, sealed.data(), sealed.data() + size);
      ASSERT_EQ(sealed, expected) << where;

      core::Bytes in_place = plaintext;
      in_place.resize(size + 16);
      seal_batch(key.data(), nonce.data(), ad, core::ByteView(in_place).first(size),
                 in_place.data(), in_place.data() + size);
      ASSERT_EQ(in_place, expected) << where;
      ASSERT_TRUE(open_batch(key.data(), nonce.data(), ad, core::ByteView(in_place).first(size),
                             in_place.data() + size, in_place.data()))
          << where;
      ASSERT_TRUE(std::equal(plaintext.begin(), plaintext.end(), in_place.begin())) << where;

      // Every bit of a short message, its tag and its ad; a few spread over longer ones.
      const std::size_t total_bits = (size + 16 + ad_size) * 8;
      const std::size_t step = size < 40 ? 1 : total_bits / 23 + 1;
      for (std::size_t bit = 0; bit < total_bits; bit += step) {
        core::Bytes damaged = expected;
        core::Bytes damaged_ad = ad;
        const std::size_t byte = bit / 8;
        if (byte < damaged.size()) {
          damaged[byte] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        } else {
          damaged_ad[byte - damaged.size()] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        core::Bytes out(size, 0xaa);
        ASSERT_FALSE(open_batch(key.data(), nonce.data(), damaged_ad,
                                core::ByteView(damaged).first(size), damaged.data() + size,
                                out.data()))
            << where << ", bit " << bit;
        ASSERT_EQ(out, core::Bytes(size, 0xaa)) << where << ", bit " << bit;
      }
    }
  }
}

}  // namespace
}  // namespace halvo::crypto::detail
