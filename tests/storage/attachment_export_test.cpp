/*
 * Checks the way a stored attachment leaves a profile: a file name fit for disk, a requested byte
 * range cut to a window, and the decrypted content written to a file or handed out as a playback
 * slice. Name and range are plain functions driven by tables. The other tests write an encrypted
 * blob, add a database row that points at it and ask for the content by row id, so blob, row and
 * reader must all use the same key.
 */
#include "storage/attachment_export.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/storage_crypto.h"
#include "storage/attachment_files.h"
#include "storage/attachment_layout.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::ProfileDb;
using Window = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// The values repeat only every 256 bytes, so a window that starts a few bytes off compares
// unequal. Byte 0 is 3, byte 1 is 20 and byte 15 wraps from 258 to 2.
core::Bytes pattern(std::size_t size) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>((i * 17 + 3) & 0xff);
  }
  return out;
}

core::Bytes read_plain(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return core::Bytes(std::istreambuf_iterator<char>(in), {});
}

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    n += (c & 0xC0) != 0x80;
  }
  return n;
}

// Only the part after the last slash, backslash or colon counts; outer spaces and trailing dots
// go, and a name left empty becomes attachment. A Windows device name gets an underscore even with
// an extension, but com0 and lpt10 are no device names.
TEST(SanitizeAttachmentFileName, Table) {
  // All three long names exceed the limit of 120 characters. A short extension survives at the
  // cost of the stem, 115 + 5, but one of 17 letters, or one with a space, is cut like any other
  // text.
  const std::string long_jpeg = std::string(125, 'a') + ".jpeg";
  const std::string long_ext = std::string(112, 'b') + "." + std::string(17, 'e');
  const std::string spaced_ext = std::string(120, 'c') + ".a b";
  struct Row {
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"a/b\\c:d.txt", "d.txt"},
      {"report.pdf. . .", "report.pdf"},
      {"...", "attachment"},
      {".", "attachment"},
      {"..", "attachment"},
      {"dir/", "attachment"},
      {"dir/..", "attachment"},
      {"", "attachment"},
      {"nul", "_nul"},
      {"Lpt3.log", "_Lpt3.log"},
      {"CON.txt", "_CON.txt"},
      {"con_x.txt", "con_x.txt"},
      {"com0", "com0"},
      {"lpt10", "lpt10"},
      {"a\"b*c<d>e?f|g\x01h\x7f.txt", "a_b_c_d_e_f_g_h_.txt"},
      {"\xc2\x85name\xc2\x9f", "_name_"},
      {"\xe2\x80\x83 spaced \xe2\x80\x83", "spaced"},
      {" .hidden", ".hidden"},
      {long_jpeg, std::string(115, 'a') + ".jpeg"},
      {long_ext, long_ext.substr(0, 120)},
      {spaced_ext, spaced_ext.substr(0, 120)},
      {std::string(120, 'x'), std::string(120, 'x')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(sanitize_attachment_file_name(row.in), row.out);
  }
  EXPECT_EQ(utf8_chars(sanitize_attachment_file_name(long_jpeg)), 120u);
}

// 120 emoji would take 480 bytes, so the byte limit decides here. 63 of them take 252 bytes, 62
// leave room for .png, and after the 2-byte é 63 make 254.
TEST(SanitizeAttachmentFileName, StaysWithin255BytesOnACharacterBoundary) {
  const std::string four = "\xf0\x9f\x98\x80";  // U+1F600, 4 bytes
  std::string emoji;
  for (int i = 0; i < 130; ++i) {
    emoji += four;
  }
  const std::vector<std::pair<std::string, std::string>> rows = {
      {emoji, ""}, {emoji + ".png", ".png"}, {"é" + emoji, ""}};
  for (const auto& [in, suffix] : rows) {
    const std::string out = sanitize_attachment_file_name(in);
    EXPECT_LE(out.size(), 255u);
    EXPECT_GT(out.size(), 240u);
    EXPECT_TRUE(out.ends_with(suffix));
    // Every kept character is whole.
    const std::string stem = out.substr(0, out.size() - suffix.size());
    // A split emoji would still count as one character but bring fewer than 4 bytes, so the two
    // sides would differ. For é and 63 emoji the sum is 64 * 4 - 2 = 254.
    EXPECT_EQ(utf8_chars(stem) * 4 - (in.starts_with("é") ? 2 : 0), stem.size());
  }
}

