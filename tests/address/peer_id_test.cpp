/*
 * Checks peer ids, public keys and varints against reference tables, hand-built byte strings and
 * the ordering of plain byte vectors. In the table tests a key goes from protobuf bytes to
 * PublicKey, then to PeerId and its two text forms, and each text form must parse back to an equal
 * id. The refusal tests start from valid bytes or from a code, a length and a digest, and change
 * them to break a rule. Bytes are mostly compared as hex, so a failure prints text that can be
 * held against the tables.
 */
#include "address/peer_id.h"

#include <algorithm>
#include <compare>
#include <functional>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "address/base58.h"
#include "address/keys.h"
#include "address/table_fixture.h"
#include "address/varint.h"

namespace halvo::address {
namespace {

using test::from_hex;
using test::read_table;
using test::to_hex;

// The fixed row count keeps an empty or shortened table from passing with nothing checked. It also
// catches a blank line, which read_table returns as a row with one empty field.
TEST(PeerIdTable, KeysAndPeerIdsMatchTheReferenceTable) {
  const auto rows = read_table("peer_id_table.tsv");
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    // columns: seed, protobuf public key, protobuf private key, peer id, CIDv1 text
    auto key = PublicKey::from_protobuf(from_hex(row[1]));
    ASSERT_TRUE(key.has_value()) << key.error().message();
    // Re-encoding must give back the input byte for byte. to_hex writes lower case, so the table's
    // hex has to be lower case as well.
    EXPECT_EQ(to_hex(key->to_protobuf()), row[1]);
    const PeerId peer = PeerId::from_public_key(*key);
    EXPECT_EQ(peer.to_string(), row[3]);
    EXPECT_EQ(peer.to_cid_string(), row[4]);
    // Both text forms must lead to the same id, so which form a peer was written in cannot affect
    // equality.
    EXPECT_EQ(PeerId::parse(row[3]).value(), peer);
    EXPECT_EQ(PeerId::parse(row[4]).value(), peer);
    // The key is read back out of the id itself, with no lookup; matches() below asks the same
    // question from the other side.
    EXPECT_EQ(peer.public_key(), *key);
    EXPECT_TRUE(peer.matches(*key));
  }
}

TEST(PeerIdTable, TextFormsMatchTheReferenceTable) {
  for (const auto& row : read_table("peer_id_text_table.tsv")) {
    SCOPED_TRACE(row[0]);
    auto peer = PeerId::parse(row[0]);
    // A row marked "error" needs two columns only, because the loop moves on before row[2] is
    // read.
    if (row[1] == "error") {
      ASSERT_FALSE(peer.has_value()) << peer->to_string();
      EXPECT_EQ(peer.error().kind(), ErrorKind::InvalidInput);
      continue;
    }
    ASSERT_TRUE(peer.has_value()) << peer.error().message();
    EXPECT_EQ(to_hex(peer->bytes()), row[1]);
    // The expected text is a column of its own, since the input may be a different spelling of the
    // id than the one to_string writes.
    EXPECT_EQ(peer->to_string(), row[2]);
  }
}

TEST(PeerIdParse, RefusesWrongCidsAndMultihashes) {
  // Builds a CID as version, codec and multihash, the first two as varints, then adds "b", the
  // multibase prefix for lower-case base32. Version and codec are parameters so that a row can get
  // one of them wrong and keep the rest valid.
  auto cid_text = [](std::uint64_t version, std::uint64_t codec, const core::Bytes& mh) {
    core::Bytes cid = encode_uvarint(version);
    append_uvarint(cid, codec);
    cid.insert(cid.end(), mh.begin(), mh.end());
    return "b" + base32_lower_encode(cid);
  };
  const PeerId good_id =
      PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA").value();
  const core::Bytes good(good_id.bytes().begin(), good_id.bytes().end());
  // The accepted case comes first: it shows that cid_text builds a valid CID, so the refusals
  // below are not caused by the helper.
  EXPECT_TRUE(PeerId::parse(cid_text(1, 0x72, good)).has_value());
  // The base58btc multibase form of the same CID.
  core::Bytes cid = encode_uvarint(1);
  append_uvarint(cid, 0x72);
  cid.insert(cid.end(), good.begin(), good.end());
  EXPECT_EQ(PeerId::parse("z" + base58btc_encode(cid)).value(), good_id);

  // The length byte says 43 and 43 digest bytes follow, 45 bytes in all. Length and content agree,
  // so the 42-byte limit is the rule being broken.
  core::Bytes identity_too_long{0x00, 43};
  identity_too_long.resize(45, 7);
  // Here the length is what disagrees: 0x20 announces 32 digest bytes, but a total of 33 bytes
  // leaves only 31 after the two header bytes.
  core::Bytes sha_short{0x12, 0x20};
  sha_short.resize(33, 1);
  // A well-formed multihash with a one-byte digest; only its code is not accepted.
  core::Bytes unknown_hash{0x13, 0x01, 0x00};
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"CID version 0 marker", cid_text(0, 0x72, good)},
      {"dag-pb codec", cid_text(1, 0x70, good)},
      {"uppercase base32", "B" + cid_text(1, 0x72, good).substr(1)},
      {"trailing byte", "1" + base58btc_encode(good) + "1"},
      {"identity over 42 bytes", base58btc_encode(identity_too_long)},
      {"sha2-256 digest of 31 bytes", base58btc_encode(sha_short)},
      {"unknown hash", "1" + base58btc_encode(unknown_hash)},
      {"base58 char outside alphabet", "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(PeerId::parse(row.text).has_value());
  }
}

