// The duress record: filler, setting, recognising and removing a duress password, and the
// local device row created with a profile.
#include "storage/duress.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/storage_crypto.h"
#include "storage/identity.h"
#include "storage/local_device.h"
#include "storage/store_fixture.h"

namespace halvo::storage {
namespace {

using core::AppErrorKind;
using testing::show;
using testing::TempDir;

// Follows the duress record through its life in three app metadata values: a salt, a hash and a
// payload. A new profile already holds filler of the same shape, so the values exist whether or
// not a duress password was set. Storing a record makes unlocking with that password report a
// distinct error, and removing it turns the password back into an ordinary wrong one while the
// salt stays. Both changes need an existing identity and the master password. The last test covers
// the local device row and the parsing of the registry epoch.
constexpr std::string_view kMaster = "master password";
constexpr std::string_view kDuress = "duress password";

class DuressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db(tmp_.path());
    ASSERT_TRUE(opened) << opened.error().debug();
    storage_.emplace(std::move(*opened));
  }
  Storage& storage() { return *storage_; }
  void create() { ASSERT_TRUE(create_identity(storage(), "Dana", kMaster)); }
  std::string meta(std::string_view key) { return show(storage().get_app_meta(key)); }
  // An unexpected success fails the check and returns Internal, a kind that no caller here
  // expects, so the session is never asked for an error it does not have.
  AppErrorKind unlock_error(std::string_view password) {
    auto session = unlock_profile_storage(storage(), password);
    EXPECT_FALSE(session);
    return session ? AppErrorKind::Internal : session.error().kind();
  }
  // Declared before storage_ so that it outlives the open database: members are destroyed in
  // reverse order.
  TempDir tmp_;
  std::optional<Storage> storage_;
};

// Text that is not base64 counts as size 0, so a malformed value fails the size comparison instead
// of being dereferenced.
std::size_t decoded_size(const std::string& text) {
  const auto bytes = core::base64_decode(text);
  return bytes ? bytes->size() : 0;
}

TEST_F(DuressTest, NewProfileCarriesFillerOfTheRecordsShape) {
  create();
  EXPECT_EQ(decoded_size(meta("relay_entropy_salt")), 16u);
  EXPECT_EQ(decoded_size(meta("relay_entropy_hash")), 32u);
  const std::string payload = meta("relay_entropy_payload");
  // The payload is three base64 parts separated by colons. Without any colon, first + 1 wraps
  // round to 0 and the second search fails as well, so the one assertion below covers both.
  const auto first = payload.find(':');
  const auto second = payload.find(':', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(decoded_size(payload.substr(0, first)), 16u);
  EXPECT_EQ(decoded_size(payload.substr(first + 1, second - first - 1)), 12u);
  EXPECT_EQ(decoded_size(payload.substr(second + 1)), 32u);
  // Filler must match no password, the empty one included.
  for (auto password : {kMaster, kDuress, std::string_view("")}) {
    EXPECT_EQ(duress_password_matches(storage(), password), false) << password;
  }
  EXPECT_EQ(unlock_error(kDuress), AppErrorKind::WrongPassword);
}

TEST_F(DuressTest, SetRecogniseAndRemove) {
  create();
  // The salt is kept when a record is stored and again when it is removed, so a changed salt would
  // give away that a duress password had been set.
  const std::string salt = meta("relay_entropy_salt");
  ASSERT_TRUE(store_duress_record(storage(), kMaster, kDuress));
  EXPECT_EQ(meta("relay_entropy_salt"), salt);
  EXPECT_EQ(duress_password_matches(storage(), kDuress), true);
  EXPECT_EQ(unlock_error(kDuress), AppErrorKind::DuressPasswordTriggered);
  EXPECT_EQ(unlock_error("neither"), AppErrorKind::WrongPassword);
  EXPECT_TRUE(unlock_profile_storage(storage(), kMaster));

  // The payload holds the display name, sealed under a key of the duress password.
  const std::string payload = meta("relay_entropy_payload");
  const auto colon = payload.find(':');
  const auto payload_salt = core::base64_decode(payload.substr(0, colon));
  ASSERT_TRUE(payload_salt);
  // The key comes from the salt at the front of the payload. Everything after the first colon is
  // already in the form decrypt_field reads.
  auto key = crypto::derive_storage_key(core::as_bytes(kDuress), *payload_salt);
  ASSERT_TRUE(key);
  EXPECT_EQ(crypto::decrypt_field(key->view(), payload.substr(colon + 1)), "Dana");

  ASSERT_TRUE(remove_duress_record(storage(), kMaster));
  EXPECT_EQ(meta("relay_entropy_salt"), salt);
  // Removal leaves a hash of full length behind, not an absent value, so the record keeps its
  // shape.
  EXPECT_EQ(decoded_size(meta("relay_entropy_hash")), 32u);
  EXPECT_EQ(unlock_error(kDuress), AppErrorKind::WrongPassword);
  EXPECT_EQ(duress_password_matches(storage(), kDuress), false);
}

TEST_F(DuressTest, RefusalsLeaveTheRecordAsItWas) {
  create();
  ASSERT_TRUE(store_duress_record(storage(), kMaster, kDuress));
  const std::string hash = meta("relay_entropy_hash");
  const std::string payload = meta("relay_entropy_payload");
  struct Case {
    std::string_view master;
    std::string_view duress;
    AppErrorKind error;
  };
  // The new password may be neither the master nor empty. Passing the duress password where the
  // master is expected reports the trigger, just as unlocking with it does.
  const Case cases[] = {
      {kMaster, kMaster, AppErrorKind::DuressPasswordMatchesMaster},
      {kMaster, "", AppErrorKind::WeakPassword},
      {"not the master", "another", AppErrorKind::WrongPassword},
      {kDuress, "another", AppErrorKind::DuressPasswordTriggered},
  };
  for (const auto& c : cases) {
    auto result = store_duress_record(storage(), c.master, c.duress);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.error) << c.master << " / " << c.duress;
  }
  auto removal = remove_duress_record(storage(), "not the master");
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().kind(), AppErrorKind::WrongPassword);
  // Compared only after all refusals, so a write by any one of them would show here.
  EXPECT_EQ(meta("relay_entropy_hash"), hash);
  EXPECT_EQ(meta("relay_entropy_payload"), payload);
}

