// The backup commands through the registry on real profile stores: export to a chosen file with
// its progress events, inspection, refusals, import into another profile with the lock that
// follows, the base64 forms, the temp-file folder and the local-profile exports.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/api_fixture.h"

namespace halvo::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::Answer;
using test::ApiHarness;
using test::error_json;

// The two profiles have different master passwords, so after an import the password that unlocks
// the folder shows whose data it holds.
constexpr const char* kCreateAnn =
    R"({"displayName":"Ann","masterPassword":"ann master","uiLocale":"en"})";
constexpr const char* kCreateBea =
    R"({"displayName":"Bea","masterPassword":"bea master","uiLocale":"en"})";

// Serialising through the JSON library escapes backslashes and quotes in a path and adds the
// surrounding quotes, so callers splice the result in without quotes of their own.
std::string quoted(const std::string& text) {
  return json::serialize(json::value(text));
}

// The password is fixed to "bk pass", which later imports must repeat. The kind is inserted
// unescaped, so it must be plain text.
std::string export_body(const fs::path& path, const char* kind = "full") {
  return R"({"path":)" + quoted(path.string()) + R"(,"backupPassword":"bk pass","backupKind":")" +
         kind + R"("})";
}

// Only the path is escaped; password and mode go in as they are. The overwrite is confirmed in
// each body built here, so the case without confirmation writes its own.
std::string import_body(const fs::path& path, const char* password, const char* mode = nullptr) {
  std::string body = R"({"path":)" + quoted(path.string()) + R"(,"backupPassword":")" + password +
                     R"(","confirmOverwrite":true)";
  // A null mode leaves the key out altogether instead of sending null, which exercises the
  // command's default mode.
  if (mode != nullptr) {
    body += R"(,"mode":")" + std::string(mode) + "\"";
  }
  return body + "}";
}

// Answers are compared as whole strings, so the order of the keys matters and the detail must need
// no escaping.
std::string internal_json(const std::string& detail) {
  return R"({"code":"internal","message":")" + detail + "\"}";
}

// Each test starts with Ann's profile created and its session open; tests that need a locked
// profile call lock_profile themselves.
class BackupCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests may rely on both ids being
    // set.
    Answer created = h_.call("create_local_profile", kCreateAnn);
    ASSERT_TRUE(created.ok) << created.json;
    // Two different ids are kept: the public id, which a backup carries in its metadata, and the
    // folder name, which the local-profile exports take as profileId.
    ann_id_ = json::parse(created.json).at("public_id").as_string().c_str();
    ann_profile_ = h_.port.active_profile_location().filename().string();
  }

  // Returns the stages in the order they were emitted and skips other events. The list covers the
  // whole test so far, not just the latest export.
  std::vector<std::string> progress_stages() const {
    std::vector<std::string> stages;
    for (const auto& [event, payload] : h_.port.events()) {
      if (event == "backup-export-progress") {
        stages.emplace_back(json::parse(payload).at("stage").as_string().c_str());
      }
    }
    return stages;
  }

  ApiHarness h_;
  std::string ann_id_;
  std::string ann_profile_;
};

