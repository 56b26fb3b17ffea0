// Account devices: the upsert's stale-peer, newer-descriptor, sighting and retention rules,
// the active-device questions, labels, and the local device's signing key.
#include "storage/devices.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/random.h"
#include "crypto/storage_crypto.h"
#include "outbox_fixture.h"
#include "storage/local_device.h"

namespace halvo::storage {
namespace {

using testing::test_time_text;

// Feeds descriptors for one account into the device table and reads the rows back to pin which of
// them replace, refresh or remove stored data. This builder supplies descriptors that differ in
// device, peer, epoch and expiry, the values the upsert rules turn on. Tests that need times or
// statuses an upsert would not produce write the rows with SQL instead. The remaining tests ask
// which devices are active, compare the bulk read with the per-account read, and load the local
// device's signing key.
records::DeviceDescriptor descriptor(const std::string& device, const std::string& peer,
                                     std::int64_t epoch = 1,
                                     const std::string& expires = "2030-01-01T00:00:00+00:00") {
  records::DeviceDescriptor d;
  d.version = 2;
  d.account_id = "acct";
  d.device_id = device;
  d.device_signing_public_key = "key-" + device;
  d.device_peer_id = peer;
  d.issued_at = "2026-01-01T00:00:00+00:00";
  d.expires_at = expires;
  d.registry_epoch = epoch;
  d.app_version = "1.0";
  d.signature_by_account = "sig";
  return d;
}

class DevicesTest : public testing::DeliveryDb {
 protected:
  // The sighting time is an offset in seconds from the fixture's base time. A failed ASSERT
  // returns only from this helper, so the calling test carries on.
  void upsert(const records::DeviceDescriptor& d, std::int64_t seen) {
    auto result = upsert_account_device(storage_, d, test_time_text(seen));
    ASSERT_TRUE(result.has_value()) << result.error().debug();
  }
  // In SQLite, joining text with a NULL gives NULL, so the nullable app version is replaced by a
  // dash to keep the rest of the row comparable.
  std::string row(const std::string& device) {
    return scalar(
        "SELECT device_signing_public_key || ',' || device_peer_id || ',' || registry_epoch || "
        "',' || descriptor_expires_at || ',' || status || ',' || IFNULL(app_version, '-') FROM "
        "account_devices WHERE account_id = 'acct' AND device_id = '" +
        device + "'");
  }
};

TEST_F(DevicesTest, NewerDescriptorRuleAndSighting) {
  upsert(descriptor("d1", "peer-1", 5, "2030-01-01T00:00:00+00:00"), 0);
  struct Case {
    const char* name;
    std::int64_t epoch;
    const char* expires;
    bool replaces;
  };
  // The cases run in order against the same row, so the last one meets what the third one stored.
  // A higher epoch wins whatever its expiry, an equal epoch wins unless it expires earlier, and a
  // lower epoch loses even with an expiry in 2099.
  const Case cases[] = {
      {"lower epoch", 4, "2099-01-01T00:00:00+00:00", false},
      {"same epoch, earlier expiry", 5, "2029-01-01T00:00:00+00:00", false},
      {"same epoch, equal expiry", 5, "2030-01-01T00:00:00+00:00", true},
      {"higher epoch, earlier expiry", 6, "2028-01-01T00:00:00+00:00", true},
  };
  std::int64_t seen = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = row("d1");
    // Peer, key, epoch and expiry are varied together, so a partial overwrite by a refused
    // descriptor would show up in the row.
    auto d = descriptor("d1", "peer-new", c.epoch, c.expires);
    d.device_signing_public_key = std::string("key-") + c.name;
    upsert(d, seen);
    if (c.replaces) {
      EXPECT_EQ(row("d1"), std::string("key-") + c.name + ",peer-new," + std::to_string(c.epoch) +
                               "," + c.expires + ",active,1.0");
    } else {
      EXPECT_EQ(row("d1"), before);
    }
    // Every sighting refreshes last_seen_at.
    EXPECT_EQ(scalar("SELECT last_seen_at FROM account_devices WHERE device_id = 'd1'"),
              test_time_text(seen));
    // The first sighting stays at offset 0, also when the descriptor itself is replaced.
    EXPECT_EQ(scalar("SELECT first_seen_at FROM account_devices WHERE device_id = 'd1'"),
              test_time_text(0));
    seen += 10;
  }
  // Epoch 9 beats the stored 6, but a descriptor without an app version must not erase the known
  // one.
  auto no_version = descriptor("d1", "peer-new", 9);
  no_version.app_version.reset();
  upsert(no_version, seen);
  EXPECT_EQ(scalar("SELECT app_version FROM account_devices WHERE device_id = 'd1'"), "1.0");
}

TEST_F(DevicesTest, StatusKeptOrReactivatedBySighting) {
  // Pairs of the status before and after a sighting. Local disabling and a known revocation
  // survive it; an unrecognised status turns into active.
  const char* cases[][2] = {{"disabled_local", "disabled_local"},
                            {"revoked_known", "revoked_known"},
                            {"active", "active"},
                            {"something_else", "active"}};
  for (const auto& c : cases) {
    exec("DELETE FROM account_devices");
    upsert(descriptor("d1", "peer-1"), 0);
    exec(std::string("UPDATE account_devices SET status = '") + c[0] + "'");
    upsert(descriptor("d1", "peer-1", 0), 5);  // an older descriptor still counts as a sighting
    EXPECT_EQ(scalar("SELECT status FROM account_devices"), c[1]) << c[0];
  }
}

TEST_F(DevicesTest, StalePeerRuleAndRetentionOfTen) {
  // A peer id belongs to one device of the account: when d-new arrives on peer-1, the row of d-old
  // is removed instead of leaving two devices on one peer.
  upsert(descriptor("d-old", "peer-1"), 0);
  upsert(descriptor("d-new", "peer-1"), 1);  // a new key behind the same peer id
  EXPECT_EQ(scalar("SELECT group_concat(device_id) FROM account_devices"), "d-new");
  exec("DELETE FROM account_devices");
  // Eleven devices exceed the limit of ten by one. The first two are both seen at offset 0 and the
  // others at 2 to 10, so the one dropped has to be d0 or d1.
  for (int i = 0; i < 11; ++i) {
    upsert(descriptor("d" + std::to_string(i), "peer-" + std::to_string(i)), i < 2 ? 0 : i);
  }
  // d0 and d1 tie on both times: exactly one of them goes.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM account_devices"), "10");
  const auto devices = list_account_devices(storage_, "acct");
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 10U);
  // The list runs from the latest sighting to the earliest, and d10 was seen last.
  EXPECT_EQ(devices->front().device_id, "d10");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM account_devices WHERE device_id IN ('d0', 'd1')"), "1");
}

