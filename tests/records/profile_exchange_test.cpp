/*
 * Checks the CBOR records that exchange profile cards and avatars, and the bytes signed for their
 * pushes. Two builders make the sample pushes, which the tests encode alone or inside an ok
 * answer, then inspect byte by byte or decode again. Requests are tagged: a leading kind tells the
 * decoder whether a push or a query follows, and the decoded result holds one of the two.
 * Hand-written bytes cover the input that the encoders would not produce.
 */
#include "records/profile_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo::records {
namespace {

// The padded texts have the lengths of real base64: 44 characters for 32 bytes and 88 for 64. The
// content version is 2^32, the first value that no longer fits in 32 bits, so cutting it short
// would show in the round trip.
ProfileCardPush card_push() {
  ProfileCardPush push;
  push.protocol_version = std::string(kProfileCardProtocolVersion);
  push.sender_public_key = std::string(43, 'K') + "=";
  push.content_version = 4294967296ULL;
  push.sha256 = std::string(43, 'S') + "=";
  push.profile_extensions.about.value = "hi";
  push.sender_signature = std::string(86, 'G') + "==";
  push.created_at = "2026-03-01T10:00:00Z";
  return push;
}

// A cleared avatar has neither digest nor picture, and both stay unset. That is why its encoded
// map has two entries fewer, 7 instead of 9.
ProfileAvatarPush avatar_push(bool cleared) {
  ProfileAvatarPush push;
  push.protocol_version = std::string(kProfileAvatarProtocolVersion);
  push.sender_public_key = "key";
  push.content_version = 3;
  push.avatar_cleared = cleared;
  if (!cleared) {
    push.sha256 = "digest";
    push.jpeg_bytes = "/9j/";
  }
  push.sender_signature = "sig";
  push.created_at = "2026-03-01T10:00:00Z";
  return push;
}

// The first key of a CBOR map whose first key is a short text: its text.
std::string first_key(const core::Bytes& bytes) {
  // The low five bits of the second byte are the length, which holds for keys under 24 bytes in a
  // map of fewer than 24 entries. For kind the byte is 0x64, so the length is 4 and the text
  // starts at index 2.
  const std::size_t length = bytes.at(1) & 0x1FU;
  return std::string(bytes.begin() + 2, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(length));
}

TEST(ProfileExchangeRecords, MapHeadersAndTheKindFirst) {
  ProfileCardQuery query;
  query.protocol_version = std::string(kProfileCardProtocolVersion);
  query.requester_public_key = "k";
  query.created_at = "t";
  // Differs from the first query in the digest alone, so the one extra map entry must come from
  // it.
  ProfileCardQuery known = query;
  known.known_sha256 = "d";
  ProfileAvatarQuery avatar_query;
  avatar_query.protocol_version = std::string(kProfileAvatarProtocolVersion);
  struct Case {
    const char* what;
    core::Bytes bytes;
    std::uint8_t header;
  };
  // A header is 0xA0 plus the entry count. A card push has seven members and the kind, hence 0xA8.
  // Optional members that are absent are not counted, as the two card queries show. The order of
  // the rows matters, because the checks after the loop pick the pushes by index 0 and 6.
  const std::vector<Case> cases = {
      {"a card push", encode_profile_card_request(card_push()), 0xA8},
      {"a card query without a digest", encode_profile_card_request(query), 0xA5},
      {"a card query with one", encode_profile_card_request(known), 0xA6},
      {"an ok answer", encode_profile_card_response(ProfileCardResponse::ok(card_push())), 0xA6},
      {"an ack", encode_profile_card_response(ProfileCardResponse::simple(kProfileStatusAck)),
       0xA1},
      {"a refusal", encode_profile_card_response(ProfileCardResponse::rejected("self_query")),
       0xA2},
      {"an avatar push", encode_profile_avatar_request(avatar_push(false)), 0xA9},
      {"a cleared avatar push", encode_profile_avatar_request(avatar_push(true)), 0xA7},
      {"an avatar query", encode_profile_avatar_request(avatar_query), 0xA5},
      {"an ok for a cleared avatar",
       encode_profile_avatar_response(ProfileAvatarResponse::ok(avatar_push(true))), 0xA5},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.what;
    EXPECT_EQ(c.bytes[0], c.header) << c.what;
  }
  // The kind must be the first key of the encoded map. A round trip would not reveal a change in
  // that order.
  EXPECT_EQ(first_key(cases[0].bytes), "kind");
  EXPECT_EQ(first_key(cases[6].bytes), "kind");
  // 2^32 needs the eight-byte head.
  const auto& push = cases[0].bytes;
  // 0x1B announces an unsigned integer in the next eight bytes, highest byte first; the 1 in the
  // fourth of them is 2^32.
  const core::Bytes big = {0x1B, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_NE(std::search(push.begin(), push.end(), big.begin(), big.end()), push.end());
}

TEST(ProfileExchangeRecords, RoundTrips) {
  auto card = decode_profile_card_request(encode_profile_card_request(card_push()));
  ASSERT_TRUE(card) << card.error().text();
  // std::get throws if the decoder chose the query form, so this also checks the kind.
  EXPECT_EQ(std::get<ProfileCardPush>(*card), card_push());
  const auto ok = ProfileCardResponse::ok(card_push());
  auto answer = decode_profile_card_response(encode_profile_card_response(ok));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, ok);
  // Both forms are needed: only the cleared one proves that a missing digest and picture read back
  // as absent.
  for (bool cleared : {false, true}) {
    auto avatar =
        decode_profile_avatar_request(encode_profile_avatar_request(avatar_push(cleared)));
    ASSERT_TRUE(avatar) << avatar.error().text();
    EXPECT_EQ(std::get<ProfileAvatarPush>(*avatar), avatar_push(cleared));
  }
}

TEST(ProfileExchangeRecords, ReaderRefusals) {
  struct Case {
    const char* what;
    core::Bytes bytes;
    const char* error_part;
  };
  // {"kind": "nope"}, [], 3, and a push in array form that stops after three members.
  const core::Bytes unknown = {0xA1, 0x64, 'k', 'i', 'n', 'd', 0x64, 'n', 'o', 'p', 'e'};
  // 0x84 is an array of four: the kind, then three members. The kind is not part of the seven
  // elements that the error asks for.
  const core::Bytes short_push = {0x84, 0x64, 'p', 'u', 's', 'h', 0x61, 'v', 0x61, 'k', 0x01};
  // In array form the kind is the first element, so an empty array is reported as a missing kind
  // and not as a bad length. A value that is neither map nor array is refused by naming the
  // expected type.
  const std::vector<Case> cases = {
      {"an unknown kind", unknown, "unknown variant"},
      {"an empty array", {0x80}, "missing field `kind`"},
      {"a number", {0x03}, "internally tagged enum ProfileCardRequest"},
      {"a short push", short_push,
       "expected struct variant ProfileCardRequest::Push with 7 elements"},
  };
  for (const auto& c : cases) {
    auto read = decode_profile_card_request(c.bytes);
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().text().find(c.error_part), std::string::npos)
        << c.what << ": " << read.error().text();
  }
  // An answer without its status.
  auto answer = decode_profile_card_response(core::Bytes{0xA0});
  // 0xA0 is an empty map, the smallest answer that lacks its status.
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("missing field `status`"), std::string::npos);
}