// Windows are half-open while from_to takes an inclusive last byte, so 10 to 19 gives 10 and 20.
// Partial requests are capped at 1 MiB; the cap keeps the front of a range but the tail of a
// suffix, so the last 3 MiB of 5 become 4 to 5 MiB. The full request is uncapped and the only one
// here that gives an empty window.
TEST(ClampPlaybackRange, Table) {
  constexpr std::uint64_t kMiB = 1048576;
  // An inclusive end of kMax would wrap to 0 when 1 is added, and a start near it overflows when
  // the cap is added; both rows expect the total as the end.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    const char* name;
    std::uint64_t total;
    ByteRangeRequest request;
    Window expected;
  };
  const std::vector<Row> rows = {
      {"from-to reversed", 100, ByteRangeRequest::from_to(50, 10), std::nullopt},
      {"from-to past end", 100, ByteRangeRequest::from_to(0, 99999), std::pair{0ull, 100ull}},
      {"from-to inside", 100, ByteRangeRequest::from_to(10, 19), std::pair{10ull, 20ull}},
      {"from-to start at end", 100, ByteRangeRequest::from_to(100, 200), std::nullopt},
      {"from-to capped", 5 * kMiB, ByteRangeRequest::from_to(1, 4 * kMiB),
       std::pair{1ull, 1 + kMiB}},
      {"from-to end saturates", 10, ByteRangeRequest::from_to(0, kMax), std::pair{0ull, 10ull}},
      {"suffix longer than total", 100, ByteRangeRequest::suffix(500), std::pair{0ull, 100ull}},
      {"suffix", 100, ByteRangeRequest::suffix(30), std::pair{70ull, 100ull}},
      {"suffix capped", 5 * kMiB, ByteRangeRequest::suffix(3 * kMiB),
       std::pair{4 * kMiB, 5 * kMiB}},
      {"suffix zero", 100, ByteRangeRequest::suffix(0), std::nullopt},
      {"suffix of empty", 0, ByteRangeRequest::suffix(5), std::nullopt},
      {"from capped", 5 * kMiB, ByteRangeRequest::from(0), std::pair{0ull, kMiB}},
      {"from past end", 5, ByteRangeRequest::from(5), std::nullopt},
      {"from near max", kMax, ByteRangeRequest::from(kMax - 1), std::pair{kMax - 1, kMax}},
      {"full of empty", 0, ByteRangeRequest::full(), std::pair{0ull, 0ull}},
      {"full is uncapped", 5 * kMiB, ByteRangeRequest::full(), std::pair{0ull, 5 * kMiB}},
      {"invalid", 100, ByteRangeRequest::invalid(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clamp_playback_range(row.total, row.request), row.expected);
  }
}

class AttachmentExportTest : public ProfileDb {
 protected:
  // The row claims size 0 and an empty digest, so the lengths seen by the tests come from the
  // blob. Keep the return type void, since ASSERT_TRUE returns from the function it stands in.
  void add_attachment(const std::string& id, const std::string& status,
                      const std::optional<std::string>& rel_path) {
    auto name = crypto::encrypt_field(key(), "clip.mp4");
    auto result = storage_.execute(
        "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
        "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
        "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, local_rel_path, "
        "created_at, updated_at) VALUES (?1, ?1, ?1, 'inbound', ?2, 'video/mp4', 'video', 0, '', "
        "'', 262144, 1, ?3, 0, ?4, 't', 't')",
        {id, *name, status, rel_path});
    ASSERT_TRUE(result.has_value()) << result.error().debug();
  }
};

// The largest size is 2621440 bytes, exactly ten chunks of 262144, so it ends on a chunk boundary.
TEST_F(AttachmentExportTest, StreamsContentIntoAFile) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5 * 1048576 / 2}}) {
    SCOPED_TRACE(size);
    const std::string id = "s" + std::to_string(size);
    const core::Bytes content = pattern(size);
    auto rel = write_outbound_attachment_blob(profile(), key(), id, AttachmentBytes{content});
    ASSERT_TRUE(rel.has_value());
    add_attachment(id, "available", *rel);
    const fs::path out = profile() / ("out-" + id);
    auto exported = stream_attachment_to_file(storage_, profile(), key(), id, out);
    ASSERT_TRUE(exported.has_value()) << exported.error().debug();
    EXPECT_EQ(exported->mime_type, "video/mp4");
    EXPECT_EQ(exported->file_name, "clip.mp4");
    EXPECT_EQ(read_plain(out), content);
  }
}