TEST_F(DuressTest, WithoutIdentityNothingIsStored) {
  // No identity was created, so there is no master password to check against; both calls stop with
  // the same error.
  auto stored = store_duress_record(storage(), kMaster, kDuress);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), AppErrorKind::ProfileNotInitialized);
  auto removed = remove_duress_record(storage(), kMaster);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), AppErrorKind::ProfileNotInitialized);
}

TEST_F(DuressTest, MalformedRecordReadsAsNoneAndIsReplacedByFiller) {
  create();
  ASSERT_TRUE(store_duress_record(storage(), kMaster, kDuress));
  // Two ways of being unreadable: valid base64 of the wrong length, and text that does not decode.
  const std::string malformed[] = {
      core::base64_encode(core::Bytes(31, 1)),  // hash one byte short
      "not base64",
  };
  for (const auto& hash : malformed) {
    ASSERT_TRUE(storage().set_app_meta("relay_entropy_hash", hash));
    // The read itself succeeds and the value inside is empty, so a damaged record is treated like
    // a missing one and not as a failure.
    auto record = read_duress_record(storage());
    ASSERT_TRUE(record);
    EXPECT_FALSE(*record) << hash;
    // The next unlock writes fresh filler, which forgets the duress password.
    EXPECT_EQ(unlock_error(kDuress), AppErrorKind::WrongPassword);
    EXPECT_EQ(decoded_size(meta("relay_entropy_hash")), 32u);
    // Puts a real record back, so the next round again starts with a duress password that has to
    // be forgotten.
    ASSERT_TRUE(store_duress_record(storage(), kMaster, kDuress));
  }
  ASSERT_TRUE(storage().execute("DELETE FROM app_meta WHERE key = 'relay_entropy_payload'"));
  // Only the missing payload is written. Replacing the salt or the hash as well would silently
  // disable a duress password that is set.
  ASSERT_TRUE(ensure_duress_filler(storage()));
  EXPECT_NE(meta("relay_entropy_payload"), "<absent>");
  EXPECT_EQ(duress_password_matches(storage(), kDuress), true);  // salt and hash kept
}

TEST_F(DuressTest, LocalDeviceIsCreatedOnceAndItsLabelFilled) {
  const core::Bytes key(32, 3);
  auto first = ensure_local_device(storage(), key);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->label, std::optional<std::string>("Linux"));
  // A new device row has no peer id yet.
  EXPECT_FALSE(first->device_peer_id);
  EXPECT_EQ(first->device_id.size(), 32u);
  EXPECT_EQ(get_device_registry_epoch(storage()), 1);
  auto second = ensure_local_device(storage(), key);
  ASSERT_TRUE(second);
  // A second call returns the stored row unchanged, and the epoch stays at 1 because nothing new
  // was registered.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(get_device_registry_epoch(storage()), 1);

  // A missing label is filled in on the next call, and that does not raise the registry epoch.
  ASSERT_TRUE(storage().execute("UPDATE local_device SET label = NULL"));
  auto labelled = ensure_local_device(storage(), key);
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->label, std::optional<std::string>("Linux"));
  EXPECT_EQ(get_device_registry_epoch(storage()), 1);

  struct EpochCase {
    const char* stored;
    std::int64_t read;
  };
  // The whole text must be a signed decimal that fits 64 bits: +7 reads as 7, while a leading
  // space, trailing letters or twenty nines read as 0.
  for (const auto& c : {EpochCase{"+7", 7}, EpochCase{"-3", -3}, EpochCase{" 4", 0},
                        EpochCase{"4x", 0}, EpochCase{"99999999999999999999", 0}}) {
    ASSERT_TRUE(storage().set_app_meta("device_registry_epoch", c.stored));
    EXPECT_EQ(get_device_registry_epoch(storage()), c.read) << c.stored;
  }
}

}  // namespace
}  // namespace halvo::storage
