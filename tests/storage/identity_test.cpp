// Profile creation, unlock, renaming, re-keying and salt rotation on real databases.
#include "storage/identity.h"

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/storage_crypto.h"
#include "storage/duress.h"
#include "storage/local_device.h"
#include "storage/profile_registry.h"
#include "storage/store_fixture.h"

namespace halvo::storage {
namespace {

using core::AppErrorKind;
using testing::RawDb;
using testing::show;
using testing::TempDir;

// The near misses in the unlock test are this phrase one letter short and with its first letter
// capitalised, so changing it means changing them too.
constexpr std::string_view kMaster = "correct horse battery staple";

// Gives each test its own temporary folder and a freshly opened database in it, so nothing written
// by one test can reach another.
class IdentityTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests can use
  // the connection without checking it again.
  void SetUp() override {
    auto opened = open_db(tmp_.path());
    ASSERT_TRUE(opened) << opened.error().debug();
    storage_.emplace(std::move(*opened));
  }
  Storage& storage() { return *storage_; }
  // Path for the second, raw connections the tests open beside storage_. The name has to match the
  // file that open_db makes inside the folder.
  std::filesystem::path db() const { return tmp_.path() / "halvo.sqlite3"; }
  // The default name has a space on each side so that tests can tell the trimmed copies of it from
  // the untrimmed ones. The check is an EXPECT because ASSERT macros work only in functions
  // returning void.
  UnlockedSession create(std::string_view name = " Alice ") {
    auto session = create_identity(storage(), name, kMaster);
    EXPECT_TRUE(session) << session.error().debug();
    return std::move(*session);
  }
  // Returns the kind of error an unlock fails with. If the password is accepted, the test is
  // already marked failed, and Internal is returned, a kind no caller here expects, so the
  // caller's comparison fails as well and shows which password it was.
  AppErrorKind unlock_error(std::string_view password) {
    auto session = unlock_profile_storage(storage(), password);
    EXPECT_FALSE(session) << "password unexpectedly accepted";
    return session ? AppErrorKind::Internal : session.error().kind();
  }
  // Declared before storage_ so that it is destroyed after it: the connection closes first, and
  // only then does the folder go.
  TempDir tmp_;
  std::optional<Storage> storage_;
};

// Checks both the returned session and the rows on disk, since a later unlock has nothing but the
// rows and the password to work from.
TEST_F(IdentityTest, CreatedProfileHoldsEverythingAnUnlockNeeds) {
  const UnlockedSession created = create();
  EXPECT_EQ(created.display_name, " Alice ");  // untrimmed in the session
  EXPECT_EQ(created.public_id, created.fingerprint);
  EXPECT_EQ(created.fingerprint.size(), 32u);
  EXPECT_EQ(created.public_key, core::base64_encode(created.signing_key.public_key()));
  EXPECT_EQ(created.storage_key.size(), 32u);

  RawDb raw(db());
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM identities"), "1");
  // SQLite returns the comparison as the number 1 when the two columns are equal, so this repeats
  // on the stored row what was checked on the session above.
  EXPECT_EQ(raw.scalar("SELECT public_id = fingerprint FROM identities"), "1");
  const auto salt =
      core::base64_decode(raw.scalar("SELECT value FROM app_meta WHERE key = "
                                     "'kdf_salt'"));
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 16u);
  // Only the hint is trimmed: " Alice " in the session becomes "Alice" here.
  EXPECT_EQ(show(storage().get_profile_display_name_hint()), "Alice");
  EXPECT_TRUE(is_profile_id(*ensure_installation_id(storage())));
  auto device = get_local_device(storage());
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->label, std::optional<std::string>("Linux"));
  EXPECT_EQ(show(storage().get_app_meta("device_registry_epoch")), "1");
  // An absent key reads as "<absent>", so this proves that each row exists without fixing its
  // value.
  for (const char* key : {"relay_entropy_salt", "relay_entropy_hash", "relay_entropy_payload"}) {
    EXPECT_NE(show(storage().get_app_meta(key)), "<absent>") << key;
  }
  // The display name is never stored in the clear outside the hint.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM identities WHERE display_name_encrypted LIKE "
                       "'%Alice%'"),
            "0");

  // A database holds one profile. A second creation is refused even though both its name and its
  // password differ from the first.
  auto again = create_identity(storage(), "Bob", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AppErrorKind::ProfileAlreadyInitialized);
}

