// Every command that takes a file path from the page, against the paths a hostile page would
// send: a file no dialog gave, a `..` detour to one, and dialog answers that turned out to be a
// link, a device or a FIFO. Each is refused and the file behind it stays as it was; only a
// regular file the matching dialog gave is read or written.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "api/main_road_fixture.h"
#include "core/base64.h"
#include "crypto/signature.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test::body;
using test::Party;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string b64(std::string_view text) {
  return core::base64_encode(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// How the page names the file, and what the dialogs said beforehand.
enum class PathKind {
  NotChosen,      // an absolute path to the victim that no dialog gave
  DotDotDetour,   // a dialog gave a sibling; the page walks from it to the victim with ".."
  OtherDialog,    // the other kind of dialog gave exactly this path
  ChosenLink,     // the dialog gave a path that is now a link to the victim
  ChosenDevice,   // the dialog gave /dev/zero
  ChosenFifo,     // the dialog gave a FIFO (a write or read would wait forever)
  ChosenRegular,  // the dialog gave the victim itself: the one case that works
};

struct Case {
  std::string name;
  PathKind kind;
};

class UserFilePaths : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    bob_.h.port.node_key.emplace(
        crypto::Ed25519KeyPair::from_seed(std::array<std::uint8_t, 32>{7}));
    // A valid catalogue as the victim, so that an import refused is refused for its path.
    const fs::path seed = bob_.h.base / "seed.json";
    bob_.h.port.chosen_paths.insert(seed.string());
    ASSERT_TRUE(bob_.call("export_bootstrap_catalog", body({{"path", seed.string()}})).ok);
    catalogue_ = read_file(seed);
    ASSERT_FALSE(catalogue_.empty());
    bob_.h.port.chosen_paths.clear();

    std::string invite = alice_.ok("generate_invite_string").as_string().c_str();
    json::value contact =
        bob_.ok("add_contact", body({{"inviteString", invite}, {"displayName", "Alice"}}));
    const std::string chat(
        bob_.ok("create_direct_chat",
                body({{"contactId", std::string(contact.at("local_id").as_string())}}))
            .at("id")
            .as_string());
    json::value sent = bob_.ok("send_attachment_message", body({{"chatId", chat},
                                                                {"fileName", "clip.bin"},
                                                                {"mimeType", "image/jpeg"},
                                                                {"bytesB64", b64("picture")}}));
    attachment_id_ = std::string(sent.at("attachment").at("id").as_string());
    fs::create_directories(bob_.h.base / "folder");
  }

  // The path the page sends for `victim`, after setting up what the dialog of `dialog` gave.
  std::string page_path(PathKind kind, shell::FileDialog dialog, const fs::path& victim) {
    auto& gave =
        dialog == shell::FileDialog::Save ? bob_.h.port.chosen_paths : bob_.h.port.opened_paths;
    auto& other =
        dialog == shell::FileDialog::Save ? bob_.h.port.opened_paths : bob_.h.port.chosen_paths;
    const fs::path picked = bob_.h.base / "picked";
    switch (kind) {
      case PathKind::NotChosen:
        return victim.string();
      case PathKind::DotDotDetour:
        gave.insert((bob_.h.base / "folder" / "sibling").string());
        return (bob_.h.base / "folder" / ".." / victim.filename()).string();
      case PathKind::OtherDialog:
        other.insert(victim.string());
        return victim.string();
      case PathKind::ChosenLink:
        fs::create_symlink(victim, picked);
        gave.insert(picked.string());
        return picked.string();
      case PathKind::ChosenDevice:
        gave.insert("/dev/zero");
        return "/dev/zero";
      case PathKind::ChosenFifo:
        EXPECT_EQ(::mkfifo(picked.c_str(), 0600), 0);
        gave.insert(picked.string());
        return picked.string();
      case PathKind::ChosenRegular:
        gave.insert(victim.string());
        return victim.string();
    }
    return {};
  }

  Party alice_{"Alice", 1};
  Party bob_{"Bob", 2};
  std::string catalogue_;
  std::string attachment_id_;
};

