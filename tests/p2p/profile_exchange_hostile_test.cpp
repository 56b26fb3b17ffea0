// A hostile verified contact against the profile-card and avatar exchanges, over a real
// connection on loopback: a remote swarm signs its pushes with the contact's own key, so each
// one passes the sender checks and meets the bounds themselves. Pictures whose header claims
// 60000 x 60000 pixels, a compressed text chunk that inflates to 56 MiB, the largest picture
// the normaliser takes and one past the picture limit; cards past the field, link and text
// limits and a request past the protocol's size. For each the process's memory peak over its
// resting size is printed and bounded, the answer is checked, and nothing refused is stored.
#include <malloc.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/sha256.h"
#include "p2p/profile_exchange_fixture.h"
#include "records/profile_exchange.h"
#include "storage/avatar_image.h"
#include "storage/avatars.h"
#include "storage/db.h"
#include "storage/profile_exchange.h"

namespace halvo::p2p {
namespace {

using testing::kTinyJpeg;
using testing::ProfileExchangeNodes;

// No bound here may let one contact's push raise the process's memory by more than this.
constexpr long kPeakBoundKib = 64 * 1024;

// VmRSS and VmHWM of /proc/self/status, in KiB.
struct Memory {
  long resident_kib = 0;
  long peak_kib = 0;
};

Memory read_memory() {
  std::ifstream status("/proc/self/status");
  Memory m;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:"))
      m.resident_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:"))
      m.peak_kib = std::stol(line.substr(6));
  }
  return m;
}

// Sets the peak back to the resident size now (Linux 4.0 and later); false when refused.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  if (!clear)
    return false;
  const Memory m = read_memory();
  return m.peak_kib <= m.resident_kib + 256;
}

void write_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<core::Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A PNG written by libpng: an 8-bit picture of `width` x `height` zero pixels of the colour
// type, 16-bit when asked, with a zTXt chunk of `text_bytes` letters before the pixels. With
// `header_only` the pixels and their end are left out and a bare IEND closes the file, so that
// a header may claim any size.
core::Bytes make_png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
                     std::size_t text_bytes, bool header_only) {
  core::Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the picture";
    return {};
  }
  png_set_write_fn(png, &out, write_to_vector, nullptr);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::string text(text_bytes, 'a');
  png_text chunk{};
  char key[] = "Comment";
  if (text_bytes > 0) {
    chunk.compression = PNG_TEXT_COMPRESSION_zTXt;
    chunk.key = key;
    chunk.text = text.data();
    chunk.text_length = text.size();
    png_set_text(png, info, &chunk, 1);
  }
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  if (header_only) {
    png_destroy_write_struct(&png, &info);
    const std::uint8_t iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    out.insert(out.end(), std::begin(iend), std::end(iend));
    return out;
  }
  const std::size_t channels = color_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
  std::vector<png_byte> row(width * channels * (bit_depth / 8), 0);
  for (std::uint32_t y = 0; y < height; ++y)
    png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The tiny JPEG with its frame header (SOF0) claiming `side` x `side` pixels.
core::Bytes jpeg_claiming(std::uint16_t side) {
  auto bytes = core::base64_decode(kTinyJpeg).value_or(core::Bytes{});
  for (std::size_t i = 0; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      for (std::size_t at : {i + 5, i + 7}) {
        bytes[at] = static_cast<std::uint8_t>(side >> 8);
        bytes[at + 1] = static_cast<std::uint8_t>(side & 0xFF);
      }
      return bytes;
    }
  }
  ADD_FAILURE() << "no frame header in the test picture";
  return bytes;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i)
    out.append(piece);
  return out;
}

class HostileContact : public ProfileExchangeNodes {
 protected:
  HostileContact() { add_friend("verified"); }

