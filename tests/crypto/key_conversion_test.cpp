// Ed25519-to-X25519 conversions: the converted secret and public key belong together, two
// identities agree on one shared secret, and unusable public keys are refused.
#include "crypto/key_conversion.h"

#include <gtest/gtest.h>

#include "crypto/test_hex.h"

namespace halvo::crypto {
namespace {

using testing::hex;
using testing::to_hex;

Ed25519SeedView seed_of(const Ed25519KeyPair& pair) {
  return Ed25519SeedView(pair.seed().data(), kEd25519SeedSize);
}

TEST(KeyConversion, Rfc8032KeyMapsToTheMontgomeryFormOfItsSecret) {
  // RFC 8032 section 7.1 test 1; the u-coordinate was computed independently as (1+y)/(1-y).
  const core::Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Ed25519KeyPair pair = Ed25519KeyPair::from_seed(Ed25519SeedView(seed.data(), 32));
  auto converted = ed25519_public_to_x25519(pair.public_key());
  ASSERT_TRUE(converted);
  EXPECT_EQ(to_hex(*converted), "d85e07ec22b0ad881537c2f44d662d1a143cf830c57aca4305d85c7a90f6b62e");
  auto from_secret = x25519_from_secret(ed25519_seed_to_x25519(seed_of(pair)).view());
  ASSERT_TRUE(from_secret);
  EXPECT_EQ(from_secret->public_key, *converted);
}

TEST(KeyConversion, TwoIdentitiesAgreeOnOneSharedSecret) {
  const Ed25519KeyPair alice = Ed25519KeyPair::generate();
  const Ed25519KeyPair bob = Ed25519KeyPair::generate();
  auto alice_x = ed25519_public_to_x25519(alice.public_key());
  auto bob_x = ed25519_public_to_x25519(bob.public_key());
  ASSERT_TRUE(alice_x && bob_x);
  auto ab = x25519_shared_secret(ed25519_seed_to_x25519(seed_of(alice)).view(), *bob_x);
  auto ba = x25519_shared_secret(ed25519_seed_to_x25519(seed_of(bob)).view(), *alice_x);
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(ab->equals(ba->view()));
}

TEST(KeyConversion, RefusesUnusablePublicKeys) {
  const core::Bytes rows[] = {
      core::Bytes(31, 1),
      core::Bytes(33, 1),
      // y = 2 has no x on the curve.
      hex("0200000000000000000000000000000000000000000000000000000000000000"),
      // The identity point (order 1) and the point of order 2 (y = -1).
      hex("0100000000000000000000000000000000000000000000000000000000000000"),
      hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
  };
  for (const core::Bytes& key : rows) {
    auto converted = ed25519_public_to_x25519(key);
    ASSERT_FALSE(converted) << to_hex(key);
    EXPECT_EQ(converted.error().kind(), core::AppErrorKind::Internal);
  }
}

}  // namespace
}  // namespace halvo::crypto
