// Damaged profile files at start-up and unlock, on real folders and SQLite databases: a
// "profiles.json" that is no registry any more is rebuilt from the profile folders with the
// damaged file kept beside it, an emptied profile database is refused instead of becoming a new
// empty profile, and over-long names never reach the registry or the identity row.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/identity.h"
#include "storage/profile_registry.h"
#include "storage/profile_registry_rebuild.h"
#include "storage/store_fixture.h"
#include "storage/text_bounds.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kPassword = "correct horse";

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::vector<fs::path> damaged_copies(const fs::path& data) {
  std::vector<fs::path> found;
  for (const auto& item : fs::directory_iterator(data)) {
    if (item.path().filename().string().starts_with(kDamagedRegistryPrefix)) {
      found.push_back(item.path());
    }
  }
  return found;
}

// A data folder with two created profiles, "Alice" then "Bob", and one folder that never got a
// database. Built once (creating an identity runs the password KDF) and copied for each use.
struct ThreeProfiles {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  ProfileEntry alice, bob, empty;
  std::string alice_fingerprint, bob_fingerprint;

  ThreeProfiles() {
    fs::create_directories(data);
    EXPECT_TRUE(write_profile_registry(data, ProfileRegistry{}));
    alice = *create_profile_dir(data, "Alice");
    bob = *create_profile_dir(data, "Bob");
    empty = *create_profile_dir(data, "");
    alice_fingerprint = create(alice, "Alice");
    bob_fingerprint = create(bob, "Bob");
    for (const auto& entry : {alice, bob}) {
      EXPECT_TRUE(
          refresh_profile_entry(data, *profile_folder(data, entry.id), entry.display_name, {}));
    }
  }

  std::string create(const ProfileEntry& entry, std::string_view name) {
    auto db = open_db(*profile_folder(data, entry.id));
    EXPECT_TRUE(db) << db.error().debug();
    auto session = create_identity(*db, name, kPassword);
    EXPECT_TRUE(session) << session.error().debug();
    return session->fingerprint;
  }
};

const ThreeProfiles& three_profiles() {
  static const ThreeProfiles built;
  return built;
}

// A copy of the three profiles in which Bob's database was written last.
struct Copy {
  TempDir tmp;
  const ThreeProfiles& from = three_profiles();
  fs::path data = tmp.path() / "data";
  Copy() {
    fs::copy(from.data, data, fs::copy_options::recursive);
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(db_file(from.alice), now - std::chrono::hours(1));
    fs::last_write_time(db_file(from.bob), now);
  }
  [[nodiscard]] fs::path db_file(const ProfileEntry& entry) const {
    return *profile_folder(data, entry.id) / kDatabaseFileName;
  }
};

TEST(ProfileRecovery, ADamagedRegistryIsRebuiltFromTheProfileFolders) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"cut in the middle", "{\n  \"registry_version\": 1,\n  \"active_profile_id\": \"1f"},
      {"not UTF-8", "{\"registry_version\": 1, \"active_profile_id\": \"\xff\xfe\", "},
      {"members missing", "{\"registry_version\": 1}"},
      {"an entry of the wrong type",
       R"({"registry_version":1,"active_profile_id":"","profiles":[7]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Copy f;
    spit(f.data / kRegistryFileName, c.text);

    auto active = resolve_profile_layout(f.data);
    ASSERT_TRUE(active) << active.error().debug();
    EXPECT_EQ(*active, *profile_folder(f.data, f.from.bob.id)) << "the newest database is active";

    auto registry = read_profile_registry(f.data);
    ASSERT_TRUE(registry && *registry);
    const auto& profiles = (*registry)->profiles;
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_EQ((*registry)->active_profile_id, f.from.bob.id);
    for (const auto& entry : profiles) {
      if (entry.id == f.from.alice.id) {
        EXPECT_EQ(entry.display_name, "Alice");
        EXPECT_EQ(entry.fingerprint, f.from.alice_fingerprint);
      } else if (entry.id == f.from.bob.id) {
        EXPECT_EQ(entry.display_name, "Bob");
        EXPECT_EQ(entry.fingerprint, f.from.bob_fingerprint);
      } else {
        EXPECT_EQ(entry.id, f.from.empty.id);
        EXPECT_EQ(entry.display_name, "");
        EXPECT_FALSE(entry.fingerprint);
      }
    }
    auto copies = damaged_copies(f.data);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(slurp(copies[0]), c.text) << "the damaged bytes are kept unchanged";

    // The rebuilt profiles unlock, and a second start changes nothing.
    auto db = open_db(*active);
    ASSERT_TRUE(db);
    EXPECT_TRUE(unlock_profile_storage(*db, kPassword));
    EXPECT_EQ(resolve_profile_layout(f.data), *active);
    EXPECT_EQ(damaged_copies(f.data).size(), 1u);
  }
}

