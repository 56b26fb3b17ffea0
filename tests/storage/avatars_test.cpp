/*
 * Checks how pictures are turned into small JPEGs and how avatars are stored with a growing
 * version. The normaliser cases feed generated pictures in, then read the output's header back to
 * compare its dimensions, or expect one error kind for unusable input. The store cases run against
 * a database: the user's own avatar counts up with each accepted change, while a contact's avatar
 * carries the version its sender gave and yields to a higher one. Order matters in the store
 * cases, since each expected version builds on the calls before it.
 */
#include "storage/avatars.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conversation_fixture.h"
#include "picture_fixture.h"
#include "storage/avatar_image.h"
#include "storage/contacts.h"

namespace halvo::storage {
namespace {

using testing::jpeg;
using testing::png_rgba;
using testing::webp;

// Reads just the header, without decoding pixels. The sizes start at 0, so an unreadable header
// fails the check here and also returns 0 x 0. EXPECT is used because ASSERT cannot return from a
// function with a result.
ImageSize decoded_size(const core::Bytes& jpeg_bytes) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, const_cast<unsigned char*>(jpeg_bytes.data()),
                                static_cast<unsigned long>(jpeg_bytes.size()), &w, &h, &sub, &cs),
            0);
  tjDestroy(tj);
  return {static_cast<std::size_t>(w), static_cast<std::size_t>(h)};
}

// The SOF0 frame header's height and width patched to claim another size.
core::Bytes claiming(core::Bytes bytes, std::uint16_t width, std::uint16_t height) {
  // Bytes up to i + 8 are touched below, so the bound keeps the whole header field inside the
  // buffer.
  for (std::size_t i = 0; i + 9 < bytes.size(); ++i) {
    // C0 marks a baseline frame and C2 a progressive one; both lay out their sizes alike.
    if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
      // After the two marker bytes come two of length and one of precision, so height starts at 5
      // and width at 7, high byte first. 60000 is 0xEA60 and is written as EA, 60.
      bytes[i + 5] = static_cast<std::uint8_t>(height >> 8);
      bytes[i + 6] = static_cast<std::uint8_t>(height);
      bytes[i + 7] = static_cast<std::uint8_t>(width >> 8);
      bytes[i + 8] = static_cast<std::uint8_t>(width);
      return bytes;
    }
  }
  ADD_FAILURE() << "no frame header";
  return bytes;
}

TEST(AvatarNormaliser, TargetSizes) {
  struct Case {
    ImageSize source, target;
  };
  // The longer side becomes 192, up or down, and the other keeps the ratio: 50 * 192 / 100 = 96.
  // 100 * 192 / 512 = 37.5 rounds to 38, and 0.64 from the 300 x 1 strip ends as 1, not 0.
  for (const auto& c : std::vector<Case>{{{512, 512}, {192, 192}},
                                         {{100, 50}, {192, 96}},
                                         {{300, 1}, {192, 1}},
                                         {{1, 1}, {192, 192}},
                                         {{512, 100}, {192, 38}}}) {
    EXPECT_EQ(avatar_target_size(c.source), c.target) << c.source.width << "x" << c.source.height;
  }
}

TEST(AvatarNormaliser, PicturesInEveryFormatBecomeSmallJpegs) {
  struct Case {
    const char* what;
    core::Bytes input;
    ImageSize expected;
  };
  const std::vector<Case> cases = {
      {"a photo-sized JPEG", jpeg(512, 384), {192, 144}},
      {"a small JPEG, enlarged", jpeg(100, 50), {192, 96}},
      {"a PNG with transparency", png_rgba(256, 256), {192, 192}},
      {"a WebP", webp(300, 200), {192, 128}},
  };
  for (const auto& c : cases) {
    auto out = normalize_avatar_jpeg(c.input);
    ASSERT_TRUE(out) << c.what << ": " << out.error().detail();
    // Guards the indexing below, which looks for FF D8, the bytes that start a JPEG.
    ASSERT_GE(out->size(), 3U);
    EXPECT_EQ((*out)[0], 0xFF) << c.what;
    EXPECT_EQ((*out)[1], 0xD8) << c.what;
    EXPECT_LE(out->size(), kMaxAvatarJpegBytes) << c.what;
    EXPECT_EQ(decoded_size(*out), c.expected) << c.what;
  }
}