  // Sends the request, prints the peak it cost over the resting size, checks the bound and
  // returns the answer bytes (none when the stream ended unanswered).
  std::optional<core::Bytes> measured(std::string_view what, std::string_view member,
                                      const core::Bytes& request) {
    // Freed memory the allocator still holds would be reused without showing in the peak.
    ::malloc_trim(0);
    const bool reset = reset_peak();
    const Memory before = read_memory();
    auto answer = remote_asks(member, request);
    const Memory after = read_memory();
    const long over = after.peak_kib - before.resident_kib;
    std::printf("[ memory   ] %s: request %zu bytes, peak %ld KiB over resting %ld KiB%s\n",
                std::string(what).c_str(), request.size(), over, before.resident_kib,
                reset ? "" : " (peak not reset: an upper bound)");
    if (reset) {
      EXPECT_LT(over, kPeakBoundKib) << what;
    }
    return answer;
  }

  records::ProfileAvatarRequest avatar_push(const core::Bytes& picture, std::uint64_t version) {
    storage::MyAvatarState state;
    state.content_version = version;
    state.cleared = false;
    state.jpeg = picture;
    const auto digest = crypto::sha256(picture);
    state.sha256_b64 = core::base64_encode(core::ByteView(digest.data(), digest.size()));
    return storage::build_profile_avatar_push({friend_key(), &friend_}, state, clock_);
  }

  // A card push signed over its canonical text when the card has one, else with the fields of
  // a signed push left as they are (the receiver refuses such a card before any signature).
  records::ProfileCardRequest card_push(const records::ProfileExtensions& card,
                                        std::uint64_t version) {
    storage::OwnProfileCard view{card, storage::profile_card_digest(card), version};
    if (auto push = storage::build_signed_profile_card_push({friend_key(), &friend_}, view, clock_))
      return *push;
    records::ProfileCardPush push = friend_card("placeholder", version);
    push.profile_extensions = card;
    return push;
  }

  // The version and digest of the contact's stored picture (0 and none while none was stored).
  std::pair<std::uint64_t, std::optional<std::string>> stored_avatar() {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db);
    auto stored =
        storage::verified_contact_avatar_by_peer(*db, remote_->local_peer_id().to_string());
    EXPECT_TRUE(stored && *stored);
    if (!stored || !*stored)
      return {0, std::nullopt};
    return {(*stored)->content_version, (*stored)->sha256};
  }
};

TEST_F(HostileContact, PicturesPastTheBoundsAreRefusedAndTheLargestAllowedIsNormalised) {
  struct Row {
    const char* what;
    core::Bytes picture;
    std::optional<std::string> refused;  // none: accepted and stored normalised
  };
  std::vector<Row> rows;
  rows.push_back({"a PNG header claiming 60000 x 60000",
                  make_png(60000, 60000, PNG_COLOR_TYPE_RGB, 8, 0, true), "invalid_avatar_image"});
  rows.push_back(
      {"a JPEG frame claiming 60000 x 60000", jpeg_claiming(60000), "invalid_avatar_image"});
  rows.push_back({"a PNG header claiming 513 x 16",
                  make_png(513, 16, PNG_COLOR_TYPE_RGB, 8, 0, true), "invalid_avatar_image"});
  rows.push_back({"one byte past the picture limit",
                  core::Bytes(records::kMaxProfileAvatarJpegBytes + 1, 0xFF), "oversize_jpeg"});
  rows.push_back({"a compressed text chunk inflating to 56 MiB",
                  make_png(16, 16, PNG_COLOR_TYPE_RGB, 8, 56u << 20, false), std::nullopt});
  rows.push_back({"the largest picture: 512 x 512, 16-bit RGBA",
                  make_png(512, 512, PNG_COLOR_TYPE_RGB_ALPHA, 16, 0, false), std::nullopt});
  std::uint64_t version = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_LE(row.picture.size(), records::kMaxProfileAvatarJpegBytes + 1);
    ui_events_.clear();
    const auto request =
        records::encode_profile_avatar_request(avatar_push(row.picture, ++version));
    auto answer = measured(row.what, "profile_avatar", request);
    ASSERT_TRUE(answer.has_value());
    auto response = records::decode_profile_avatar_response(*answer);
    ASSERT_TRUE(response);
    if (row.refused) {
      EXPECT_EQ(response->status, "rejected");
      EXPECT_EQ(response->reason, row.refused);
      EXPECT_EQ(stored_avatar(), std::make_pair(std::uint64_t{0}, std::optional<std::string>()));
      EXPECT_EQ(events_named("peer-avatar-changed"), 0u);
      continue;
    }
    // Stored as the normaliser's own JPEG: its digest is not the digest of what was sent.
    EXPECT_EQ(response->status, "ack") << response->reason.value_or("");
    const auto [stored_version, digest] = stored_avatar();
    EXPECT_EQ(stored_version, version);
    ASSERT_TRUE(digest.has_value());
    const auto sent = crypto::sha256(row.picture);
    EXPECT_NE(*digest, core::base64_encode(core::ByteView(sent.data(), sent.size())));
    EXPECT_EQ(events_named("peer-avatar-changed"), 1u);
  }
}