// Creation writes to several tables. A failure in one of them must take back the rows already
// written to the others, or the next attempt would meet a partly made profile.
TEST_F(IdentityTest, FailedCreationLeavesNoHalfCreatedProfile) {
  RawDb raw(db());
  // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the surrounding
  // transaction open. The zero counts below therefore show that create_identity itself rolls back.
  raw.exec(
      "CREATE TRIGGER refuse_device BEFORE INSERT ON local_device "
      "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");
  auto failed = create_identity(storage(), "Alice", kMaster);
  ASSERT_FALSE(failed);
  // The trigger's own text comes back as the message of an internal error, which proves that
  // creation stopped at this insert and not at some earlier step.
  EXPECT_EQ(failed.error(), core::AppError::internal("disk trouble"));
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM identities"), "0");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM app_meta WHERE key IN ('kdf_salt', "
                       "'profile_display_name_hint', 'relay_entropy_salt', 'installation_id', "
                       "'device_registry_epoch')"),
            "0");
  // A transaction left open here would make the next BEGIN on this connection fail.
  EXPECT_FALSE(storage().in_transaction());
  // Nothing blocks a second attempt.
  raw.exec("DROP TRIGGER refuse_device;");
  // The same connection is used again on purpose: it has to be fit for a full creation and an
  // unlock after the failed one.
  create("Alice");
  EXPECT_TRUE(unlock_profile_storage(storage(), kMaster));
}