TEST(ProfileRecovery, RebuildingTwiceKeepsBothDamagedFilesAndIgnoresStrangers) {
  Copy f;
  // Neither a folder whose name is no profile id nor a symbolic link counts as a profile.
  fs::create_directories(f.data / kProfilesFolderName / "not-a-profile");
  TempDir outside;
  fs::create_directory_symlink(
      outside.path(), f.data / kProfilesFolderName / "0a0a0a0a-0000-4000-8000-000000000000");
  spit(f.data / kRegistryFileName, "first");
  ASSERT_TRUE(rebuild_profile_registry(f.data, "test"));
  spit(f.data / kRegistryFileName, "second");
  auto again = rebuild_profile_registry(f.data, "test");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->profiles.size(), 3u);
  auto copies = damaged_copies(f.data);
  ASSERT_EQ(copies.size(), 2u);
  std::vector<std::string> texts{slurp(copies[0]), slurp(copies[1])};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
}

TEST(ProfileRecovery, AnEmptiedDatabaseIsRefusedNotOpenedAsANewProfile) {
  Copy f;
  const fs::path folder = *profile_folder(f.data, f.from.alice.id);
  const fs::path file = folder / kDatabaseFileName;
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::remove(fs::path(file.string() + suffix));
  }
  fs::resize_file(file, 0);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto db = open_db(folder);
    ASSERT_FALSE(db) << "an empty file was opened as a database";
    EXPECT_EQ(db.error().kind(), core::AppErrorKind::Internal);
    EXPECT_TRUE(db.error().detail().starts_with("profile database is empty (0 bytes)"))
        << db.error().detail();
  }
  EXPECT_EQ(fs::file_size(file), 0u) << "the file is left for the user to recover";

  // A folder without a database is a new profile as before, and its database is never empty.
  const fs::path fresh = *profile_folder(f.data, f.from.empty.id);
  ASSERT_FALSE(fs::exists(fresh / kDatabaseFileName));
  auto created = open_db(fresh);
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_GT(fs::file_size(fresh / kDatabaseFileName), 0u);
}

TEST(ProfileRecovery, OverLongNamesNeverReachTheRegistryOrTheIdentity) {
  TempDir tmp;
  const fs::path data = tmp.path();
  ASSERT_TRUE(resolve_profile_layout(data));
  const std::string before = slurp(data / kRegistryFileName);
  const std::string at_bound(kMaxDisplayNameChars, 'x');
  for (const std::string& name : {at_bound + "x", std::string(10 << 20, 'N'),
                                  std::string(4 * kMaxDisplayNameChars + 1, ' ')}) {
    auto refused = create_profile_dir(data, name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "display name is too long (at most 64 characters)");
  }
  EXPECT_EQ(slurp(data / kRegistryFileName), before);

  auto entry = create_profile_dir(data, at_bound);
  ASSERT_TRUE(entry);
  const fs::path folder = *profile_folder(data, entry->id);
  auto db = open_db(folder);
  ASSERT_TRUE(db);
  EXPECT_FALSE(create_identity(*db, at_bound + "x", kPassword));
  EXPECT_EQ(count_identities(*db), false);
  auto session = create_identity(*db, at_bound, kPassword);
  ASSERT_TRUE(session);
  EXPECT_FALSE(rename_identity(*db, session->storage_key.view(), at_bound + "y"));
  EXPECT_EQ(rename_identity(*db, session->storage_key.view(), "  New  "), "New");

  // A name stored before the bound is cut when it is copied into the registry.
  ASSERT_TRUE(refresh_profile_entry(data, folder, std::string(1000, 'z'), std::nullopt));
  auto stored = find_profile_entry(data, entry->id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->display_name, std::string(kMaxDisplayNameChars, 'z'));
}

}  // namespace
}  // namespace halvo::storage