TEST_F(BackupCommandsTest, ExportInspectAndRestoreIntoAnotherProfile) {
  const fs::path file = h_.base / "backups" / "ann.hmb";
  // Only a path the save dialog answered is written.
  EXPECT_EQ(h_.call("export_backup", export_body(file)).json,
            internal_json("file was not chosen in the save dialog"));
  // The refusal must come before anything is written.
  EXPECT_FALSE(fs::exists(file));
  // The dialog answered a name without the extension; the page adds it.
  h_.port.chosen_paths.insert((h_.base / "backups" / "ann").string());
  // The dialog's answer "ann" permits "ann.hmb" but not the same name with another extension.
  EXPECT_EQ(h_.call("export_backup", export_body(h_.base / "backups" / "ann.txt")).json,
            internal_json("file was not chosen in the save dialog"));
  Answer exported = h_.call("export_backup", export_body(file));
  ASSERT_TRUE(exported.ok) << exported.json;
  EXPECT_EQ(exported.json, "null");
  const auto stages = progress_stages();
  // Only a lower bound and the two ends are pinned, so stages in between can change. The assertion
  // also keeps front() and back() off an empty list.
  ASSERT_GE(stages.size(), 6u);
  EXPECT_EQ(stages.front(), "collect");
  EXPECT_EQ(stages.back(), "done");

  // Only a path the open dialog answered is read.
  EXPECT_EQ(h_.call("inspect_backup", R"({"path":)" + quoted(file.string()) + "}").json,
            internal_json("file was not chosen in the open dialog"));
  // Permission to write does not carry over to reading: the file just exported still needs its own
  // entry from the open dialog.
  h_.port.opened_paths.insert(file.string());
  Answer inspected = h_.call("inspect_backup", R"({"path":)" + quoted(file.string()) + "}");
  ASSERT_TRUE(inspected.ok) << inspected.json;
  // No password was sent, so this metadata has to be readable without decrypting the backup.
  json::object meta = json::parse(inspected.json).as_object();
  EXPECT_EQ(meta.at("profile_public_id").as_string(), ann_id_);
  EXPECT_EQ(meta.at("profile_display_name").as_string(), "Ann");
  EXPECT_EQ(meta.at("backup_kind").as_string(), "full");
  // Comparing the serialised object also proves that the KDF parameters show nothing beyond the
  // salt size.
  EXPECT_EQ(json::serialize(meta.at("kdf_params")), R"({"salt_bytes":16})");

  // A second profile, then the backup replaces it.
  h_.call("lock_profile");
  // Creating Bea makes her folder the active one, and that is the folder the import below
  // replaces.
  ASSERT_TRUE(h_.call("create_local_profile", kCreateBea).ok);
  const fs::path bea_folder = h_.port.active_profile_location();
  ASSERT_NE(bea_folder.filename().string(), ann_profile_);
  // Taken after the explicit lock_profile, so a later rise can come only from an import.
  const int locks = h_.port.locks;

  struct Refusal {
    std::string body;
    std::string answer;
  };
  // Each row breaks one thing: the password, then the mode with the right password, then the
  // confirmation with the right password. The expected answer therefore names that cause.
  for (const auto& r : {
           Refusal{import_body(file, "wrong"), error_json(core::AppErrorKind::WrongBackupPassword)},
           Refusal{import_body(file, "bk pass", "merge"),
                   internal_json("unknown backup import mode: merge")},
           Refusal{R"({"path":)" + quoted(file.string()) +
                       R"(,"backupPassword":"bk pass","confirmOverwrite":false})",
                   error_json(core::AppErrorKind::BackupIntegrityFailed)},
       }) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(h_.call("import_backup", r.body).json, r.answer);
    EXPECT_EQ(h_.port.locks, locks);  // a failed import leaves the session alone
    EXPECT_TRUE(h_.port.session().has_value());
  }

  Answer imported = h_.call("import_backup", import_body(file, "bk pass"));
  ASSERT_TRUE(imported.ok) << imported.json;
  // An import must lock at least once; the exact number is left open.
  EXPECT_GT(h_.port.locks, locks);
  EXPECT_FALSE(h_.port.session().has_value());
  // The folder now opens as Ann, with Ann's master password.
  EXPECT_FALSE(h_.call("unlock_profile", R"({"masterPassword":"bea master"})").ok);
  Answer unlocked = h_.call("unlock_profile", R"({"masterPassword":"ann master"})");
  ASSERT_TRUE(unlocked.ok) << unlocked.json;
  // The folder is still the one made for Bea, yet the identity is now Ann's, so the import
  // replaced the identity along with the password.
  EXPECT_EQ(json::parse(unlocked.json).at("public_id").as_string(), ann_id_);
}

TEST_F(BackupCommandsTest, Base64FormsAndTheLockedProfile) {
  Answer serialized =
      h_.call("serialize_backup", R"({"backupPassword":"bk pass","backupKind":"identity"})");
  ASSERT_TRUE(serialized.ok) << serialized.json;
  // The answer is a JSON string; parsing strips its quotes, and quoted() adds them again when the
  // text is sent back.
  const std::string b64 = json::parse(serialized.json).as_string().c_str();
  EXPECT_EQ(progress_stages().back(), "done");

  Answer inspected = h_.call("inspect_backup_bytes", R"({"b64":)" + quoted(b64) + "}");
  ASSERT_TRUE(inspected.ok) << inspected.json;
  EXPECT_EQ(json::parse(inspected.json).at("backup_kind").as_string(), "identity");
  EXPECT_EQ(h_.call("inspect_backup_bytes", R"({"b64":"not base64!"})").json,
            error_json(core::AppErrorKind::BackupIntegrityFailed));
  // The session is still open here, so the refusal is due to the unknown kind and not to a lock.
  EXPECT_EQ(h_.call("serialize_backup", R"({"backupPassword":"p","backupKind":"most"})").json,
            error_json(core::AppErrorKind::BackupIntegrityFailed));

  // The lock comes after the backup text was taken, because serialising needs an open session
  // while the import below does not.
  h_.call("lock_profile");
  EXPECT_EQ(h_.call("serialize_backup", R"({"backupPassword":"p","backupKind":"full"})").json,
            error_json(core::AppErrorKind::ProfileLocked));
  // Importing needs no session: a link import into the locked profile.
  Answer linked = h_.call("import_backup_bytes", R"({"b64":)" + quoted(b64) +
                                                     R"(,"backupPassword":"bk pass",)"
                                                     R"("confirmOverwrite":true,"mode":"link"})");
  ASSERT_TRUE(linked.ok) << linked.json;
  EXPECT_TRUE(h_.call("unlock_profile", R"({"masterPassword":"ann master"})").ok);
}