TEST_F(DevicesTest, RetentionDropsOldestFirstSeenOnTies) {
  // Inserted directly because a new row from an upsert gets the same first and last sighting,
  // while this case needs equal last sightings with different first ones.
  exec(
      "INSERT INTO account_devices (id, account_id, device_id, device_signing_public_key, "
      "device_peer_id, descriptor_version, descriptor_expires_at, status, first_seen_at, "
      "last_seen_at) VALUES ('x', 'acct', 'tie-old', 'k', 'p-old', 2, 'e', 'active', '" +
      test_time_text(-20) + "', '" + test_time_text(-1) +
      "'), ('y', 'acct', 'tie-new', 'k', "
      "'p-new', 2, 'e', 'active', '" +
      test_time_text(-10) + "', '" + test_time_text(-1) + "')");
  // These nine are all seen later than the two tied rows and bring the total to eleven. One tied
  // row must go, and it is the one first seen at -20, not the one at -10.
  for (int i = 0; i < 9; ++i) {
    upsert(descriptor("d" + std::to_string(i), "peer-" + std::to_string(i)), i);
  }
  EXPECT_EQ(scalar("SELECT group_concat(device_id) FROM account_devices WHERE device_id LIKE "
                   "'tie%'"),
            "tie-new");
}

TEST_F(DevicesTest, ActiveDeviceQuestionsAndLabels) {
  upsert(descriptor("d1", "peer-1"), 0);
  upsert(descriptor("d2", "peer-2"), 1);
  exec("UPDATE account_devices SET status = 'disabled_local' WHERE device_id = 'd2'");
  EXPECT_TRUE(*is_active_account_device(storage_, "acct", "peer-1"));
  EXPECT_FALSE(*is_active_account_device(storage_, "acct", "peer-2"));
  EXPECT_FALSE(*is_active_account_device(storage_, "other", "peer-1"));
  EXPECT_TRUE(*account_has_active_device(storage_, "acct"));
  EXPECT_FALSE(*account_has_active_device(storage_, "other"));
  EXPECT_EQ(*active_account_device_peers(storage_, "acct"), std::vector<std::string>{"peer-1"});
  ASSERT_TRUE(set_account_device_label(storage_, "acct", "d1", "Laptop").has_value());
  // Labelling a device that does not exist is reported as success.
  ASSERT_TRUE(set_account_device_label(storage_, "acct", "nope", "X").has_value());
  // Index 1 is d1, because d2 was seen later and stays in this list although it is disabled.
  EXPECT_EQ((*list_account_devices(storage_, "acct"))[1].label, "Laptop");
}

