// Storage-key derivation, encrypted fields and identity generation.
#include "crypto/storage_crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/base64.h"
#include "crypto/aead.h"
#include "crypto/test_hex.h"

namespace halvo::crypto {
namespace {

using core::AppError;
using core::AppErrorKind;
using testing::hex;
using testing::to_hex;

const core::Bytes kKey(32, 0x5a);

TEST(DeriveStorageKey, MatchesTheReferenceArgon2Command) {
  // echo -n "correct horse" | argon2 0123456789abcdef -id -t 2 -k 19456 -p 1 -l 32 -v 13 -r
  auto key =
      derive_storage_key(core::as_bytes("correct horse"), core::as_bytes("0123456789abcdef"));
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(key->view()),
            "ae4d8c8b713876044c8347c76986a9b5655944aaacfffe9bea4dff9e7b6a1899");
}

TEST(DeriveStorageKey, SaltOfAnyOtherLengthIsWrongPassword) {
  for (std::size_t length : {0, 1, 8, 15, 17, 32}) {
    auto key = derive_storage_key(core::as_bytes("pw"), core::Bytes(length, 1));
    ASSERT_FALSE(key) << length;
    EXPECT_EQ(key.error(), AppError(AppErrorKind::WrongPassword)) << length;
  }
  // The empty password is still a password.
  EXPECT_TRUE(derive_storage_key({}, core::Bytes(16, 1)));
}

TEST(DeriveStorageKey, RandomSaltsDiffer) {
  EXPECT_NE(random_salt16(), random_salt16());
}

TEST(EncryptedField, RoundTripsTextsAndUsesFreshNonces) {
  const std::string_view texts[] = {"", "a", "hello, world", "Grüße, 世界 🙂",
                                    std::string_view("nul\0inside", 10)};
  for (std::string_view text : texts) {
    auto field = encrypt_field(kKey, text);
    ASSERT_TRUE(field);
    auto again = encrypt_field(kKey, text);
    ASSERT_TRUE(again);
    EXPECT_NE(*field, *again);
    auto opened = decrypt_field(kKey, *field);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, text);
  }
}

// The joined form is sealed and coded in pieces of 48 KiB: sizes around the piece boundaries
// give the text of nonce and whole ciphertext, which opens to the bytes.
TEST(EncryptedField, LargeFieldsAcrossPieceBoundaries) {
  constexpr std::size_t kPiece = 3 * 16 * 1024;
  for (std::size_t size : {std::size_t{1}, kPiece - 1, kPiece, kPiece + 1, kPiece + 2,
                           2 * kPiece - 16, 2 * kPiece, 3 * kPiece + 7}) {
    core::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    }
    auto field = encrypt_bytes_joined(kKey, bytes);
    ASSERT_TRUE(field) << size;
    const std::size_t colon = field->find(':');
    ASSERT_EQ(colon, 16u) << size;
    const auto nonce = core::base64_decode(field->substr(0, colon));
    const auto sealed = core::base64_decode(field->substr(colon + 1));
    ASSERT_TRUE(nonce && sealed) << size;
    // The ciphertext is the one-shot seal under the same nonce.
    auto expected = chacha20poly1305_seal(kKey, *nonce, {}, bytes);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*sealed, *expected) << size;
    auto opened = decrypt_field_parts(kKey, field->substr(0, colon), field->substr(colon + 1));
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(*opened, bytes) << size;
  }
}

TEST(EncryptedField, EmptyTextHasTheBareTagForm) {
  auto field = encrypt_field(kKey, "");
  ASSERT_TRUE(field);
  ASSERT_EQ(field->size(), 16u + 1 + 24);
  EXPECT_EQ((*field)[16], ':');
  EXPECT_EQ(core::base64_decode(field->substr(17))->size(), 16u);
}

