// Changing the master password re-seals every attachment file; a change cut off by kill -9 is
// finished at the next unlock, and one that never reached the database is rolled back.
#include "api/tasks/attachment_rekey.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "crypto/encrypted_blob.h"
#include "crypto/random.h"
#include "storage/attachment_files.h"
#include "storage/db.h"
#include "storage/identity.h"
#include "storage/removed_folder.h"

namespace halvo::api {
namespace {

namespace fs = std::filesystem;
using test::ApiHarness;

constexpr const char* kOld = "old password";
constexpr const char* kNew = "new password";
const std::string kTextChunk = "bm9uY2U=:Y2lwaGVydGV4dA==";  // the received form, file key

core::Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return core::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

core::Bytes random_bytes(std::size_t n) {
  return crypto::random_bytes(n);
}

class AttachmentRekeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.call("init_profile", R"({"displayName":"Alice","masterPassword":")" +
                                            std::string(kOld) + R"(","uiLocale":"en"})")
                    .ok);
    folder_ = h_.port.active_profile_location();
    auto session = h_.port.session();
    ASSERT_TRUE(session);
    core::ByteView key = session->storage_key.view();
    // A blob over several chunks, its poster, an empty blob and a received chunk of each form.
    seal("attachments/a1/blob.enc", random_bytes(600 * 1024), key);
    seal("attachments/a1/poster.enc", random_bytes(3000), key);
    seal("attachments/a2/blob.enc", {}, key);
    seal("attachments/a3/chunks/0.chunk", random_bytes(1000), key);
    fs::create_directories(folder_ / "attachments/a3/chunks");
    ASSERT_TRUE(storage::replace_file_durably(folder_ / "attachments/a3/chunks/1.chunk",
                                              core::as_bytes(kTextChunk)));
  }

  void seal(const std::string& rel, core::Bytes plaintext, core::ByteView key) {
    fs::create_directories((folder_ / rel).parent_path());
    auto sealed = crypto::encrypt_blob(key, plaintext);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(storage::replace_file_durably(folder_ / rel, *sealed));
    plaintexts_[rel] = std::move(plaintext);
  }

  // Every sealed file opens under the current session's key with its content; the text chunk
  // and nothing else is left beside them.
  void expect_all_read_under_session() {
    auto session = h_.port.session();
    ASSERT_TRUE(session);
    for (const auto& [rel, plaintext] : plaintexts_) {
      auto opened =
          crypto::decrypt_blob_bytes(session->storage_key.view(), read_file(folder_ / rel));
      ASSERT_TRUE(opened) << rel;
      EXPECT_EQ(*opened, plaintext) << rel;
    }
    EXPECT_EQ(read_file(folder_ / "attachments/a3/chunks/1.chunk"),
              core::Bytes(kTextChunk.begin(), kTextChunk.end()));
    EXPECT_FALSE(fs::exists(folder_ / kRekeyMarkerName));
    for (const auto& entry : fs::recursive_directory_iterator(folder_ / "attachments")) {
      EXPECT_FALSE(entry.path().string().ends_with(kRekeySuffix)) << entry.path();
    }
  }

  std::string unlock_json(const char* password) {
    return h_.call("unlock_profile", std::string(R"({"masterPassword":")") + password + "\"}").json;
  }

  ApiHarness h_;
  fs::path folder_;
  std::map<std::string, core::Bytes> plaintexts_;
};

TEST_F(AttachmentRekeyTest, AChangeReSealsEveryAttachmentFile) {
  auto answer = h_.call("change_master_password", std::string(R"({"oldPassword":")") + kOld +
                                                      R"(","newPassword":")" + kNew + "\"}");
  ASSERT_EQ(answer.json, "null");
  expect_all_read_under_session();
  ASSERT_EQ(h_.call("lock_profile").json, "null");
  EXPECT_EQ(unlock_json(kOld), test::error_json(core::AppErrorKind::WrongPassword));
  ASSERT_TRUE(h_.call("unlock_profile", std::string(R"({"masterPassword":")") + kNew + "\"}").ok);
  expect_all_read_under_session();
}

// A completed transfer's chunk folder waiting for its deletion is not re-sealed (it may go
// while the change walks the files), and the unlock after an end of the program deletes it.
TEST_F(AttachmentRekeyTest, AChunkFolderMovedOutIsLeftToItsDeletion) {
  const fs::path moved = folder_ / "attachments" / std::string(storage::kRemovedFoldersName) / "m";
  fs::create_directories(moved);
  auto session = h_.port.session();
  ASSERT_TRUE(session);
  auto sealed = crypto::encrypt_blob(session->storage_key.view(), random_bytes(1000));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(storage::replace_file_durably(moved / "0.chunk", *sealed));
  auto answer = h_.call("change_master_password", std::string(R"({"oldPassword":")") + kOld +
                                                      R"(","newPassword":")" + kNew + "\"}");
  ASSERT_EQ(answer.json, "null");
  expect_all_read_under_session();
  EXPECT_EQ(read_file(moved / "0.chunk"), *sealed);
  ASSERT_EQ(h_.call("lock_profile").json, "null");
  ASSERT_TRUE(h_.call("unlock_profile", std::string(R"({"masterPassword":")") + kNew + "\"}").ok);
  for (int i = 0; i < 1000 && fs::exists(moved); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(moved));
  expect_all_read_under_session();
}