// The read of every account's active devices at once gives each account exactly what the
// per-account read gives, in its order: rows inserted out of device-id order, across accounts,
// with inactive rows between them.
TEST_F(DevicesTest, ActiveDevicesOfEveryAccountMatchTheReadOfEachAccount) {
  struct Row {
    const char* account;
    const char* device;
    const char* status;
  };
  // Every row gets the same first and last sighting, so the times cannot decide the order. What is
  // left must still agree between the two reads.
  const Row rows[] = {
      {"acct-b", "z", "active"},         {"acct-a", "m", "active"},
      {"acct-b", "a", "revoked_known"},  {"acct-a", "b", "active"},
      {"acct-c", "q", "disabled_local"}, {"acct-b", "k", "active"},
      {"acct-a", "y", "active"},         {"acct-b", "c", "active"},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string id = "row-" + std::to_string(n++);
    exec(std::string("INSERT INTO account_devices (id, account_id, device_id, "
                     "device_signing_public_key, device_peer_id, descriptor_version, "
                     "descriptor_expires_at, status, first_seen_at, last_seen_at) VALUES ('") +
         id + "', '" + row.account + "', '" + row.device + "', 'k', 'peer-" + row.account + "-" +
         row.device + "', 2, 'e', '" + row.status + "', '" + test_time_text(0) + "', '" +
         test_time_text(0) + "')");
  }
  auto all = active_device_peers_by_account(storage_);
  ASSERT_TRUE(all.has_value()) << all.error().debug();
  EXPECT_EQ(all->size(), 2u);  // acct-c has no active device
  EXPECT_FALSE(all->contains("acct-c"));
  for (const char* account : {"acct-a", "acct-b", "acct-c"}) {
    auto one = active_account_device_peers(storage_, account);
    ASSERT_TRUE(one.has_value());
    auto found = all->find(account);
    // An account missing from the map counts as an empty list, which is what the per-account read
    // returns for acct-c.
    EXPECT_EQ(found == all->end() ? std::vector<std::string>{} : found->second, *one) << account;
  }
  // Spelled out so that the two reads cannot pass by sharing the same wrong order. It follows
  // insertion and skips the revoked device a.
  EXPECT_EQ(all->at("acct-b"),
            (std::vector<std::string>{"peer-acct-b-z", "peer-acct-b-k", "peer-acct-b-c"}));
}

TEST_F(DevicesTest, LocalDeviceSigningKey) {
  const auto key = crypto::random_bytes(32);
  // Having no local device yet is a success with an empty value, not an error.
  EXPECT_FALSE(load_device_signing_key(storage_, key)->has_value());
  auto device = ensure_local_device(storage_, key);
  ASSERT_TRUE(device.has_value());
  auto pair = load_device_signing_key(storage_, key);
  ASSERT_TRUE(pair.has_value() && pair->has_value());
  // The decrypted private key has to give the public key that was stored with the device, or
  // signatures made with it would not match the published key.
  EXPECT_EQ(core::base64_encode((*pair)->public_key()), device->device_signing_public_key);
  // Encrypted under the right key and valid base64, so decryption and decoding both succeed and
  // only the length of 31 bytes is left to refuse.
  auto short_seed = crypto::encrypt_field(key, core::base64_encode(crypto::random_bytes(31)));
  ASSERT_TRUE(short_seed.has_value());
  ASSERT_TRUE(
      storage_.execute("UPDATE local_device SET encrypted_device_private_key = ?1", {*short_seed})
          .has_value());
  auto refused = load_device_signing_key(storage_, key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), core::AppErrorKind::IllegalState);
}

}  // namespace
}  // namespace halvo::storage