// Races three connections to one database. The check for an existing profile and the insert must
// act as one step, since otherwise two threads could both find no identity and both write one.
TEST_F(IdentityTest, ConcurrentCreationsMakeExactlyOneIdentity) {
  constexpr int kThreads = 3;
  std::barrier start(kThreads);
  // One slot per thread, written only by that thread and read after the joins, so no lock is
  // needed. An empty slot means the creation succeeded.
  std::vector<std::optional<AppErrorKind>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // A connection of its own for each thread, so that the database's locking decides the race
      // and no connection object is shared.
      auto own = open_db(tmp_.path());
      ASSERT_TRUE(own);
      // Waits until all three connections are open, so that the time taken to open them does not
      // spread the creations apart.
      start.arrive_and_wait();
      auto session = create_identity(*own, "Racer", kMaster);
      if (!session) {
        outcomes[i] = session.error().kind();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  int created = 0;
  for (const auto& outcome : outcomes) {
    if (!outcome) {
      ++created;
    } else {
      // The losers must learn that a profile exists. A lock or busy error reaching the caller
      // would fail here. With three threads this line runs twice and the counter ends at 1.
      EXPECT_EQ(*outcome, AppErrorKind::ProfileAlreadyInitialized);
    }
  }
  EXPECT_EQ(created, 1);
  RawDb raw(db());
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM identities"), "1");
}

// Unlocking has to rebuild the whole session from the stored rows and the password, including the
// same signing key pair and the same storage key.
TEST_F(IdentityTest, UnlockGivesTheCreatedSessionBackAndRefusesOtherPasswords) {
  const UnlockedSession created = create();
  auto unlocked = unlock_profile_storage(storage(), kMaster);
  ASSERT_TRUE(unlocked) << unlocked.error().debug();
  // Both sides are " Alice " with its spaces, so the name cannot have come from the trimmed hint.
  EXPECT_EQ(unlocked->display_name, created.display_name);
  EXPECT_EQ(unlocked->public_id, created.public_id);
  EXPECT_EQ(unlocked->public_key, created.public_key);
  EXPECT_EQ(unlocked->signing_key.public_key(), created.signing_key.public_key());
  // The key is derived again from the password and the stored salt, and it must match exactly, or
  // the sealed columns would no longer open.
  EXPECT_TRUE(unlocked->storage_key.equals(created.storage_key.view()));
  for (std::string_view wrong :
       {"", "correct horse battery stapl", "Correct horse battery staple"}) {
    EXPECT_EQ(unlock_error(wrong), AppErrorKind::WrongPassword) << wrong;
  }
}

// Having no profile is told apart from having the wrong password, so a caller can offer to create
// one.
TEST_F(IdentityTest, UnlockWithoutIdentityIsNotInitialized) {
  EXPECT_EQ(unlock_error(kMaster), AppErrorKind::ProfileNotInitialized);
}

// Whatever is wrong with the stored salt, the caller sees the same error as for a mistyped
// password. The password used is the right one, so the salt alone causes each refusal.
TEST_F(IdentityTest, BrokenSaltIsAWrongPasswordNeverACrash) {
  create();
  // The two wrong lengths lie on either side of the 16 bytes that creation writes: 20 characters
  // without padding give 15 bytes, and 24 characters with one padding sign give 18 - 1 = 17.
  const std::optional<std::string> salts[] = {
      std::nullopt,                             // missing
      "not base64!",                            // undecodable
      "AAAAAAAAAAAAAAAAAAAA",                   // 15 bytes
      "AAAAAAAAAAAAAAAAAAAAAAA=",               // 17 bytes
      "",                                       // empty
      core::base64_encode(core::Bytes(16, 0)),  // right size, wrong salt
  };
  for (const auto& salt : salts) {
    // Deleting first gives the missing case its absent row and keeps the salt of the previous
    // round out of the next one.
    ASSERT_TRUE(storage().execute("DELETE FROM app_meta WHERE key = 'kdf_salt'"));
    if (salt) {
      ASSERT_TRUE(storage().set_app_meta("kdf_salt", *salt));
    }
    EXPECT_EQ(unlock_error(kMaster), AppErrorKind::WrongPassword) << salt.value_or("<missing>");
  }
}

// The replacement seed is sealed under the real storage key, so decryption succeeds and the
// failure must come from the check on its content: "AAAA" decodes to 3 bytes where 32 are needed.
TEST_F(IdentityTest, TamperedSecretsAreAWrongPassword) {
  const UnlockedSession created = create();
  // A seed that opens but is not 32 bytes of base64.
  auto short_seed = crypto::encrypt_field(created.storage_key.view(), "AAAA");
  ASSERT_TRUE(short_seed);
  ASSERT_TRUE(storage().execute("UPDATE identities SET encrypted_private_key = ?1", {*short_seed}));
  EXPECT_EQ(unlock_error(kMaster), AppErrorKind::WrongPassword);
}

// The hint is a convenience copy of the name. Failing to write it must not keep the owner out of a
// profile whose password is right.
TEST_F(IdentityTest, UnlockSucceedsWhenTheHintCannotBeStored) {
  create();
  RawDb raw(db());
  // Creation has already stored a hint, so a later write could be an insert or an update. One
  // trigger for each refuses both, and the WHEN clause lets other app_meta keys through.
  raw.exec(
      "CREATE TRIGGER no_hint_insert BEFORE INSERT ON app_meta WHEN NEW.key = "
      "'profile_display_name_hint' BEGIN SELECT RAISE(ABORT, 'no'); END;"
      "CREATE TRIGGER no_hint_update BEFORE UPDATE ON app_meta WHEN NEW.key = "
      "'profile_display_name_hint' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  auto unlocked = unlock_profile_storage(storage(), kMaster);
  ASSERT_TRUE(unlocked) << unlocked.error().debug();
  // The name with its spaces comes from the sealed column, so the refused hint has no effect on
  // the session.
  EXPECT_EQ(unlocked->display_name, " Alice ");
}

TEST_F(IdentityTest, RenameTrimsAndRefusesBlankNames) {
  const UnlockedSession created = create();
  // Spaces and a tab trim down to nothing, so this counts as an empty name. The rename below still
  // starts from the unchanged profile.
  auto blank = rename_identity(storage(), created.storage_key.view(), " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), AppErrorKind::InvalidProfileExtensions);
  // The return value is the name as stored, after trimming, so a caller can show it without
  // reading it back.
  EXPECT_EQ(rename_identity(storage(), created.storage_key.view(), "  Bob "), "Bob");
  // The name lives in two places, the clear hint and the sealed column. This line checks the first
  // and the unlock below checks the second, since a rename that reached only one would leave them
  // disagreeing.
  EXPECT_EQ(show(storage().get_profile_display_name_hint()), "Bob");
  auto unlocked = unlock_profile_storage(storage(), kMaster);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->display_name, "Bob");
}

// One value in every column sealed under the storage key, plus a byte-string avatar.
void seal_sample_rows(Storage& storage, core::ByteView key) {
  auto seal = [&](std::string_view text) { return *crypto::encrypt_field(key, text); };
  // The byte 0xff cannot occur in UTF-8 and 0x00 ends a C string, so a re-seal that handled the
  // avatar as text would be likely to reject or shorten it.
  const std::string avatar = *crypto::encrypt_bytes_joined(key, core::Bytes{0xff, 0xd8, 0x00});
  // Creation already made the one identities row, so its two optional columns are filled by an
  // update. The tables below start empty and get a row each.
  ASSERT_TRUE(
      storage.execute("UPDATE identities SET avatar_jpeg_encrypted = ?1, "
                      "profile_extensions_encrypted = ?2",
                      {avatar, seal("{\"about\":\"me\"}")}));
  ASSERT_TRUE(storage.execute(
      "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
      "known_multiaddrs, trust_status, created_at, updated_at, peer_avatar_jpeg_encrypted, "
      "peer_profile_extensions_encrypted) VALUES ('c', ?1, 'p', 'k', 'f', '[]', 'verified', 't', "
      "'t', ?2, ?3)",
      {seal("Carol"), avatar, seal("{}")}));
  // The chat goes in before the message because the message names it as 'g', and the message
  // before the attachment, which names it as 'mid'.
  ASSERT_TRUE(
      storage.execute("INSERT INTO chats (id, chat_type, title_encrypted, "
                      "encrypted_group_key, created_at, updated_at) VALUES ('g', 'group', "
                      "?1, ?2, 't', 't')",
                      {seal("Title"), seal("group key")}));
  ASSERT_TRUE(storage.execute(
      "INSERT INTO messages (id, message_id, chat_id, sender_public_key, direction, "
      "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
      "created_at, quoted_excerpt_encrypted) VALUES ('m', 'mid', 'g', 'k', 'inbound', ?1, 's', "
      "'p', 1, 'v', 't', ?2)",
      {seal("hello"), seal("quote")}));
  // The attachment points at the message's message_id, 'mid', and not at its row id, 'm'.
  ASSERT_TRUE(storage.execute(
      "INSERT INTO message_attachments (id, message_id, transfer_id, direction, "
      "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
      "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, created_at, "
      "updated_at) VALUES ('a', 'mid', 't', 'inbound', ?1, 'x', 'file', 1, 's', ?2, 1, 1, 's', 1, "
      "'t', 't')",
      {seal("file.txt"), seal("file key")}));
  ASSERT_TRUE(storage.execute(
      "INSERT INTO proxies (id, label_encrypted, kind, host_encrypted, port, username_encrypted, "
      "password_encrypted, created_at, updated_at) VALUES ('x', ?1, 'socks5', ?2, 1080, ?3, ?4, "
      "'t', 't')",
      {seal("label"), seal("host"), seal("user"), seal("secret")}));
  ASSERT_TRUE(storage.execute(
      "INSERT INTO sync_journal (origin_device_id, sequence, conversation_key, kind, message_id, "
      "payload_encrypted, payload_bytes, created_hlc, created_at) VALUES ('d', 1, 'c', 'k', 'm', "
      "?1, 1, 'h', 't')",
      {seal("{}")}));
}

// The table and column names serve the failure messages, so that a failed comparison says which
// column was left behind.
struct SealedCell {
  std::string table;
  std::string column;
  std::string value;
};

// Takes a snapshot of the sealed columns through a connection of its own, so it sees only what has
// been committed. The order is fixed by the list, which lets two snapshots be compared index by
// index.
std::vector<SealedCell> sealed_cells(const std::filesystem::path& db) {
  RawDb raw(db);
  std::vector<SealedCell> cells;
  // A new sealed column has to be added here and given a value in seal_sample_rows, or the
  // re-keying tests will pass without looking at it. The name, the private key and the device key
  // need no sample, as creation writes them.
  const std::pair<const char*, const char*> columns[] = {
      {"identities", "display_name_encrypted"},
      {"identities", "encrypted_private_key"},
      {"identities", "profile_extensions_encrypted"},
      {"identities", "avatar_jpeg_encrypted"},
      {"contacts", "display_name_encrypted"},
      {"contacts", "peer_profile_extensions_encrypted"},
      {"contacts", "peer_avatar_jpeg_encrypted"},
      {"chats", "title_encrypted"},
      {"chats", "encrypted_group_key"},
      {"messages", "encrypted_body"},
      {"messages", "quoted_excerpt_encrypted"},
      {"message_attachments", "file_name_encrypted"},
      {"message_attachments", "file_key_b64_encrypted"},
      {"proxies", "label_encrypted"},
      {"proxies", "host_encrypted"},
      {"proxies", "username_encrypted"},
      {"proxies", "password_encrypted"},
      {"local_device", "encrypted_device_private_key"},
      {"sync_journal", "payload_encrypted"},
  };
  for (const auto& [table, column] : columns) {
    // SQL parameters can stand for values but not for table or column names, hence the joined
    // string. The names come only from the constant list above.
    cells.push_back(
        {table, column, raw.scalar(std::string("SELECT ") + column + " FROM " + table)});
  }
  return cells;
}

// A sealed value is stored as two parts joined by a colon. This splits at the first one and tries
// to decrypt; a value without a colon counts as not opening.
bool opens_under(core::ByteView key, const std::string& value) {
  const auto colon = value.find(':');
  return colon != std::string::npos &&
         crypto::decrypt_field_parts(key, value.substr(0, colon), value.substr(colon + 1))
             .has_value();
}

// Changing the password changes the storage key, so each sealed column must be opened with the old
// key and sealed again with the new one. A column that was missed would be unreadable after the
// next unlock.
TEST_F(IdentityTest, RekeyResealsEveryColumnAndRetiresTheOldPassword) {
  const UnlockedSession created = create();
  seal_sample_rows(storage(), created.storage_key.view());
  const auto before = sealed_cells(db());

  auto rekeyed = rekey_profile_storage(storage(), kMaster, "new password");
  ASSERT_TRUE(rekeyed) << rekeyed.error().debug();
  EXPECT_FALSE(rekeyed->storage_key.equals(created.storage_key.view()));
  // Only the storage key changes. The signing key, which is who the user is to others, must stay
  // the same.
  EXPECT_EQ(rekeyed->public_key, created.public_key);

  const auto after = sealed_cells(db());
  ASSERT_EQ(after.size(), before.size());
  // A changed value alone proves little, since sealing the wrong bytes would change it too. The
  // cell must also open under the new key and no longer open under the old one.
  for (std::size_t i = 0; i < after.size(); ++i) {
    const auto& cell = after[i];
    EXPECT_NE(cell.value, before[i].value) << cell.table << "." << cell.column;
    EXPECT_TRUE(opens_under(rekeyed->storage_key.view(), cell.value))
        << cell.table << "." << cell.column;
    EXPECT_FALSE(opens_under(created.storage_key.view(), cell.value))
        << cell.table << "." << cell.column;
  }
  EXPECT_EQ(unlock_error(kMaster), AppErrorKind::WrongPassword);
  auto unlocked = unlock_profile_storage(storage(), "new password");
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->signing_key.public_key(), created.signing_key.public_key());
}

// Each refusal has its own error, and none may alter a stored value, because all the cases run
// against the same profile one after the other.
TEST_F(IdentityTest, RekeyRefusalsChangeNothing) {
  create();
  ASSERT_TRUE(store_duress_record(storage(), kMaster, "duress"));
  struct Case {
    std::string_view old_password;
    std::string_view new_password;
    AppErrorKind error;
  };
  // The first two rows give the right old password, so the refusal is about the new one. The last
  // two give an acceptable new password, so it is about the old one, and the duress password is
  // reported apart from a merely wrong one.
  const Case cases[] = {
      {kMaster, "", AppErrorKind::WeakPassword},
      {kMaster, "duress", AppErrorKind::DuressPasswordMatchesMaster},
      {"wrong", "new", AppErrorKind::WrongPassword},
      {"duress", "new", AppErrorKind::DuressPasswordTriggered},
  };
  const auto before = sealed_cells(db());
  for (const auto& c : cases) {
    auto result = rekey_profile_storage(storage(), c.old_password, c.new_password);
    ASSERT_FALSE(result) << c.new_password;
    EXPECT_EQ(result.error().kind(), c.error) << c.old_password << " -> " << c.new_password;
  }
  const auto after = sealed_cells(db());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].value, before[i].value);
  }
  EXPECT_TRUE(unlock_profile_storage(storage(), kMaster));
}