TEST_F(BackupCommandsTest, TempFilesStayInsideTheirFolder) {
  Answer made = h_.call("create_backup_import_temp_file");
  ASSERT_TRUE(made.ok) << made.json;
  const fs::path import_path = json::parse(made.json).as_string().c_str();
  // The temp folder lies inside the active profile's folder, so it differs from one profile to the
  // next.
  const fs::path folder = h_.port.active_profile_location() / "backup-export-temp";
  EXPECT_EQ(import_path.parent_path(), folder);
  EXPECT_TRUE(import_path.filename().string().starts_with("import-"));
  EXPECT_EQ(import_path.extension(), ".hmb");

  Answer exported =
      h_.call("export_backup_temp_file", R"({"backupPassword":"bk pass","backupKind":"full"})");
  ASSERT_TRUE(exported.ok) << exported.json;
  const fs::path temp = json::parse(exported.json).as_string().c_str();
  EXPECT_EQ(temp.parent_path(), folder);
  // A temp file is readable without a dialog.
  EXPECT_TRUE(h_.call("inspect_backup", R"({"path":)" + quoted(temp.string()) + "}").ok);

  // A real file stands outside the folder, so that its survival proves the delete was refused.
  const fs::path outside = h_.base / "keep.hmb";
  { std::ofstream(outside) << "x"; }
  // The second path begins with the temp folder's own text but resolves to its parent. A plain
  // prefix comparison would accept it, so the check has to resolve ".." first.
  for (const fs::path& path : {outside, folder / ".." / "keep.hmb"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(h_.call("delete_backup_temp_file", R"({"path":)" + quoted(path.string()) + "}").json,
              internal_json("backup temp path is outside the export temp directory"));
    EXPECT_FALSE(h_.call("inspect_backup", R"({"path":)" + quoted(path.string()) + "}").ok);
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(h_.call("delete_backup_temp_file", R"({"path":)" + quoted(temp.string()) + "}").ok);
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(BackupCommandsTest, LocalProfileExportsOpenTheProfileWithItsOwnPassword) {
  // These exports work without a session: the folder name picks the profile and its master
  // password opens it.
  h_.call("lock_profile");
  EXPECT_EQ(h_.call("serialize_local_profile_backup",
                    R"({"profileId":")" + ann_profile_ + R"(","masterPassword":"nope"})")
                .json,
            error_json(core::AppErrorKind::WrongPassword));
  // The password is Ann's real one and the id is well formed, so the answer can come only from the
  // profile lookup.
  EXPECT_EQ(h_.call("serialize_local_profile_backup",
                    R"({"profileId":"00000000-0000-4000-8000-000000000000",)"
                    R"("masterPassword":"ann master"})")
                .json,
            error_json(core::AppErrorKind::LocalProfileNotFound));
  Answer temp = h_.call("export_local_profile_backup_temp_file",
                        R"({"profileId":")" + ann_profile_ + R"(","masterPassword":"ann master"})");
  ASSERT_TRUE(temp.ok) << temp.json;
  // The master password seals the backup.
  const fs::path file = json::parse(temp.json).as_string().c_str();
  // The password that opens export_backup files in the other tests fails here.
  Answer wrong = h_.call("import_backup", import_body(file, "bk pass"));
  EXPECT_EQ(wrong.json, error_json(core::AppErrorKind::WrongBackupPassword));
  // The file is in the temp folder, so the import needs no entry from the open dialog, and it runs
  // with the profile still locked.
  EXPECT_TRUE(h_.call("import_backup", import_body(file, "ann master")).ok);
}

}  // namespace
}  // namespace halvo::api
