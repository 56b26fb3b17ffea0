// X25519 against RFC 7748 sections 5.2 and 6.1.
#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include "crypto/test_hex.h"

namespace halvo::crypto {
namespace {

using testing::hex;
using testing::to_hex;

// Checks X25519 key agreement against published vectors, between freshly generated pairs, and on
// peers and secrets that must be refused. A pair comes from x25519_from_secret or x25519_generate;
// one side's secret and the other side's public key then go into x25519_shared_secret. That call
// can fail, so its result is tested before it is read.
TEST(X25519, Rfc7748ScalarMultiplication) {
  struct Row {
    std::string_view scalar;
    std::string_view u;
    std::string_view out;
  };
  const Row rows[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The top bit of this u is set and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Row& row : rows) {
    auto shared = x25519_shared_secret(hex(row.scalar), hex(row.u));
    ASSERT_TRUE(shared);
    EXPECT_EQ(to_hex(shared->view()), row.out);
  }
}

TEST(X25519, Rfc7748DiffieHellman) {
  auto alice =
      x25519_from_secret(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob =
      x25519_from_secret(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  // Deriving a pair can fail too, as the 16-byte secret in the last test shows, so both results
  // are tested before use.
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(to_hex(alice->public_key),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob->public_key),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string_view expected =
      "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side joins its own secret with the other's public key, and both orders must reach the
  // same bytes.
  auto ab = x25519_shared_secret(alice->secret_key.view(), bob->public_key);
  auto ba = x25519_shared_secret(bob->secret_key.view(), alice->public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(ab->view()), expected);
  EXPECT_EQ(to_hex(ba->view()), expected);
}

TEST(X25519, GeneratedPairsAgreeAndDiffer) {
  X25519KeyPair a = x25519_generate();
  X25519KeyPair b = x25519_generate();
  // If both calls gave the same pair, ab and ba would be the same computation and their agreement
  // would prove nothing.
  EXPECT_NE(a.public_key, b.public_key);
  auto ab = x25519_shared_secret(a.secret_key.view(), b.public_key);
  auto ba = x25519_shared_secret(b.secret_key.view(), a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(ab->equals(ba->view()));
}

TEST(X25519, RefusesSmallOrderPeersAndBadLengths) {
  const core::Bytes secret(32, 0x42);
  // The first three points have an order that divides 8. A clamped scalar is a multiple of 8, so
  // the shared secret would be all zeros whatever the secret key. The last two rows sit one byte
  // either side of the 32-byte length.
  const core::Bytes rows[] = {
      core::Bytes(32, 0),                                                       // u = 0
      hex("0100000000000000000000000000000000000000000000000000000000000000"),  // u = 1
      hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // u = p - 1
      core::Bytes(31, 9),
      core::Bytes(33, 9),
  };
  for (const core::Bytes& peer : rows) {
    auto shared = x25519_shared_secret(secret, peer);
    ASSERT_FALSE(shared) << to_hex(peer);
    // Bad points and bad lengths give the same error kind, so a caller cannot tell them apart by
    // it.
    EXPECT_EQ(shared.error().kind(), core::AppErrorKind::Internal);
  }
  EXPECT_FALSE(x25519_from_secret(core::Bytes(16)));
}

}  // namespace
}  // namespace halvo::crypto