// Re-keying is all or nothing. If some columns kept the new key and others the old, no single
// password could open them all.
TEST_F(IdentityTest, RekeyFailingMidwayKeepsTheOldKeyAndSalt) {
  const UnlockedSession created = create();
  seal_sample_rows(storage(), created.storage_key.view());
  // A message sealed under some other key: the pass fails when it reaches it, after the
  // identity, contact and chat columns were already re-sealed inside the transaction.
  const core::Bytes other_key(32, 7);
  ASSERT_TRUE(storage().execute(
      "INSERT INTO messages (id, message_id, chat_id, sender_public_key, direction, "
      "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
      "created_at) VALUES ('bad', 'bad', 'g', 'k', 'inbound', ?1, 's', 'p', 1, 'v', 't')",
      {*crypto::encrypt_field(other_key, "stray")}));
  // Taken before the attempt because salt and sealed values must go back together: a new salt
  // beside the old values would make even the old password derive a key that opens nothing.
  const auto salt = show(storage().get_app_meta("kdf_salt"));
  const auto before = sealed_cells(db());

  auto failed = rekey_profile_storage(storage(), kMaster, "new password");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppErrorKind::MessageDecryptionFailed);
  EXPECT_FALSE(storage().in_transaction());
  EXPECT_EQ(show(storage().get_app_meta("kdf_salt")), salt);
  const auto after = sealed_cells(db());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].value, before[i].value) << after[i].table << "." << after[i].column;
  }
  EXPECT_TRUE(unlock_profile_storage(storage(), kMaster));
  // The new password must not work in part either, since the change it belonged to was undone.
  EXPECT_EQ(unlock_error("new password"), AppErrorKind::WrongPassword);
}