TEST_F(AttachmentRekeyTest, RefusalsChangeNothing) {
  struct Row {
    std::string args;
    core::AppErrorKind code;
  };
  const std::vector<Row> rows = {
      {R"({"oldPassword":"wrong","newPassword":"x"})", core::AppErrorKind::WrongPassword},
      {R"({"oldPassword":"old password","newPassword":""})", core::AppErrorKind::WeakPassword},
      // What is wrong with the request itself comes first, whatever the old password.
      {R"({"oldPassword":"wrong","newPassword":""})", core::AppErrorKind::WeakPassword},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(h_.call("change_master_password", row.args).json, test::error_json(row.code));
  }
  expect_all_read_under_session();
  ASSERT_EQ(h_.call("lock_profile").json, "null");
  EXPECT_EQ(h_.call("change_master_password", R"({"oldPassword":"a","newPassword":"b"})").json,
            test::error_json(core::AppErrorKind::ProfileLocked));
}

// The child half of the test below, which runs it in a process of its own with the profile's
// folder in HALVO_REKEY_CHILD_FOLDER: changes the password and is killed (SIGKILL) on the third
// file it re-seals. Anywhere else it has nothing to do.
TEST(AttachmentRekeyChild, ChangesThePasswordAndIsKilledOnTheThirdFile) {
  const char* folder_env = std::getenv("HALVO_REKEY_CHILD_FOLDER");
  if (folder_env == nullptr) {
    GTEST_SKIP() << "the child half of AChangeKilledHalfWayIsFinishedAtTheNextUnlock";
  }
  const fs::path folder = folder_env;
  auto db = storage::open_db(folder);
  auto before = db ? storage::unlock_profile_storage(*db, kOld)
                   : core::Result<storage::UnlockedSession>(core::fail(db.error()));
  if (!before || !write_rekey_marker(folder, kNew, before->storage_key.view())) {
    ::_exit(2);
  }
  auto after = storage::rekey_profile_storage(*db, kOld, kNew);
  if (!after) {
    ::_exit(3);
  }
  int step = 0;
  (void)reseal_attachment_files(folder, before->storage_key.view(), after->storage_key.view(),
                                [&step](const fs::path&) {
                                  if (++step == 3) {
                                    ::raise(SIGKILL);
                                  }
                                });
  ::_exit(4);
}

// A child process changes the password and is killed (SIGKILL) in the middle of re-sealing the
// files; the next unlock with the new password finishes the change. The child is this test
// program started afresh, not a fork of this process: the harness runs threads of its own, and
// a fork taken while one of them held a lock (the allocator's, say) could hang in it.
TEST_F(AttachmentRekeyTest, AChangeKilledHalfWayIsFinishedAtTheNextUnlock) {
  ASSERT_EQ(h_.call("lock_profile").json, "null");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter =
      "--gtest_filter=AttachmentRekeyChild.ChangesThePasswordAndIsKilledOnTheThirdFile";
  std::string folder_env = "HALVO_REKEY_CHILD_FOLDER=" + folder_.string();
  std::vector<char*> argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    envp.push_back(*entry);
  }
  envp.push_back(folder_env.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(fs::exists(folder_ / kRekeyMarkerName));

  EXPECT_EQ(unlock_json(kOld), test::error_json(core::AppErrorKind::WrongPassword));
  ASSERT_TRUE(h_.call("unlock_profile", std::string(R"({"masterPassword":")") + kNew + "\"}").ok);
  expect_all_read_under_session();
}

// The fresh salt owed after an import from a linked device is drawn at unlock: the key changes
// with it, and every attachment file moves to that key as after a password change.
TEST_F(AttachmentRekeyTest, TheSaltRotationAfterALinkImportReSealsEveryAttachmentFile) {
  const auto before = h_.port.session();
  ASSERT_TRUE(before);
  const crypto::SecretBytes old_key = before->storage_key.clone();
  ASSERT_EQ(h_.call("lock_profile").json, "null");
  {
    auto db = storage::open_db(folder_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->set_app_meta("link_import_pending_salt_rotation", "1"));
  }
  const std::string unlock = std::string(R"({"masterPassword":")") + kOld + R"("})";
  ASSERT_TRUE(h_.call("unlock_profile", unlock).ok);
  const auto after = h_.port.session();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->storage_key.equals(old_key.view()));
  expect_all_read_under_session();
  {
    auto db = storage::open_db(folder_);
    ASSERT_TRUE(db);
    auto marker = db->get_app_meta("link_import_pending_salt_rotation");
    ASSERT_TRUE(marker);
    EXPECT_FALSE(marker->has_value());
  }
  // The next unlock derives the rotated key again and finds every file under it.
  ASSERT_EQ(h_.call("lock_profile").json, "null");
  ASSERT_TRUE(h_.call("unlock_profile", unlock).ok);
  expect_all_read_under_session();
}

// Cut off before the database changed: the marker and the side copies go, the files stay.
TEST_F(AttachmentRekeyTest, AChangeCutOffBeforeTheDatabaseChangedIsRolledBack) {
  auto session = h_.port.session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(write_rekey_marker(folder_, kNew, session->storage_key.view()));
  auto other_key = random_bytes(32);
  auto side = crypto::encrypt_blob(other_key, random_bytes(10));
  ASSERT_TRUE(side);
  ASSERT_TRUE(storage::replace_file_durably(
      folder_ / ("attachments/a1/blob.enc" + std::string(kRekeySuffix)), *side));
  ASSERT_EQ(h_.call("lock_profile").json, "null");
  ASSERT_TRUE(h_.call("unlock_profile", std::string(R"({"masterPassword":")") + kOld + "\"}").ok);
  expect_all_read_under_session();
}

}  // namespace
}  // namespace halvo::api