TEST(AvatarNormaliser, RefusesWhatIsNoSmallPicture) {
  const core::Bytes photo = jpeg(400, 300);
  // JPEG decoders commonly report a premature end as a mere warning and fill in the rest, so this
  // input shows that such a picture is refused, not stored half empty.
  core::Bytes truncated(photo.begin(),
                        photo.begin() + static_cast<std::ptrdiff_t>(photo.size() / 2));
  core::Bytes noise(1000, 0x42);
  core::Bytes oversized = jpeg(512, 512, 100);
  // Zeros after a JPEG's end are normally ignored and 512 x 512 is within the dimension limit, so
  // it is the length, one byte over, that makes this unacceptable.
  oversized.resize(kMaxAvatarInputBytes + 1, 0);
  struct Case {
    const char* what;
    core::Bytes input;
  };
  const std::vector<Case> cases = {
      {"no bytes", {}},
      {"bytes that are no picture", noise},
      {"a truncated JPEG", truncated},
      {"more than 256 KiB", oversized},
      {"513 pixels wide", jpeg(513, 100)},
      {"a JPEG declaring 60000 x 60000 pixels", claiming(photo, 60000, 60000)},
      {"a PNG of 600 x 10", png_rgba(600, 10)},
      {"a WebP of 10 x 513", webp(10, 513)},
  };
  for (const auto& c : cases) {
    auto out = normalize_avatar_jpeg(c.input);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind(), core::AppErrorKind::InvalidAvatarImage) << c.what;
  }
}

class AvatarStore : public testing::ConversationDb {};

TEST_F(AvatarStore, TheOwnAvatarsVersionGrowsWithEverySetAndClear) {
  auto none = my_avatar_state(storage_, key());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->cleared);
  EXPECT_EQ(none->content_version, 0U);

  // A failure turns into 0, which is no version a set returns here, so it cannot pass for success.
  ASSERT_EQ(set_my_avatar(storage_, key(), jpeg(200, 200)).value_or(0), 1U);
  ASSERT_EQ(set_my_avatar(storage_, key(), png_rgba(64, 64)).value_or(0), 2U);
  EXPECT_FALSE(set_my_avatar(storage_, key(), core::Bytes(10, 1))) << "a refusal";
  auto state = my_avatar_state(storage_, key());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->cleared);
  EXPECT_EQ(state->content_version, 2U) << "a refused picture changes nothing";
  // A SHA-256 digest has 32 bytes, which padded base64 writes as 44 characters.
  EXPECT_EQ(state->sha256_b64.size(), 44U);
  auto own = get_my_avatar(storage_, key());
  ASSERT_TRUE(own && *own);
  EXPECT_EQ(**own, state->jpeg);

  ASSERT_EQ(clear_my_avatar(storage_).value_or(0), 3U);
  ASSERT_EQ(clear_my_avatar(storage_).value_or(0), 4U) << "a clear without an avatar counts too";
  auto cleared = my_avatar_state(storage_, key());
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->cleared);
  EXPECT_TRUE(cleared->jpeg.empty());
  EXPECT_TRUE(cleared->sha256_b64.empty());
  // After a clear the read still succeeds and holds no picture, so the outer result is checked
  // before the inner one.
  auto gone = get_my_avatar(storage_, key());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(AvatarStore, AContactsAvatarIsClearedOnlyByANewerVersion) {
  const auto friend_id = testing::make_identity(4);
  std::string contact_id;
  add_contact_chat(friend_id, &contact_id);
  // The lookup depends on this status, as the end of the test shows by taking it away.
  exec("UPDATE contacts SET trust_status = 'verified' WHERE id = '" + contact_id + "'");
  const core::Bytes picture = jpeg(192, 192);
  ASSERT_EQ(store_peer_avatar(storage_, key(), friend_id.public_key, 3, "digest", picture, clock_)
                .value_or(false),
            true);
  auto found = verified_contact_avatar_by_peer(storage_, friend_id.peer_id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->contact_id, contact_id);
  EXPECT_EQ((*found)->content_version, 3U);

  // Version 3 equals the stored one and is not newer, so nothing is cleared. The fallback is the
  // opposite of the expected answer, so that an error cannot look like a plain false.
  EXPECT_EQ(clear_peer_avatar(storage_, friend_id.public_key, 3, clock_).value_or(true), false);
  EXPECT_EQ(clear_peer_avatar(storage_, friend_id.public_key, 4, clock_).value_or(false), true);
  auto version = peer_avatar_version_by_contact_id(storage_, contact_id);
  ASSERT_TRUE(version);
  // The row keeps the clear's version, 4, without a picture; the pair's second half says whether
  // one is present.
  EXPECT_EQ(version->first, 4U);
  EXPECT_FALSE(version->second);
  EXPECT_EQ(
      scalar("SELECT peer_avatar_jpeg_encrypted FROM contacts WHERE id = '" + contact_id + "'"),
      "<null>");

  exec("UPDATE contacts SET trust_status = 'unverified' WHERE id = '" + contact_id + "'");
  // Version 9 is above 4, so the refusal comes from the lost verification and not from the
  // version.
  EXPECT_EQ(clear_peer_avatar(storage_, friend_id.public_key, 9, clock_).value_or(true), false);
  auto unverified = verified_contact_avatar_by_peer(storage_, friend_id.peer_id);
  ASSERT_TRUE(unverified);
  EXPECT_FALSE(*unverified);
}

}  // namespace
}  // namespace halvo::storage
