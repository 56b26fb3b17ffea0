#include "libp2p/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "address/table_fixture.h"

namespace halvo::libp2p {
namespace {

using address::test::from_hex;
using address::test::read_table;
using address::test::to_hex;

// The key and peer-id table of the address tests also holds each seed's private-key encoding.
TEST(KeypairTable, PrivateKeysMatchTheReferenceTable) {
  const auto rows = read_table("peer_id_table.tsv", HALVO_SOURCE_DIR "/tests/address/data");
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    // columns: seed, protobuf public key, protobuf private key, peer id, CIDv1 text
    const PublicKey key = PublicKey::from_protobuf(from_hex(row[1])).value();
    const PeerId peer = PeerId::from_public_key(key);
    // The private-key encoding reads back to the pair of that seed, and writes the same bytes.
    auto pair = Keypair::from_protobuf(from_hex(row[2]));
    ASSERT_TRUE(pair.has_value()) << pair.error().message();
    EXPECT_EQ(to_hex(pair->ed25519().seed().view()), row[0]);
    EXPECT_EQ(pair->public_key(), key);
    EXPECT_EQ(pair->peer_id(), peer);
    EXPECT_EQ(pair->peer_id().to_string(), row[3]);
    EXPECT_EQ(to_hex(pair->to_protobuf().view()), row[2]);
    const core::Bytes seed = from_hex(row[0]);
    EXPECT_EQ(Keypair::from_seed(crypto::Ed25519SeedView(seed.data(), 32)).peer_id(), peer);
  }
}

class IdentityFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("halvo-libp2p-identity-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write_raw(const std::filesystem::path& path, const core::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path dir_;
};

TEST_F(IdentityFileTest, WrittenKeyReadsBackAsTheSamePeerWithOwnerOnlyMode) {
  const Keypair pair = Keypair::generate();
  const auto path = dir_ / kIdentityKeyFileName;
  ASSERT_TRUE(write_identity_key_file(path, pair).has_value());

  auto again = read_identity_key_file(path);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->peer_id(), pair.peer_id());
  EXPECT_EQ(std::filesystem::file_size(path), 68u);  // the encoding and nothing else

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left next to it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  // A signature made with the read key verifies under the written key.
  const auto sig = again->sign(core::as_bytes("hello"));
  EXPECT_TRUE(pair.public_key().verify(core::as_bytes("hello"), sig));
  EXPECT_FALSE(pair.public_key().verify(core::as_bytes("hellp"), sig));
}

TEST_F(IdentityFileTest, RefusesFilesThatAreNotOneEd25519PrivateKey) {
  const Keypair pair = Keypair::generate();
  const auto good_secret = pair.to_protobuf();
  const core::Bytes good(good_secret.view().begin(), good_secret.view().end());
  auto changed = [&](std::size_t at) {
    core::Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  core::Bytes trailing = good;
  trailing.push_back(0);
  core::Bytes seed_only{0x08, 0x01, 0x12, 0x20};
  seed_only.insert(seed_only.end(), good.begin() + 4, good.begin() + 36);
  struct Row {
    const char* name;
    core::Bytes content;
    ErrorKind kind;
  };
  const Row rows[] = {
      {"garbage", core::to_bytes("not a key at all"), ErrorKind::InvalidInput},
      {"empty", {}, ErrorKind::InvalidInput},
      {"public half changed", changed(67), ErrorKind::InvalidInput},
      {"RSA type", changed(1), ErrorKind::Unsupported},
      {"trailing byte", trailing, ErrorKind::InvalidInput},
      {"32-byte data", seed_only, ErrorKind::InvalidInput},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = dir_ / "key";
    write_raw(path, row.content);
    auto read = read_identity_key_file(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), row.kind) << read.error().message();
  }
}

TEST_F(IdentityFileTest, MissingFileAndUnwritableDirectoryAreIoErrors) {
  auto read = read_identity_key_file(dir_ / "absent.key");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::Io);

  auto write = write_identity_key_file(dir_ / "no-such-dir" / "k.key", Keypair::generate());
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind(), ErrorKind::Io);

  // A folder where the key should be opens but cannot be read: an error, not an exception.
  std::filesystem::create_directory(dir_ / "folder.key");
  auto folder = read_identity_key_file(dir_ / "folder.key");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace halvo::libp2p
