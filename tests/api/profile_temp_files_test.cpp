// The sweep of a profile's temp folders: whatever a finished, failed or killed backup export or
// import, upload or decrypted copy left there goes, in every profile of the data folder, and
// nothing outside those folders is touched.
#include "api/profile_temp_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/commands/attachment_files.h"

namespace halvo::api {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed at the end.
struct Folder {
  fs::path path;
  Folder() {
    std::random_device random;
    path = fs::temp_directory_path() /
           ("halvo-temp-sweep-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void write_bytes(const fs::path& file, std::size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(size, 'x');
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

TEST(ProfileTempFilesTest, EveryLeftoverOfEveryProfileGoesAndNothingElse) {
  const Folder tmp;
  const fs::path base = tmp.path;
  const fs::path active = base / "profiles" / "0b6d1c0e-3f7e-4d0a-9a55-2f8f2b1a0c11";
  const fs::path other = base / "profiles" / "5e0f7d3a-8c1b-4f6e-b2a4-7d9e0c3b1a22";
  const fs::path outside = base / "keep.txt";
  write_bytes(outside, 10);
  write_bytes(active / "halvo.sqlite3", 10);
  struct Leftover {
    const char* what;
    fs::path file;
  };
  const std::vector<Leftover> leftovers = {
      {"a temp export the page never deleted", active / kBackupTempFolder / "e1.hmb"},
      {"the partial file of an export killed midway",
       active / kBackupTempFolder / "e2.hmb.partial-6c1f0d4e-2b7a-4c9e-8f3d-1a2b3c4d5e6f"},
      {"an import temp file after its import", active / kBackupTempFolder / "import-i1.hmb"},
      {"an upload cut off", active / kUploadTempFolder / "u-1"},
      {"a decrypted copy", active / kUploadTempFolder / "dl-1"},
      {"a partial export in a profile not active now",
       other / kBackupTempFolder / "e3.hmb.partial-7d2e1f5a-3c8b-4dae-9f4e-2b3c4d5e6f70"},
  };
  for (const auto& leftover : leftovers) {
    write_bytes(leftover.file, 16 * 1024);
  }
  // A link in a temp folder goes as a link; what it names stays.
  fs::create_symlink(outside, active / kBackupTempFolder / "link.hmb");

  sweep_data_dir_temp_files(base, active);

  for (const auto& leftover : leftovers) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(leftover.file))) << leftover.what;
  }
  for (const auto& profile : {active, other}) {
    for (const std::string_view folder : profile_temp_folders()) {
      EXPECT_EQ(names_in(profile / folder), std::vector<std::string>{}) << profile / folder;
    }
  }
  EXPECT_EQ(fs::file_size(outside), 10U);
  EXPECT_EQ(fs::file_size(active / "halvo.sqlite3"), 10U);
  // A data folder without profiles, and a profile without temp folders, are no error.
  sweep_data_dir_temp_files(base / "none", base / "none");
}

}  // namespace
}  // namespace halvo::api