// Signing payloads are fixed byte layouts, separate from the CBOR form; any change to them would
// make existing signatures fail.
TEST(ProfileExchangeRecords, SigningPayloads) {
  const auto card = profile_card_push_signing_payload("K", 0, "S", "{}");
  const std::string card_text(card.begin(), card.end());
  // Version 0 is written as a decimal digit, and the extensions follow their own length, 2 for {}.
  // The literal is split after some zeros because a digit straight after \0 would be read as part
  // of the same escape. The length 36 keeps the embedded zeros.
  EXPECT_EQ(card_text, std::string("halvo-profile-card-push/1\0K\0"
                                   "0\0S\0"
                                   "2\0{}",
                                   36));
  // The largest 64-bit version is written out with all 20 digits. Cleared is a raw byte of value
  // 1, the empty digest still gets its terminator, and the picture length is 0 with nothing after
  // it.
  const auto cleared =
      profile_avatar_push_signing_payload("K", 18446744073709551615ULL, true, "", {});
  const std::string cleared_text(cleared.begin(), cleared.end());
  EXPECT_EQ(cleared_text, std::string("halvo-profile-avatar-push/1\0K\0"
                                      "18446744073709551615\0\x01\0\0"
                                      "0\0",
                                      56));
  // Contains a zero byte, which has to survive although zeros separate the other members; the
  // picture's length is written ahead of it, as the 0 in the cleared case shows.
  const core::Bytes jpeg = {0xFF, 0x00, 0xD8};
  const auto with = profile_avatar_push_signing_payload("K", 1, false, "D", jpeg);
  // Guards the next line, which steps back three bytes from the end.
  ASSERT_GE(with.size(), 3U);
  EXPECT_EQ(core::Bytes(with.end() - 3, with.end()), jpeg) << "the picture's raw bytes come last";
}

}  // namespace
}  // namespace halvo::records
