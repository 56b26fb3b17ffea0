// Device descriptors: the signing texts of both versions, signing the local device's
// descriptor, and the ordered checks of verification.
#include "storage/device_descriptor_store.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "outbox_fixture.h"
#include "storage/local_device.h"

namespace halvo::storage {
namespace {

using testing::test_time;
using testing::test_time_text;

// Pins the exact text an account key signs for a device descriptor, then signs and verifies
// descriptors with a freshly generated key pair. The text tests need no database and use the fixed
// values built here. The other tests first create the local device row, because signing yields an
// empty result without one, and then pass the signed descriptor to verification. Failure cases
// start from one good descriptor and change a field, which leaves the old signature in place
// unless the copy is signed again.
records::DeviceDescriptor fields(std::int64_t version, std::optional<std::string> app) {
  records::DeviceDescriptor d;
  d.version = version;
  d.account_id = "A|c";
  d.device_id = "dev";
  d.device_signing_public_key = "K";
  d.device_peer_id = "P";
  d.issued_at = "2026-01-01T00:00:00+00:00";
  d.expires_at = "2026-01-31T00:00:00+00:00";
  d.registry_epoch = -3;
  d.app_version = std::move(app);
  d.signature_by_account = "ignored";
  return d;
}

TEST(DeviceDescriptorSigningText, BothVersions) {
  // The fields are joined as they are: the bar inside the account id A|c is not escaped, the epoch
  // is a signed decimal, and the signature field does not appear.
  const std::string eight =
      "halvo-device-descriptor:v1|A|c|dev|K|P|2026-01-01T00:00:00+00:00|2026-01-31T00:00:00+00:00|-"
      "3";
  EXPECT_EQ(device_descriptor_signing_text(fields(1, "9.9")), eight);  // v1 ignores app_version
  // The prefix up to and including v1 is 26 characters long, so substr(26) starts at the bar
  // before the account id. Version 2 keeps a ninth field even when the app version is absent,
  // which leaves a trailing bar.
  EXPECT_EQ(device_descriptor_signing_text(fields(2, std::nullopt)),
            "halvo-device-descriptor:v2" + eight.substr(26) + "|");
  EXPECT_EQ(device_descriptor_signing_text(fields(2, "1.26.60")),
            "halvo-device-descriptor:v2" + eight.substr(26) + "|1.26.60");
  // The text is built for an unsupported version too; refusing such versions is left to
  // verification.
  EXPECT_EQ(device_descriptor_signing_text(fields(7, "x")).substr(0, 27),
            "halvo-device-descriptor:v7|");
}

class DeviceDescriptorTest : public testing::DeliveryDb {
 protected:
  // The outer value reports errors and the inner one is empty when no local device exists, so
  // ensure_local_device must have run before this is called.
  records::DeviceDescriptor sign(const std::string& peer) {
    auto signed_descriptor =
        sign_local_device_descriptor(storage_, account_, account_id_, peer, clock_);
    EXPECT_TRUE(signed_descriptor.has_value() && signed_descriptor->has_value());
    return **signed_descriptor;
  }
  // The signature is not part of the signed text, so the old one left in the copy does not affect
  // the new one.
  records::DeviceDescriptor resign(records::DeviceDescriptor d) {
    d.signature_by_account =
        core::base64_encode(account_.sign(core::as_bytes(device_descriptor_signing_text(d))));
    return d;
  }
  crypto::Ed25519KeyPair account_ = crypto::Ed25519KeyPair::generate();
  // Must stay below account_: members are initialised in declaration order, and this one reads the
  // public key.
  std::string account_id_ = core::base64_encode(account_.public_key());
  core::Bytes storage_key_ = crypto::random_bytes(32);
};

TEST_F(DeviceDescriptorTest, SigningWithoutLocalDeviceWritesNothing) {
  auto none = sign_local_device_descriptor(storage_, account_, account_id_, "peer", clock_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_device"), "0");
}

TEST_F(DeviceDescriptorTest, SignedDescriptorFollowsThePeerAndVerifies) {
  auto device = ensure_local_device(storage_, storage_key_);
  ASSERT_TRUE(device.has_value());
  const auto d = sign("peer-1");
  EXPECT_EQ(d.version, 2);
  EXPECT_EQ(d.device_id, device->device_id);
  EXPECT_EQ(d.device_peer_id, "peer-1");
  EXPECT_EQ(d.registry_epoch, 1);
  EXPECT_EQ(d.issued_at, test_time_text());
  // 2,592,000 seconds is 30 days after the issue time.
  EXPECT_EQ(d.expires_at, test_time_text(2'592'000));
  EXPECT_EQ(d.app_version, "1.26.60");
  EXPECT_EQ(scalar("SELECT device_peer_id FROM local_device"), "peer-1");
  EXPECT_TRUE(verify_device_descriptor(d, account_id_, test_time(60)).has_value());

  // The same peer again: the row is not rewritten (a trigger would count writes).
  exec(
      "CREATE TABLE writes (n INTEGER); INSERT INTO writes VALUES (0); CREATE TRIGGER w AFTER "
      "UPDATE ON local_device BEGIN UPDATE writes SET n = n + 1; END;");
  (void)sign("peer-1");
  EXPECT_EQ(scalar("SELECT n FROM writes"), "0");
  (void)sign("peer-2");
  EXPECT_EQ(scalar("SELECT n FROM writes"), "1");
}

TEST_F(DeviceDescriptorTest, VerificationChecksInOrder) {
  ASSERT_TRUE(ensure_local_device(storage_, storage_key_).has_value());
  const auto good = sign("peer-1");
  // The boundary is taken from the descriptor itself. A descriptor is already expired when now
  // equals its expiry, and still valid one second earlier.
  const auto expiry = *core::parse_rfc3339(good.expires_at);
  using K = core::AppErrorKind;
  struct Case {
    const char* name;
    records::DeviceDescriptor descriptor;
    // Cases that alter account_id pass the same altered value here, so the mismatch check does not
    // end them before the decoding or key length check is reached.
    std::string expected_account;
    std::chrono::system_clock::time_point now;
    // Empty means the descriptor must verify. Otherwise the whole error is compared, which tells a
    // decoding failure from a bad signature.
    std::optional<core::AppError> error;
  };
  auto with = [&](auto change) {
    auto d = good;
    change(d);
    return d;
  };
  // Base64 is case-sensitive, so account ids have to match exactly; a lower-cased one counts as
  // another account.
  std::string lower = account_id_;
  for (auto& ch : lower) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  // Decodes cleanly but is one byte short of an Ed25519 public key, so it ends as an invalid
  // signature and not as a decoding error.
  const std::string short_key = core::base64_encode(crypto::random_bytes(31));
  // Version 3 with an undecodable signature must report InvalidSignature, which proves that the
  // version is checked before any decoding. Dropping the app version fails because the signed text
  // then ends in a bare bar instead of |1.26.60; signing that shorter text again makes it valid.
  const Case cases[] = {
      {"valid", good, account_id_, test_time(), std::nullopt},
      {"a second before expiry", good, account_id_, expiry - std::chrono::seconds(1), std::nullopt},
      {"at expiry", good, account_id_, expiry, K::InvalidSignature},
      {"version 0", with([](auto& d) { d.version = 0; }), account_id_, test_time(),
       K::InvalidSignature},
      {"version 3 with bad base64", with([](auto& d) {
         d.version = 3;
         d.signature_by_account = "!!";
       }),
       account_id_, test_time(), K::InvalidSignature},
      {"account differs in case", good, lower, test_time(), K::InvalidSignature},
      {"expiry unreadable", with([](auto& d) { d.expires_at = "soon"; }), account_id_, test_time(),
       K::InvalidSignature},
      {"account not base64", with([](auto& d) { d.account_id = "not base64!"; }), "not base64!",
       test_time(), core::AppError::internal("invalid base64")},
      {"signature not base64", with([](auto& d) { d.signature_by_account = "@@"; }), account_id_,
       test_time(), core::AppError::internal("invalid base64")},
      {"account of 31 bytes", with([&](auto& d) { d.account_id = short_key; }), short_key,
       test_time(), K::InvalidSignature},
      {"field changed after signing", with([](auto& d) { d.device_peer_id = "peer-x"; }),
       account_id_, test_time(), K::InvalidSignature},
      {"app version dropped", with([](auto& d) { d.app_version.reset(); }), account_id_,
       test_time(), K::InvalidSignature},
      {"version 1 signed over eight fields", resign(with([](auto& d) { d.version = 1; })),
       account_id_, test_time(), std::nullopt},
      {"version 2 without app version re-signed",
       resign(with([](auto& d) { d.app_version.reset(); })), account_id_, test_time(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = verify_device_descriptor(c.descriptor, c.expected_account, c.now);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().debug();
    }
  }
}

}  // namespace
}  // namespace halvo::storage
