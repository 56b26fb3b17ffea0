// Device keys and device descriptors: the exact signing text, signing, and each refusal of the
// verifier in its order.
#include "crypto/device.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/storage_crypto.h"

namespace halvo::crypto {
namespace {

using core::AppError;
using core::AppErrorKind;
using std::chrono::seconds;

const core::Bytes kStorageKey(32, 0x71);

std::chrono::system_clock::time_point at(std::string_view text) {
  return *core::parse_rfc3339(text);
}

DeviceDescriptor fields(std::int64_t version, std::optional<std::string> app_version) {
  DeviceDescriptor d;
  d.version = version;
  d.account_id = "QUNDT1VOVA==";
  d.device_id = "0123456789abcdef0123456789abcdef";
  d.device_signing_public_key = "REVWSUNF";
  d.device_peer_id = "12D3KooWPeer";
  d.issued_at = "2026-01-01T00:00:00+00:00";
  d.expires_at = "2026-01-31T00:00:00+00:00";
  d.registry_epoch = -3;
  d.app_version = std::move(app_version);
  return d;
}

TEST(DeviceDescriptorSigningText, FieldCountFollowsTheVersion) {
  const std::string base =
      "halvo-device-descriptor:v{V}|QUNDT1VOVA==|0123456789abcdef0123456789abcdef|REVWSUNF|"
      "12D3KooWPeer|2026-01-01T00:00:00+00:00|2026-01-31T00:00:00+00:00|-3";
  auto with_version = [&](std::string_view v) {
    std::string text = base;
    text.replace(text.find("{V}"), 3, v);
    return text;
  };
  struct Row {
    DeviceDescriptor descriptor;
    std::string text;
  };
  DeviceDescriptor piped = fields(2, "1|2");
  piped.device_peer_id = "a|b";
  std::string piped_text = with_version("2") + "|1|2";
  piped_text.replace(piped_text.find("12D3KooWPeer"), 12, "a|b");
  const Row rows[] = {
      // Version 1: eight fields, the app version ignored even when present.
      {fields(1, "9.9.9"), with_version("1")},
      // Version 2 without an app version: the ninth field is empty.
      {fields(2, std::nullopt), with_version("2") + "|"},
      {fields(2, "1.26.60"), with_version("2") + "|1.26.60"},
      {fields(7, "x"), with_version("7") + "|x"},
      {fields(-1, "x"), with_version("-1")},
      {piped, piped_text},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(device_descriptor_signing_text(row.descriptor), row.text);
  }
}

class DeviceDescriptorTest : public ::testing::Test {
 protected:
  const Ed25519KeyPair account_ = Ed25519KeyPair::generate();
  const std::string account_id_ = core::base64_encode(account_.public_key());
  const std::chrono::system_clock::time_point now_ = at("2026-03-01T12:00:00.5+00:00");

