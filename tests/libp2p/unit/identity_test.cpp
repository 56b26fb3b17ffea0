#include "libp2p/identity.h"

#include <gtest/gtest.h>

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

// The key file belongs to the node (p2p/node/identity_key.h, tested there); here the encoding
// it holds is made and read in memory.
core::Bytes encoding_of(const Keypair& pair) {
  const crypto::SecretBytes secret = pair.to_protobuf();
  return core::Bytes(secret.view().begin(), secret.view().end());
}

TEST(KeypairEncoding, AnEncodedKeyReadsBackAsTheSamePeerAndSigns) {
  const Keypair pair = Keypair::generate();
  const core::Bytes encoded = encoding_of(pair);
  EXPECT_EQ(encoded.size(), 68u);  // 08 01 12 40, seed, public key, and nothing else

  auto again = Keypair::from_protobuf(encoded);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->peer_id(), pair.peer_id());
  EXPECT_EQ(encoding_of(*again), encoded);

  // A signature made with the read key verifies under the original key.
  const auto sig = again->sign(core::as_bytes("hello"));
  EXPECT_TRUE(pair.public_key().verify(core::as_bytes("hello"), sig));
  EXPECT_FALSE(pair.public_key().verify(core::as_bytes("hellp"), sig));
}

TEST(KeypairEncoding, RefusesBytesThatAreNotOneEd25519PrivateKey) {
  const core::Bytes good = encoding_of(Keypair::generate());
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
    auto read = Keypair::from_protobuf(row.content);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), row.kind) << read.error().message();
  }
}

}  // namespace
}  // namespace halvo::libp2p