TEST_F(HostileContact, CardsPastTheBoundsAreRefusedAndNothingIsStored) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes, one character
  records::ProfileExtensions long_about;
  long_about.about.value = std::string(2001, 'a');

  records::ProfileExtensions eleven_links;
  for (int i = 0; i < 11; ++i)
    eleven_links.links.push_back(
        {"website", std::nullopt, "https://example.org/" + std::to_string(i), "contacts"});

  // Every field at its own limit, in four-byte characters: far past the card's text limit.
  records::ProfileExtensions at_every_limit;
  at_every_limit.about.value = repeat(emoji, 2000);
  at_every_limit.status.value = repeat(emoji, 140);
  at_every_limit.mood.value = repeat(emoji, 64);
  at_every_limit.email.value = std::string(240, 'a') + "@example.org";
  at_every_limit.phone.value = std::string(40, '1');
  for (int i = 0; i < 10; ++i)
    at_every_limit.links.push_back(
        {"website", repeat(emoji, 80), "https://example.org/" + repeat(emoji, 2028), "contacts"});

  // Links up to the protocol's request size, and past it.
  const auto many_links = [](std::size_t count) {
    records::ProfileExtensions card;
    for (std::size_t i = 0; i < count; ++i)
      card.links.push_back({"website", std::nullopt, "https://e.org/x", "contacts"});
    return card;
  };

  struct Row {
    const char* what;
    records::ProfileExtensions card;
    std::optional<std::string> refused;  // none: the stream ends unanswered
  };
  const std::vector<Row> rows = {
      {"an about text of 2001 characters", long_about, "invalid_profile_card"},
      {"eleven links", eleven_links, "invalid_profile_card"},
      {"every field at its limit, 100 KiB of text", at_every_limit, "oversize_profile_card"},
      {"16000 links within the 1 MiB request", many_links(16000), "invalid_profile_card"},
      {"20000 links past the 1 MiB request", many_links(20000), std::nullopt},
  };
  std::uint64_t version = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ui_events_.clear();
    const auto request = records::encode_profile_card_request(card_push(row.card, ++version));
    auto answer = measured(row.what, "profile_card", request);
    if (!row.refused) {
      EXPECT_GT(request.size(), std::size_t{1} << 20);
      EXPECT_FALSE(answer.has_value()) << "the node read no more than its limit";
    } else {
      EXPECT_LE(request.size(), std::size_t{1} << 20);
      ASSERT_TRUE(answer.has_value());
      auto response = records::decode_profile_card_response(*answer);
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, "rejected");
      EXPECT_EQ(response->reason, row.refused);
    }
    EXPECT_FALSE(stored_card().has_value());
    EXPECT_EQ(events_named("peer-profile-card-changed"), 0u);
  }
  // The node still serves the contact: an honest card after all of them is stored.
  const records::ProfileCardRequest honest = friend_card("still here", ++version);
  auto answer = remote_asks("profile_card", records::encode_profile_card_request(honest));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(records::decode_profile_card_response(*answer)->status, "ack");
  ASSERT_TRUE(stored_card().has_value());
  EXPECT_EQ(stored_card()->about.value, "still here");
}

}  // namespace
}  // namespace halvo::p2p