// With three full chunks and 11 bytes, the range from 262140 to 262150 takes 4 bytes from the
// first chunk and 7 from the second, and the suffix of 20 takes 9 from the third chunk and 11 from
// the last.
TEST_F(AttachmentExportTest, PlaybackServesWindowsOfCurrentAndLegacyFiles) {
  const core::Bytes content = pattern(3 * 262144 + 11);
  auto rel = write_outbound_attachment_blob(profile(), key(), "cur", AttachmentBytes{content});
  ASSERT_TRUE(rel.has_value());
  add_attachment("cur", "available", *rel);
  // A legacy file with the same content.
  auto parts = crypto::encrypt_field_parts(key(), content);
  ASSERT_TRUE(ensure_attachment_dir(profile(), "old").has_value());
  {
    std::ofstream legacy(profile() / "attachments/old/blob.enc", std::ios::binary);
    legacy << parts->nonce << ":" << parts->ciphertext;
  }
  add_attachment("old", "available", "attachments/old/blob.enc");

  const std::uint64_t total = content.size();
  const std::vector<ByteRangeRequest> requests = {
      ByteRangeRequest::from_to(262140, 262150), ByteRangeRequest::suffix(20),
      ByteRangeRequest::from(5), ByteRangeRequest::full()};
  for (const std::string id :
       {"old", "cur"}) {  // the legacy file first: its first read rewrites it
    for (const auto& request : requests) {
      SCOPED_TRACE(id);
      auto answer = media_file_for_playback(storage_, profile(), key(), id, request);
      ASSERT_TRUE(answer.has_value()) << answer.error().debug();
      ASSERT_TRUE(std::holds_alternative<PlaybackSlice>(*answer));
      const auto& slice = std::get<PlaybackSlice>(*answer);
      const auto window = *clamp_playback_range(total, request);
      EXPECT_EQ(slice.total, total);
      EXPECT_EQ(slice.start, window.first);
      EXPECT_EQ(slice.mime_type, "video/mp4");
      EXPECT_EQ(slice.bytes,
                core::Bytes(content.begin() + window.first, content.begin() + window.second));
    }
    // A start equal to the total lies just past the last byte. That is a normal answer carrying
    // the total, not an error.
    auto none =
        media_file_for_playback(storage_, profile(), key(), id, ByteRangeRequest::from(total));
    ASSERT_TRUE(none.has_value());
    ASSERT_TRUE(std::holds_alternative<NotSatisfiable>(*none));
    EXPECT_EQ(std::get<NotSatisfiable>(*none).total, total);
  }
  EXPECT_TRUE(is_current_blob_file(profile() / "attachments/old/blob.enc"));
}

TEST_F(AttachmentExportTest, UnavailableAttachmentsAreNotFound) {
  auto rel = write_outbound_attachment_blob(profile(), key(), "x1", AttachmentBytes{pattern(9)});
  // This row points at a real blob, so its status alone must refuse it.
  add_attachment("pending", "pending", *rel);
  add_attachment("nopath", "available", std::nullopt);
  // Followed literally, the path leaves the attachment folder and ends at the database file.
  add_attachment("escape", "available", "attachments/x1/../../halvo.sqlite3");
  for (const std::string id : {"pending", "nopath", "escape", "missing"}) {
    SCOPED_TRACE(id);
    auto streamed = stream_attachment_to_file(storage_, profile(), key(), id, profile() / "o");
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().kind(), core::AppErrorKind::MessageNotFound);
    auto played = media_file_for_playback(storage_, profile(), key(), id, ByteRangeRequest::full());
    ASSERT_FALSE(played.has_value());
    EXPECT_EQ(played.error().kind(), core::AppErrorKind::MessageNotFound);
  }
  EXPECT_FALSE(fs::exists(profile() / "o"));
}

}  // namespace
}  // namespace halvo::storage
