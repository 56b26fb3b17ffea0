/*
 * Checks how a node's identity key is created, stored and loaded again, using real files in a
 * temporary folder. Each test prepares a profile folder, calls load_node_identity or
 * install_identity_key_file, and then looks at both the returned result and what is on disk. Peer
 * ids stand for the keys: equal ids mean that the same key came back. Several tests load twice,
 * because a second start must not be affected by what the first one did.
 */
#include "p2p/base/identity_key.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace halvo::p2p {
namespace {

namespace fs = std::filesystem;

class IdentityKey : public ::testing::Test {
 protected:
  IdentityKey() {
    // The random number and the test's name keep tests that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("halvo-identity-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  ~IdentityKey() override {
    std::error_code ec;
    // Full owner rights come back first, so that a folder whose rights were reduced can still be
    // emptied. The error_code overloads keep the destructor from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  static std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  [[nodiscard]] std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
};

TEST_F(IdentityKey, MissingFileIsCreatedOwnerOnlyAndReadBackOnTheNextStart) {
  // Neither of the two folder levels exists yet, so the load has to create both.
  const fs::path profile = dir_ / "profile" / "nested";
  auto first = load_node_identity(profile);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->source, IdentitySource::Created);

  const fs::path key = profile / "libp2p_identity.key";
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(content(key).size(), 68u);  // 08 01 12 40, seed, public key
  // Nothing but the key is left behind (no temporary file).
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(profile), {})), 1u);

  auto second = load_node_identity(profile);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->source, IdentitySource::Loaded);
  EXPECT_EQ(second->keypair.peer_id(), first->keypair.peer_id());
}

// A stored file that does not give a key is never replaced: the load refuses, every time, and
// the bytes stay as they were.
TEST_F(IdentityKey, UnusableStoredFileIsRefusedAndLeftUntouched) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  const crypto::SecretBytes secret = libp2p::Keypair::generate().to_protobuf();
  const std::string good(reinterpret_cast<const char*>(secret.view().data()), secret.size());
  std::string other_public = good;
  // Flips one bit in the last byte, which belongs to the public half. Length and header stay
  // valid, so only a comparison of the public half with the seed can find the mismatch.
  other_public.back() = static_cast<char>(other_public.back() ^ 0x01);
  // The byte rows give their length explicitly, because a plain C string would end at the first
  // zero byte.
  const Row rows[] = {
      {"garbage", "not a key at all"},
      {"empty", ""},
      {"truncated", std::string("\x08\x01\x12\x40\x01\x02", 6)},
      {"wrong type", std::string("\x08\x02\x12\x02\x00\x00", 6)},
      {"trailing byte", good + std::string(1, '\0')},
      {"public half of another key", other_public},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path profile = dir_ / row.name;
    fs::create_directories(profile);
    const fs::path key = profile / "libp2p_identity.key";
    put(key, row.bytes);
    // The second round shows that the first refusal did not leave a fresh key behind that would
    // then load.
    for (int start = 0; start < 2; ++start) {
      auto loaded = load_node_identity(profile);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind(), core::AppErrorKind::Internal);
    }
    EXPECT_EQ(content(key), row.bytes);
  }
}

TEST_F(IdentityKey, UnreadableStoredEntryIsRefused) {
  // A folder in place of the file cannot be read as a key, whoever runs the test.
  fs::create_directories(dir_ / "libp2p_identity.key");
  auto loaded = load_node_identity(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(fs::is_directory(dir_ / "libp2p_identity.key"));
}

// Where no key can ever be stored, the node runs on a key of its own for this run; nothing is
// written, so each start has another peer id.
TEST_F(IdentityKey, FolderThatCannotBeCreatedGivesAnUnsavedKey) {
  // A regular file in the place of a parent folder makes folder creation fail whatever rights the
  // user has.
  put(dir_ / "blocker", "a file where the profile folder should be");
  const fs::path profile = dir_ / "blocker" / "profile";
  auto first = load_node_identity(profile);
  auto second = load_node_identity(profile);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->source, IdentitySource::Ephemeral);
  EXPECT_EQ(second->source, IdentitySource::Ephemeral);
  EXPECT_NE(first->keypair.peer_id(), second->keypair.peer_id());
  EXPECT_EQ(content(dir_ / "blocker"), "a file where the profile folder should be");
}

// Two installs in a row stand for two starts that both found no key: the first to install wins,
// and the later one is told so without an error.
TEST_F(IdentityKey, InstallNeverReplacesAKeyThatAppeared) {
  const fs::path key = dir_ / "libp2p_identity.key";
  const libp2p::Keypair winner = libp2p::Keypair::generate();
  const libp2p::Keypair late = libp2p::Keypair::generate();
  auto first = install_identity_key_file(key, winner);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, InstallOutcome::Installed);
  auto second = install_identity_key_file(key, late);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, InstallOutcome::AlreadyPresent);
  // One entry means that the losing install did not leave a file of its own behind either.
  EXPECT_EQ(entries(), 1u);

  // A later start must get the winner's key, so the file's content is checked through the loader
  // and not just its presence.
  auto loaded = load_node_identity(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->keypair.peer_id(), winner.peer_id());
}

}  // namespace
}  // namespace halvo::p2p