// Writing commands: the victim holds "victim" and must still hold it after a refusal.
TEST_P(UserFilePaths, WritesGoOnlyToARegularFileTheSaveDialogGave) {
  const fs::path victim = bob_.h.base / "victim.txt";
  using Make = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Make>> commands{
      {"export_bootstrap_catalog",
       [](const std::string& p) {
         return body({{"path", p}});
       }},
      {"save_attachment",
       [this](const std::string& p) {
         return body({{"attachmentId", attachment_id_}, {"destinationPath", p}});
       }},
  };
  for (const auto& [command, make] : commands) {
    SCOPED_TRACE(command);
    fs::remove(bob_.h.base / "picked");
    bob_.h.port.chosen_paths.clear();
    bob_.h.port.opened_paths.clear();
    write_file(victim, "victim");
    const std::string path = page_path(GetParam().kind, shell::FileDialog::Save, victim);
    const auto answer = bob_.call(command, make(path));
    if (GetParam().kind == PathKind::ChosenRegular) {
      EXPECT_TRUE(answer.ok) << answer.json;
      EXPECT_NE(read_file(victim), "victim");
    } else {
      EXPECT_FALSE(answer.ok) << answer.json;
      EXPECT_EQ(read_file(victim), "victim");
    }
  }
}

// The reading command: the victim is a valid catalogue, so only its path can make it refused.
TEST_P(UserFilePaths, ReadsComeOnlyFromARegularFileTheOpenDialogGave) {
  const fs::path victim = bob_.h.base / "victim.json";
  write_file(victim, catalogue_);
  const std::string path = page_path(GetParam().kind, shell::FileDialog::Open, victim);
  const auto answer = bob_.call("import_bootstrap_catalog", body({{"path", path}}));
  EXPECT_EQ(answer.ok, GetParam().kind == PathKind::ChosenRegular) << answer.json;
}

INSTANTIATE_TEST_SUITE_P(Paths, UserFilePaths,
                         ::testing::Values(Case{"not_chosen", PathKind::NotChosen},
                                           Case{"dot_dot_detour", PathKind::DotDotDetour},
                                           Case{"other_dialog", PathKind::OtherDialog},
                                           Case{"chosen_link", PathKind::ChosenLink},
                                           Case{"chosen_device", PathKind::ChosenDevice},
                                           Case{"chosen_fifo", PathKind::ChosenFifo},
                                           Case{"chosen_regular", PathKind::ChosenRegular}),
                         [](const auto& row) { return row.param.name; });

// The temporary copies of uploads are the program's own files: the command takes a path only
// inside their folder, and removes a link there as a link.
TEST(UploadTempPaths, OnlyFilesInTheUploadFolderAreRemoved) {
  Party bob("Bob", 2);
  const std::string upload(bob.ok("begin_attachment_upload").as_string());
  ASSERT_TRUE(
      bob.call("append_attachment_upload", body({{"uploadId", upload}, {"chunkB64", "AA=="}})).ok);
  const fs::path victim = bob.h.base / "victim.txt";
  write_file(victim, "victim");
  fs::path folder;
  for (const auto& entry : fs::recursive_directory_iterator(bob.h.port.active_profile_location())) {
    if (entry.path().filename() == upload) {
      folder = entry.path().parent_path();
    }
  }
  ASSERT_FALSE(folder.empty());
  fs::create_symlink(victim, folder / "link");
  for (const std::string& path : {victim.string(), (folder / ".." / ".." / "victim.txt").string(),
                                  std::string("/dev/zero"), folder.string() + "/../x"}) {
    EXPECT_FALSE(bob.call("delete_attachment_temp_file", body({{"path", path}})).ok) << path;
  }
  EXPECT_TRUE(
      bob.call("delete_attachment_temp_file", body({{"path", (folder / "link").string()}})).ok);
  EXPECT_FALSE(fs::is_symlink(folder / "link"));
  EXPECT_EQ(read_file(victim), "victim");
}

}  // namespace
}  // namespace halvo::api