TEST(EncryptedField, EveryMalformedOrTamperedTextFailsTheSameWay) {
  const std::string good = *encrypt_field(kKey, "secret column value");
  const std::size_t colon = good.find(':');
  auto flip_char = [&](std::size_t index) {
    std::string text = good;
    // Replace one base64 digit by another: the text stays valid base64, the bytes change.
    text[index] = text[index] == 'A' ? 'B' : 'A';
    return text;
  };
  const std::string eight_byte_nonce = core::base64_encode(core::Bytes(8, 1)) + good.substr(colon);
  const std::string invalid_utf8 = *encrypt_bytes_joined(kKey, hex("c328ff"));
  struct Row {
    const char* name;
    core::Bytes key;
    std::string field;
  };
  const Row rows[] = {
      {"empty", kKey, ""},
      {"no colon", kKey, good.substr(0, colon) + good.substr(colon + 1)},
      {"colon only", kKey, ":"},
      {"8-byte nonce", kKey, eight_byte_nonce},
      {"non-canonical nonce padding", kKey, good.substr(0, colon - 1) + "=" + good.substr(colon)},
      {"whitespace", kKey, good.substr(0, colon) + ": " + good.substr(colon + 1)},
      {"nonce changed", kKey, flip_char(2)},
      {"ciphertext changed", kKey, flip_char(colon + 2)},
      {"tag changed", kKey, flip_char(good.size() - 4)},
      {"ciphertext truncated", kKey, good.substr(0, good.size() - 4)},
      {"wrong key", core::Bytes(32, 0x5b), good},
      {"short key", core::Bytes(16, 0x5a), good},
      {"plaintext not UTF-8", kKey, invalid_utf8},
  };
  for (const Row& row : rows) {
    auto opened = decrypt_field(row.key, row.field);
    ASSERT_FALSE(opened) << row.name;
    EXPECT_EQ(opened.error(), AppError(AppErrorKind::MessageDecryptionFailed)) << row.name;
  }
  // Byte strings are read without the UTF-8 rule.
  const std::size_t split = invalid_utf8.find(':');
  auto bytes =
      decrypt_field_parts(kKey, invalid_utf8.substr(0, split), invalid_utf8.substr(split + 1));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, hex("c328ff"));
}

TEST(EncryptedField, TwoPartFormMatchesTheJoinedForm) {
  const core::Bytes jpeg = hex("ffd8ffe000104a46494600");
  auto parts = encrypt_field_parts(kKey, jpeg);
  ASSERT_TRUE(parts);
  EXPECT_EQ(core::base64_decode(parts->nonce)->size(), 12u);
  auto opened = decrypt_field_parts(kKey, parts->nonce, parts->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, jpeg);
  auto joined = decrypt_field(kKey, parts->nonce + ":" + parts->ciphertext);
  ASSERT_FALSE(joined);  // not UTF-8
  EXPECT_EQ(decrypt_field_parts(kKey, parts->ciphertext, parts->nonce).error(),
            AppError(AppErrorKind::MessageDecryptionFailed));
  EXPECT_EQ(encrypt_field_parts(core::Bytes(31), jpeg).error(),
            AppError(AppErrorKind::MessageEncryptionFailed));
  EXPECT_EQ(encrypt_field(core::Bytes(0), "x").error(),
            AppError(AppErrorKind::MessageEncryptionFailed));
}