// The password stays the same, so the new key can come only from the new salt. As with a password
// change, the sealed columns have to be sealed again.
TEST_F(IdentityTest, SaltRotationGivesANewKeyForTheSamePassword) {
  const UnlockedSession created = create();
  seal_sample_rows(storage(), created.storage_key.view());
  // Sets by hand the mark of an unfinished import, which finishing the rotation has to remove.
  ASSERT_TRUE(storage().set_app_meta("link_import_pending_salt_rotation", "1"));
  const auto old_salt = show(storage().get_app_meta("kdf_salt"));
  auto rotated = finish_link_import_salt_rotation(storage(), kMaster, created);
  ASSERT_TRUE(rotated) << rotated.error().debug();
  EXPECT_FALSE(rotated->storage_key.equals(created.storage_key.view()));
  EXPECT_EQ(rotated->public_id, created.public_id);
  EXPECT_NE(show(storage().get_app_meta("kdf_salt")), old_salt);
  // The mark goes away once the work is done; left in place it would still report a rotation as
  // pending.
  EXPECT_EQ(show(storage().get_app_meta("link_import_pending_salt_rotation")), "<absent>");
  for (const auto& cell : sealed_cells(db())) {
    EXPECT_TRUE(opens_under(rotated->storage_key.view(), cell.value)) << cell.column;
  }
  auto unlocked = unlock_profile_storage(storage(), kMaster);
  ASSERT_TRUE(unlocked);
  // Proves that the stored salt is the one the returned key was derived from. Had the two
  // differed, the data would be lost at the next unlock.
  EXPECT_TRUE(unlocked->storage_key.equals(rotated->storage_key.view()));
}

TEST_F(IdentityTest, PublicKeyAndInstallationIdReadBack) {
  // Before creation the lookup succeeds and reports no key, so callers need not treat an empty
  // database as an error.
  EXPECT_EQ(show(identity_public_key(storage())), "<absent>");
  const UnlockedSession created = create();
  EXPECT_EQ(show(identity_public_key(storage())), created.public_key);
  auto first = ensure_installation_id(storage());
  ASSERT_TRUE(first);
  // A second call must return the stored id and not make a new one, since the id is meant to stay
  // with this installation.
  EXPECT_EQ(ensure_installation_id(storage()), *first);
}

}  // namespace
}  // namespace halvo::storage
