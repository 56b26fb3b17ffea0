// SHA-256 and HKDF-SHA256 against FIPS 180-4 and RFC 5869 vectors.
#include <gtest/gtest.h>

#include "crypto/hkdf.h"
#include "crypto/sha256.h"
#include "crypto/test_hex.h"

namespace halvo::crypto {
namespace {

using testing::hex;
using testing::to_hex;

// The hasher outlives the loop, so each row after the first also depends on the previous finish().
// The empty row makes no update() call at all, which checks finish() on a newly built hasher.
TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  struct Row {
    std::string_view message;
    std::string_view digest;
  };
  // The last message is 56 bytes long. SHA-256 padding adds at least 9 more, and 56 + 9 = 65
  // exceeds the 64-byte block, so this row needs a second block.
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  Sha256 hasher;
  for (const Row& row : rows) {
    EXPECT_EQ(to_hex(sha256(core::as_bytes(row.message))), row.digest);
    // Byte-by-byte updates on a reused hasher: finish() must reset the state.
    for (char c : row.message) {
      hasher.update(core::as_bytes(std::string_view(&c, 1)));
    }
    EXPECT_EQ(to_hex(hasher.finish()), row.digest);
  }
}

TEST(HkdfSha256, Rfc5869Vectors) {
  struct Row {
    const char* name;
    core::Bytes ikm;
    core::Bytes salt;
    core::Bytes info;
    // Counts output bytes, so okm holds twice as many hex digits: 42 bytes give 84.
    std::size_t length;
    std::string_view okm;
  };
  // HKDF-SHA256 builds output from 32-byte blocks. A length of 42 uses one whole block and 10
  // bytes of the next, while 64 uses two whole blocks.
  const Row rows[] = {
      {"case 1", hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
       hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 3: empty salt and info",
       hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      // Empty input keying material (as in a Noise Split); value from python-cryptography.
      {"empty ikm",
       {},
       core::to_bytes("salt"),
       {},
       64,
       "3575f53d43a910da7c16d7ec27dce663b83bb193d183b5eb3c3bdab69e35efed5fe036d5d890c75b010984f3cf8"
       "3"
       "8fdf0f01cc10d077de294fa1755816a4478e"},
  };
  for (const Row& row : rows) {
    auto okm = hkdf_sha256(row.ikm, row.salt, row.info, row.length);
    // A fatal assertion, because the next line dereferences okm.
    ASSERT_TRUE(okm) << row.name;
    EXPECT_EQ(to_hex(okm->view()), row.okm) << row.name;
  }
}

TEST(HkdfSha256, OutputLengthLimits) {
  const core::Bytes ikm(32, 7);
  EXPECT_TRUE(hkdf_sha256(ikm, {}, {}, kHkdfSha256MaxOutput));
  // The limit itself is accepted above, so these are the nearest refused lengths on either side of
  // the valid range. The braces make both list elements std::size_t, which deducing the list type
  // requires.
  for (std::size_t length : {std::size_t{0}, kHkdfSha256MaxOutput + 1}) {
    auto okm = hkdf_sha256(ikm, {}, {}, length);
    ASSERT_FALSE(okm) << length;
    EXPECT_EQ(okm.error().kind(), core::AppErrorKind::Internal);
  }
}

}  // namespace
}  // namespace halvo::crypto