// One buffer reused chunk after chunk, as the receiver of an attachment reuses it: each open
// gives exactly what the fresh form gives, whatever the buffer held, and a failed open leaves
// no plaintext in it, neither the rejected one nor an earlier one. Sizes on both sides of the
// cipher's small-message path.
TEST(EncryptedField, TwoPartFormIntoAReusedBufferMatchesTheFreshForm) {
  struct Case {
    const char* what;
    std::size_t size;
    bool tampered;
  };
  const Case cases[] = {
      {"a large chunk", 300000, false},
      {"a smaller one after it", 262144, false},
      {"a rejected one after a larger", 70000, true},
      {"empty", 0, false},
      {"a few bytes", 5, false},
      {"a rejected small one", 40, true},
      {"the last short chunk", 100001, false},
  };
  core::Bytes reused(50, 0xee);  // stale content must not survive
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::Bytes plain(c.size);
    for (std::size_t i = 0; i < plain.size(); ++i) {
      plain[i] = static_cast<std::uint8_t>(0xa5 ^ (i * 7));
    }
    auto parts = encrypt_field_parts(kKey, plain);
    ASSERT_TRUE(parts);
    if (!c.tampered) {
      ASSERT_TRUE(decrypt_field_parts_into(kKey, parts->nonce, parts->ciphertext, reused));
      EXPECT_EQ(reused, plain);
      EXPECT_EQ(reused, *decrypt_field_parts(kKey, parts->nonce, parts->ciphertext));
      continue;
    }
    // A changed tag: the cipher may have written plaintext into the buffer before the check.
    core::Bytes sealed = *core::base64_decode(parts->ciphertext);
    sealed.back() ^= 1;
    const std::string damaged = core::base64_encode(sealed);
    EXPECT_EQ(decrypt_field_parts_into(kKey, parts->nonce, damaged, reused).error(),
              AppError(AppErrorKind::MessageDecryptionFailed));
    EXPECT_EQ(decrypt_field_parts(kKey, parts->nonce, damaged).error(),
              AppError(AppErrorKind::MessageDecryptionFailed));
    EXPECT_TRUE(reused.empty());
    // The buffer keeps its storage for the next chunk; none of it may still hold plaintext.
    const std::size_t kept = std::min(reused.capacity(), c.size);
    EXPECT_TRUE(std::all_of(reused.data(), reused.data() + kept, [](auto b) { return b == 0; }));
  }
  // Bad base64 and a wrong nonce fail the same way and leave the buffer empty.
  auto parts = encrypt_field_parts(kKey, core::Bytes(9, 1));
  ASSERT_TRUE(parts);
  for (const auto& [nonce, ciphertext] :
       {std::pair<std::string, std::string>{parts->nonce, "a!=="},
        std::pair<std::string, std::string>{"AAAA", parts->ciphertext},
        std::pair<std::string, std::string>{parts->nonce, "AAAA"}}) {
    ASSERT_TRUE(decrypt_field_parts_into(kKey, parts->nonce, parts->ciphertext, reused));
    EXPECT_EQ(decrypt_field_parts_into(kKey, nonce, ciphertext, reused).error(),
              AppError(AppErrorKind::MessageDecryptionFailed));
    EXPECT_TRUE(reused.empty());
  }
}

TEST(DecodeBase64Std, StrictWithItsOwnError) {
  EXPECT_EQ(*decode_base64_std("aGk="), core::to_bytes("hi"));
  for (std::string_view bad : {"aGk", "aGl=", "aG k=", "aGk==", "aG-="}) {
    auto bytes = decode_base64_std(bad);
    ASSERT_FALSE(bytes) << bad;
    EXPECT_EQ(bytes.error(), AppError::internal("invalid base64")) << bad;
  }
}

TEST(GenerateIdentityKeys, StoredTextsRebuildTheSameKeyPair) {
  auto identity = generate_identity_keys(kKey);
  ASSERT_TRUE(identity);
  ASSERT_EQ(identity->public_key.size(), 44u);
  const auto public_key = core::base64_decode(identity->public_key);
  ASSERT_TRUE(public_key);
  EXPECT_EQ(*public_key, core::Bytes(identity->signing_key.public_key().begin(),
                                     identity->signing_key.public_key().end()));
  EXPECT_EQ(identity->fingerprint, public_key_fingerprint(*public_key));
  EXPECT_EQ(identity->fingerprint.size(), 32u);

  // The unlock path: open the field, base64-decode the seed, rebuild the pair.
  auto seed_text = decrypt_field(kKey, identity->encrypted_private_key);
  ASSERT_TRUE(seed_text);
  EXPECT_EQ(seed_text->size(), 44u);
  auto seed = core::base64_decode(*seed_text);
  ASSERT_TRUE(seed && seed->size() == 32);
  const Ed25519KeyPair rebuilt = identity_keypair_from_seed(Ed25519SeedView(seed->data(), 32));
  EXPECT_EQ(rebuilt.public_key(), identity->signing_key.public_key());

  EXPECT_NE(generate_identity_keys(kKey)->public_key, identity->public_key);
  EXPECT_EQ(generate_identity_keys(core::Bytes(8)).error(),
            AppError(AppErrorKind::MessageEncryptionFailed));
}

}  // namespace
}  // namespace halvo::crypto
