// Ed25519 against RFC 8032 section 7.1, the exact acceptance rules of the signature check, and
// the public-key fingerprint.
#include "crypto/signature.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/base64.h"
#include "crypto/test_hex.h"

namespace halvo::crypto {
namespace {

using testing::hex;
using testing::to_hex;

// Pins Ed25519 signing and checking to published vectors, to an exact list of accepted and refused
// inputs, and to fixed text forms of signatures and key fingerprints. Hex rows become bytes,
// seed_of turns a seed into the view from which a key pair is built, and what the pair signs is
// compared as hex or handed to verify_ed25519_signature. The vector table is shared: later tests
// take rows 0 and 2 by index, so reordering it changes what they check. seed_of tests no length,
// so its argument must hold at least kEd25519SeedSize bytes.
Ed25519SeedView seed_of(const core::Bytes& bytes) {
  return Ed25519SeedView(bytes.data(), kEd25519SeedSize);
}

// All fields are hex text and are compared as text with the output of to_hex, so new rows must use
// the same lowercase digits.
struct Rfc8032Row {
  std::string_view seed;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

// The messages are 0, 1 and 2 bytes long. Each signature is one 128-digit literal, 64 bytes, split
// over two source lines.
const Rfc8032Row kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032KeyGenerationSigningAndVerification) {
  for (const Rfc8032Row& row : kRfc8032) {
    const core::Bytes seed = hex(row.seed);
    const Ed25519KeyPair pair = identity_keypair_from_seed(seed_of(seed));
    EXPECT_EQ(to_hex(pair.public_key()), row.public_key);
    EXPECT_TRUE(pair.seed().equals(seed));
    const core::Bytes message = hex(row.message);
    // Ed25519 derives its nonce from the seed and the message rather than from a random source, so
    // signing can be held to one exact result.
    EXPECT_EQ(to_hex(pair.sign(message)), row.signature);
    // The key and signature come from the table, not from the pair above, so the verifier is
    // tested independently of key generation and signing.
    EXPECT_TRUE(verify_ed25519_signature(hex(row.public_key), message, hex(row.signature)));
  }
}

TEST(Ed25519, GeneratedPairsSignAndRebuildFromTheirSeed) {
  const Ed25519KeyPair pair = Ed25519KeyPair::generate();
  const Ed25519KeyPair rebuilt =
      Ed25519KeyPair::from_seed(Ed25519SeedView(pair.seed().data(), kEd25519SeedSize));
  EXPECT_EQ(rebuilt.public_key(), pair.public_key());
  // A second generated pair must have another key; a generator that returned a constant would pass
  // the checks around this one.
  EXPECT_NE(Ed25519KeyPair::generate().public_key(), pair.public_key());
  const core::Bytes message = core::to_bytes("signed bytes");
  // Signing with one pair and verifying under the other's key shows that the rebuilt private half
  // matches too, not just the public key.
  EXPECT_TRUE(verify_ed25519_signature(pair.public_key(), message, rebuilt.sign(message)));
  EXPECT_EQ(pair.clone().public_key(), pair.public_key());

  // A copy owns its seed: it signs as the pair did once the pair is gone (its seed wiped).
  std::optional<Ed25519KeyPair> original(Ed25519KeyPair::generate());
  // Taken before the reset below, after which the original can no longer be asked for its key.
  const Ed25519PublicKey key = original->public_key();
  const Ed25519KeyPair copy = original->clone();
  original.reset();
  EXPECT_EQ(copy.public_key(), key);
  EXPECT_TRUE(verify_ed25519_signature(key, message, copy.sign(message)));
}

// Acceptance table. The lenient rows are what OpenSSL's cofactorless check accepts and a strict
// verifier (libsodium) refuses; the records depend on exactly this behaviour.
TEST(Ed25519, VerificationAcceptsAndRefusesExactly) {
  // Row 0 signs the empty message, which is why the rows below pass {} as the message unless they
  // change it.
  const Rfc8032Row& v = kRfc8032[0];
  const core::Bytes key = hex(v.public_key);
  const core::Bytes signature = hex(v.signature);
  // The identity point, and the same point with y encoded as p + 1 (not reduced).
  const core::Bytes identity =
      hex("0100000000000000000000000000000000000000000000000000000000000000");
  // In little-endian order p = 2^255 - 19 starts with byte ed, so p + 1 starts with ee. Reduced
  // mod p it is y = 1, the value in identity.
  const core::Bytes identity_unreduced =
      hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // R = identity, S = 0: [0]B - [k]A is the identity for any message when A has order 1.
  core::Bytes trivial = identity;
  // The 32 bytes of the point stay as R and the 32 zeros added here are S. R keeps the reduced
  // encoding even when the key beside it is the unreduced one.
  trivial.resize(64, 0);

  // R is unchanged. In S the first byte is 5f + ed = 14c, so 4c with a carry, and the last is 0b +
  // 10 = 1b. Accepting it would give one message a second valid signature that anyone could
  // compute from the first.
  auto with_s_plus_l = [&] {
    // S + L, written little-endian: the equation still holds for S mod L.
    return hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fb"
        "f29380d25bf5f0595bbe24655141438e7a101b");
  };
  // Keeps R and replaces S. The argument must be 64 hex digits, or the row would be refused for
  // its length instead of for its S.
  auto with_s = [&](std::string_view s) {
    core::Bytes out(signature.begin(), signature.begin() + 32);
    const core::Bytes tail = hex(s);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Works on its own copy, so the shared signature stays intact for the other rows. Index 0 falls
  // in R (bytes 0 to 31) and index 40 in S (bytes 32 to 63).
  auto changed = [](core::Bytes bytes, std::size_t index) {
    bytes[index] ^= 0x01;
    return bytes;
  };

  // The key and signature are variable-length bytes so that a row can hold a wrong length.
  struct Row {
    const char* name;
    core::Bytes key;
    core::Bytes message;
    core::Bytes signature;
    bool valid;
  };
  // Each refused row differs from the valid one in a single argument, so a failure points to the
  // rule named in that row.
  const Row rows[] = {
      {"valid", key, {}, signature, true},
      {"31-byte key", core::Bytes(key.begin(), key.end() - 1), {}, signature, false},
      {"33-byte key",
       [&] {
         auto k = key;
         k.push_back(0);
         return k;
       }(),
       {},
       signature,
       false},
      {"63-byte signature", key, {}, core::Bytes(signature.begin(), signature.end() - 1), false},
      {"65-byte signature",
       key,
       {},
       [&] {
         auto s = signature;
         s.push_back(0);
         return s;
       }(),
       false},
      {"message changed", key, core::to_bytes("x"), signature, false},
      {"R changed", key, {}, changed(signature, 0), false},
      {"S changed", key, {}, changed(signature, 40), false},
      {"S + L", key, {}, with_s_plus_l(), false},
      {"S = L",
       key,
       {},
       with_s("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"),
       false},
      {"key y = 2 has no x on the curve",
       hex("0200000000000000000000000000000000000000000000000000000000000000"),
       {},
       signature,
       false},
      {"small-order key, trivial signature", identity, core::to_bytes("any message"), trivial,
       true},
      {"unreduced y, trivial signature", identity_unreduced, core::to_bytes("other"), trivial,
       true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(verify_ed25519_signature(row.key, row.message, row.signature), row.valid) << row.name;
  }
}

TEST(Ed25519, SignTextIsPaddedBase64OfTheSignature) {
  const Rfc8032Row& v = kRfc8032[2];
  const core::Bytes seed = hex(v.seed);
  const Ed25519KeyPair pair = Ed25519KeyPair::from_seed(seed_of(seed));
  const std::string text = sign_text_ed25519(pair, hex(v.message));
  // 64 bytes are 21 groups of three and one byte over: 22 groups of four characters make 88, and
  // the last group ends in two padding signs.
  ASSERT_EQ(text.size(), 88u);
  EXPECT_EQ(text.substr(86), "==");
  const auto decoded = core::base64_decode(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(to_hex(*decoded), v.signature);
  EXPECT_TRUE(verify_ed25519_signature(pair.public_key(), hex(v.message), *decoded));
}

TEST(Fingerprint, FirstHalfOfSha256InLowercaseHex) {
  struct Row {
    core::Bytes input;
    std::string_view fingerprint;
  };
  // Half of the 32-byte digest is 16 bytes, so 32 digits. The inputs are 3, 0 and 32 bytes long:
  // the function hashes what it is given and does not insist on the length of a key.
  const Row rows[] = {
      {core::to_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223"},
      {{}, "e3b0c44298fc1c149afbf4c8996fb924"},
      {core::Bytes(32, 0), "66687aadf862bd776c8fc18b8e9f8e20"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(public_key_fingerprint(row.input), row.fingerprint);
  }
}

TEST(Fingerprint, AppendHexBytesExtendsInPlace) {
  std::string text = "id:";
  // The prefix must survive, and bytes below 0x10 keep their leading zero: 00 0f ff becomes
  // 000fff.
  append_hex_bytes(hex("000fff"), text);
  EXPECT_EQ(text, "id:000fff");
  append_hex_bytes({}, text);
  EXPECT_EQ(text, "id:000fff");
}

}  // namespace
}  // namespace halvo::crypto