// The multihash is held inline: copies are plain byte copies and never allocate.
static_assert(std::is_trivially_copyable_v<PeerId>);

// Builds code, length and a digest that counts down from 0xff, so size 3 gives ff fe fd. A digest
// byte that is lost or moved therefore shows up in the comparison. The length is written as a
// single byte, which is a valid varint only below 128.
core::Bytes multihash(std::uint8_t code, std::size_t digest_size) {
  core::Bytes out{code, static_cast<std::uint8_t>(digest_size)};
  for (std::size_t i = 0; i < digest_size; ++i)
    out.push_back(static_cast<std::uint8_t>(0xff - i));
  return out;
}

TEST(PeerIdBytes, HoldsEveryMultihashSizeUpToTheLongestAndRefusesLonger) {
  struct Row {
    const char* name;
    core::Bytes bytes;
    const char* error;  // nullptr: accepted, with exactly these bytes
  };
  // Sizes run from an empty digest to one byte past the limit of each accepted code. With no bytes
  // at all, reading the code is the first step to fail, hence that message.
  const Row rows[] = {
      {"no bytes", {}, "invalid peer id: bad multihash code"},
      {"identity, empty digest", multihash(0x00, 0), nullptr},
      {"identity, 42-byte digest (the longest)", multihash(0x00, 42), nullptr},
      {"sha2-256", multihash(0x12, 32), nullptr},
      {"identity, 43-byte digest", multihash(0x00, 43),
       "invalid peer id: identity multihash too long"},
      {"sha2-256, 33-byte digest", multihash(0x12, 33),
       "invalid peer id: sha2-256 digest must be 32 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto peer = PeerId::from_bytes(row.bytes);
    if (row.error != nullptr) {
      ASSERT_FALSE(peer.has_value()) << peer->to_string();
      EXPECT_EQ(peer.error().kind(), ErrorKind::InvalidInput);
      // The whole message is compared, so rewording an error in the parser means changing this
      // table too.
      EXPECT_EQ(peer.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(peer.has_value()) << peer.error().message();
    EXPECT_EQ(to_hex(peer->bytes()), to_hex(row.bytes));
    const PeerId copy = *peer;
    EXPECT_EQ(copy, *peer);
    EXPECT_EQ(to_hex(copy.bytes()), to_hex(row.bytes));
    // Equal ids must hash equally, or a copy would not be found in an unordered container.
    EXPECT_EQ(std::hash<PeerId>{}(copy), std::hash<PeerId>{}(*peer));
    auto reparsed = PeerId::parse(peer->to_string());
    ASSERT_TRUE(reparsed.has_value()) << reparsed.error().message();
    EXPECT_EQ(*reparsed, *peer);
    EXPECT_EQ(PeerId::parse(peer->to_cid_string()).value(), *peer);
  }
  // The longest id is one code byte, one length byte and 42 digest bytes, 44 in all. kMaxSize must
  // be exactly that, neither short nor with room to spare.
  EXPECT_EQ(PeerId::from_bytes(multihash(0x00, 42))->bytes().size(), PeerId::kMaxSize);
}

TEST(PeerIdOrder, SortsAndComparesAsTheMultihashByteVectors) {
  // Ids of one code and different lengths (their length bytes decide: a valid multihash is
  // never a prefix of another), a digest of zeros that the unused buffer bytes could mask, and
  // bytes above 0x7f, which a signed comparison would put first.
  core::Bytes high_identity = multihash(0x00, 1);
  // Index 2 is the first digest byte, after code and length. The two ids become 00 01 80 and 00 01
  // 01; read as signed, 0x80 would be negative and sort first.
  high_identity[2] = 0x80;
  core::Bytes low_identity = multihash(0x00, 1);
  low_identity[2] = 0x01;
  core::Bytes zero_tail = multihash(0x00, 3);
  zero_tail[2] = zero_tail[3] = zero_tail[4] = 0x00;
  core::Bytes sha_low = multihash(0x12, 32);
  // Only the last of the 34 bytes differs from the plain sha2-256 entry (0x00 instead of 0xe0), so
  // a comparison that stops early would call the two equal.
  sha_low.back() = 0x00;
  const std::vector<core::Bytes> all = {
      multihash(0x00, 0), multihash(0x00, 2), multihash(0x00, 42), multihash(0x12, 32),
      high_identity,      low_identity,       zero_tail,           sha_low,
      multihash(0x00, 36)};
  std::vector<PeerId> ids;
  for (const auto& bytes : all)
    ids.push_back(PeerId::from_bytes(bytes).value());
  // Runs over ordered pairs, including each id with itself, so both directions and equality are
  // covered.
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < all.size(); ++j) {
      SCOPED_TRACE(to_hex(all[i]) + " vs " + to_hex(all[j]));
      EXPECT_EQ(ids[i] <=> ids[j], all[i] <=> all[j]);
      EXPECT_EQ(ids[i] == ids[j], all[i] == all[j]);
    }
  }
  std::vector<PeerId> sorted = ids;
  // The entries are all different, so there is just one sorted order and the two lists can be
  // compared position by position.
  std::ranges::sort(sorted);
  std::vector<core::Bytes> sorted_bytes = all;
  std::ranges::sort(sorted_bytes);
  for (std::size_t i = 0; i < sorted.size(); ++i)
    EXPECT_EQ(to_hex(sorted[i].bytes()), to_hex(sorted_bytes[i]));
}

TEST(PublicKeyEncoding, RefusesOtherTypesAndNonCanonicalBytes) {
  const core::Bytes good =
      from_hex("080112203b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
  ASSERT_TRUE(PublicKey::from_protobuf(good).has_value());
  // Returns a copy of the valid key with one byte replaced. The layout is 08 01 for the type, 12
  // 20 for the data tag and length, then 32 key bytes; so index 1 is the type value and index 3
  // the data length.
  auto with = [&](std::size_t at, std::uint8_t value) {
    core::Bytes b = good;
    b[at] = value;
    return b;
  };
  core::Bytes reordered(good.begin() + 2, good.end());  // Data before Type
  reordered.insert(reordered.end(), {0x08, 0x01});
  core::Bytes repeated_type = {0x08, 0x01};
  // The type field now stands twice with the same value, so the repetition alone must be enough
  // for a refusal.
  repeated_type.insert(repeated_type.end(), good.begin(), good.end());
  core::Bytes unknown_field = good;
  // 0x18 is the tag of field 3 as a varint. General protobuf readers skip unknown fields; here
  // that would let several encodings stand for one key.
  unknown_field.insert(unknown_field.end(), {0x18, 0x01});
  struct Row {
    const char* name;
    core::Bytes bytes;
    ErrorKind kind;
  };
  const Row rows[] = {
      {"RSA type", with(1, 0x00), ErrorKind::Unsupported},
      {"secp256k1 type", with(1, 0x02), ErrorKind::Unsupported},
      {"31-byte key",
       [&] {
         // Length byte and content are shortened together, so the field is well formed and only
         // the key size is wrong. The "truncated" row drops a byte but leaves the length at 32.
         core::Bytes b = with(3, 0x1f);
         b.pop_back();
         return b;
       }(),
       ErrorKind::InvalidInput},
      {"truncated", core::Bytes(good.begin(), good.end() - 1), ErrorKind::InvalidInput},
      {"missing data", {0x08, 0x01}, ErrorKind::InvalidInput},
      {"fields reordered", reordered, ErrorKind::InvalidInput},
      {"type given twice", repeated_type, ErrorKind::InvalidInput},
      {"unknown field", unknown_field, ErrorKind::InvalidInput},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = PublicKey::from_protobuf(row.bytes);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind(), row.kind) << key.error().message();
  }
}

TEST(Varint, RoundTripsAndRefusesNonMinimalForms) {
  // The values sit on both sides of the points where a byte is added: 127 takes one byte and 128
  // two, 16383 two and 16384 three. The largest, 2^63 - 1, fills nine bytes of seven bits.
  for (std::uint64_t v :
       {0ull, 1ull, 127ull, 128ull, 300ull, 16383ull, 16384ull, (1ull << 63) - 1}) {
    const core::Bytes enc = encode_uvarint(v);
    auto read = read_uvarint(enc);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value, v);
    EXPECT_EQ(read->size, enc.size());
  }
  EXPECT_FALSE(read_uvarint(from_hex("8000")).has_value());                  // 0 in two bytes
  EXPECT_FALSE(read_uvarint(from_hex("80")).has_value());                    // truncated
  EXPECT_FALSE(read_uvarint(from_hex("ffffffffffffffffff01")).has_value());  // 10 bytes
}

}  // namespace
}  // namespace halvo::address
