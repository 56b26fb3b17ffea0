// The worker's kept device descriptor on a real profile database and virtual time: it is handed
// out again while what it says is unchanged and it is younger than the re-sign age, and signed
// afresh (and still verifies) once the device, the epoch, the peer id or the age says otherwise.
#include "p2p/delivery/descriptor_cache.h"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/random.h"
#include "node_fixture.h"
#include "storage/db.h"
#include "storage/device_descriptor_store.h"
#include "storage/local_device.h"

namespace halvo::p2p {
namespace {

using std::chrono::minutes;

class DescriptorCacheTest : public testing::ProfileStore {
 protected:
  DescriptorCacheTest() {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db && storage::ensure_local_device(*db, key_.view()));
  }

  std::optional<records::DeviceDescriptor> take(const std::string& peer) {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db.has_value());
    auto got = cache_.descriptor(*db, account_key_, account_id_, peer, clock_);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    return got ? *got : std::nullopt;
  }

  crypto::SecretBytes key_{core::ByteView(crypto::random_bytes(32))};
  crypto::Ed25519KeyPair account_key_ = crypto::Ed25519KeyPair::generate();
  std::string account_id_ = core::base64_encode(account_key_.public_key());
  SignedDescriptorCache cache_;
};

TEST_F(DescriptorCacheTest, KeptWhileCurrentSignedAgainWhenItsContentOrAgeChanges) {
  const std::string peer = testing::test_peer(1).to_string();
  struct Row {
    const char* change;
    std::function<void()> apply;
    std::string peer;
    bool resigned;
  };
  const Row rows[] = {
      {"nothing", [] {}, peer, false},
      {"59 minutes on", [this] { clock_.advance(minutes(59)); }, peer, false},
      {"61 minutes on", [this] { clock_.advance(minutes(2)); }, peer, true},
      {"registry epoch raised",
       [this] { exec("UPDATE app_meta SET value = '7' WHERE key = 'device_registry_epoch'"); },
       peer, true},
      {"another peer id", [] {}, testing::test_peer(2).to_string(), true},
      {"stored peer id changed elsewhere",
       [this] {
         // A second later, so that the new signing shows in issued_at.
         clock_.advance(std::chrono::seconds(1));
         exec("UPDATE local_device SET device_peer_id = 'other'");
       },
       testing::test_peer(2).to_string(), true},
      {"wall clock set back", [this] { clock_.set_wall(clock_.wall_now() - minutes(5)); },
       testing::test_peer(2).to_string(), true},
  };
  auto before = take(peer);
  ASSERT_TRUE(before.has_value());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    row.apply();
    auto now = take(row.peer);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->signature_by_account != before->signature_by_account ||
                  now->issued_at != before->issued_at,
              row.resigned);
    EXPECT_EQ(now->device_peer_id, row.peer);
    EXPECT_TRUE(storage::verify_device_descriptor(*now, account_id_, clock_.wall_now()));
    // Signing makes the stored peer id follow the node's.
    auto db = storage::open_db(dir_);
    auto device = storage::get_local_device(*db);
    ASSERT_TRUE(device && *device);
    EXPECT_EQ((*device)->device_peer_id, row.peer);
    before = now;
  }
}

TEST_F(DescriptorCacheTest, NoLocalDeviceGivesNone) {
  ASSERT_TRUE(take(testing::test_peer(1).to_string()).has_value());
  exec("DELETE FROM local_device");
  EXPECT_FALSE(take(testing::test_peer(1).to_string()).has_value());
}

}  // namespace
}  // namespace halvo::p2p