  DeviceDescriptor signed_descriptor() const {
    return sign_device_descriptor(account_, account_id_, "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1",
                                  "REVWSUNFS0VZ", "12D3KooWLocal", 42, now_);
  }
  DeviceDescriptor resigned(DeviceDescriptor d) const {
    d.signature_by_account =
        sign_text_ed25519(account_, core::as_bytes(device_descriptor_signing_text(d)));
    return d;
  }
};

TEST_F(DeviceDescriptorTest, SignsAVersionTwoDescriptorValidForThirtyDays) {
  const DeviceDescriptor d = signed_descriptor();
  EXPECT_EQ(d.version, 2);
  EXPECT_EQ(d.issued_at, "2026-03-01T12:00:00.500+00:00");
  EXPECT_EQ(d.expires_at, "2026-03-31T12:00:00.500+00:00");
  EXPECT_EQ(d.app_version, std::optional<std::string>("1.26.60"));
  EXPECT_EQ(d.registry_epoch, 42);
  EXPECT_EQ(d.signature_by_account.size(), 88u);
  EXPECT_TRUE(verify_device_descriptor(d, account_id_, now_));
  // Valid until the last instant before expiry, refused at it.
  const auto expiry = at(d.expires_at);
  EXPECT_TRUE(verify_device_descriptor(d, account_id_, expiry - std::chrono::nanoseconds(1)));
  EXPECT_EQ(verify_device_descriptor(d, account_id_, expiry).error(),
            AppError(AppErrorKind::InvalidSignature));
  // issued_at is not compared with now.
  EXPECT_TRUE(verify_device_descriptor(d, account_id_, now_ - seconds(86400)));
}

TEST_F(DeviceDescriptorTest, VerifierRefusalsInOrder) {
  const DeviceDescriptor good = signed_descriptor();
  const AppError invalid(AppErrorKind::InvalidSignature);
  const AppError bad_base64 = AppError::internal("invalid base64");
  auto change = [&](auto edit) {
    DeviceDescriptor d = good;
    edit(d);
    return d;
  };
  std::string lower_account = account_id_;
  for (char& c : lower_account) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string short_key = core::base64_encode(core::Bytes(31, 7));
  struct Row {
    const char* name;
    DeviceDescriptor descriptor;
    std::string expected_account;
    AppError error;
  };
  const Row rows[] = {
      {"version 0", change([](auto& d) { d.version = 0; }), account_id_, invalid},
      {"version 3", change([](auto& d) { d.version = 3; }), account_id_, invalid},
      {"version checked before decoding", change([](auto& d) {
         d.version = 3;
         d.account_id = "not base64!";
       }),
       "not base64!", invalid},
      {"account differs in case", good, lower_account, invalid},
      {"expiry unreadable", change([](auto& d) { d.expires_at = "soon"; }), account_id_, invalid},
      {"expired", change([](auto& d) { d.expires_at = "2026-03-01T12:00:00+00:00"; }), account_id_,
       invalid},
      {"account not base64", change([](auto& d) { d.account_id = "not base64!"; }), "not base64!",
       bad_base64},
      {"signature not base64", change([](auto& d) { d.signature_by_account = "%%"; }), account_id_,
       bad_base64},
      {"account key of 31 bytes", change([&](auto& d) { d.account_id = short_key; }), short_key,
       invalid},
      {"signature of 63 bytes",
       change([](auto& d) { d.signature_by_account = core::base64_encode(core::Bytes(63, 1)); }),
       account_id_, invalid},
      {"peer id changed", change([](auto& d) { d.device_peer_id = "12D3KooWOther"; }), account_id_,
       invalid},
      {"epoch changed", change([](auto& d) { d.registry_epoch = 43; }), account_id_, invalid},
      {"app version dropped", change([](auto& d) { d.app_version.reset(); }), account_id_, invalid},
      {"signed by another key", change([](auto& d) {
         d.signature_by_account = sign_text_ed25519(
             Ed25519KeyPair::generate(), core::as_bytes(device_descriptor_signing_text(d)));
       }),
       account_id_, invalid},
  };
  for (const Row& row : rows) {
    auto result = verify_device_descriptor(row.descriptor, row.expected_account, now_);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error(), row.error) << row.name;
  }
}

TEST_F(DeviceDescriptorTest, OlderAndUnversionedShapesVerifyOverTheirOwnText) {
  // A version-1 descriptor is checked over eight fields, whatever app_version it carries.
  DeviceDescriptor v1 = signed_descriptor();
  v1.version = 1;
  v1.app_version.reset();
  v1 = resigned(v1);
  v1.app_version = "added later";
  EXPECT_TRUE(verify_device_descriptor(v1, account_id_, now_));

  DeviceDescriptor bare = signed_descriptor();
  bare.app_version.reset();
  bare = resigned(bare);
  EXPECT_TRUE(verify_device_descriptor(bare, account_id_, now_));
  bare.app_version = "";
  EXPECT_TRUE(verify_device_descriptor(bare, account_id_, now_));  // same text: empty ninth field
}

TEST(DeviceKeys, GeneratedKeysReopenFromTheirSealedSeed) {
  auto keys = generate_device_keys(kStorageKey);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->device_id, public_key_fingerprint(keys->signing_key.public_key()));
  EXPECT_EQ(keys->device_signing_public_key.size(), 44u);
  EXPECT_EQ(
      *core::base64_decode(keys->device_signing_public_key),
      core::Bytes(keys->signing_key.public_key().begin(), keys->signing_key.public_key().end()));
  auto reopened = open_sealed_signing_key(kStorageKey, keys->encrypted_device_private_key);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->public_key(), keys->signing_key.public_key());

  // The identity's sealed seed has the same form.
  auto identity = generate_identity_keys(kStorageKey);
  ASSERT_TRUE(identity);
  EXPECT_EQ(open_sealed_signing_key(kStorageKey, identity->encrypted_private_key)->public_key(),
            identity->signing_key.public_key());

  EXPECT_EQ(generate_device_keys(core::Bytes(3)).error(),
            AppError(AppErrorKind::MessageEncryptionFailed));
}

TEST(DeviceKeys, SealedSeedRefusals) {
  struct Row {
    const char* name;
    std::string sealed;
    core::Bytes key;
    AppError error;
  };
  const Row rows[] = {
      {"wrong key", generate_device_keys(kStorageKey)->encrypted_device_private_key,
       core::Bytes(32, 0x72), AppError(AppErrorKind::MessageDecryptionFailed)},
      {"not a field", "garbage", kStorageKey, AppError(AppErrorKind::MessageDecryptionFailed)},
      {"seed text not base64", *encrypt_field(kStorageKey, "seed?"), kStorageKey,
       AppError::internal("invalid base64")},
      {"31-byte seed", *encrypt_field(kStorageKey, core::base64_encode(core::Bytes(31, 1))),
       kStorageKey, AppError(AppErrorKind::IllegalState)},
      {"33-byte seed", *encrypt_field(kStorageKey, core::base64_encode(core::Bytes(33, 1))),
       kStorageKey, AppError(AppErrorKind::IllegalState)},
  };
  for (const Row& row : rows) {
    auto pair = open_sealed_signing_key(row.key, row.sealed);
    ASSERT_FALSE(pair) << row.name;
    EXPECT_EQ(pair.error(), row.error) << row.name;
  }
}

}  // namespace
}  // namespace halvo::crypto
