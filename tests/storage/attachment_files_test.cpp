/*
 * Checks how attachment files get into a profile and back out. A blob is written from bytes, from
 * a plain file or as a copy of a stored blob, under a path built from the transfer id, and read
 * back through that relative path. Reads also accept an older text format and replace it with the
 * current one. Database rows decide which attachments may be opened or given a poster. Two rules
 * return across the tests: a path outside the attachment grammar is refused, and a write, failed
 * or not, leaves no .partial file.
 */
#include "storage/attachment_files.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/encrypted_blob.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_layout.h"
#include "storage/attachments.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::ProfileDb;

core::Bytes pattern(std::size_t size) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xff);
  }
  return out;
}

void write_plain(const fs::path& path, core::ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

core::Bytes read_plain(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return core::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Names of the files in a folder that are left-over temporary files.
std::vector<std::string> partial_files(const fs::path& dir) {
  std::vector<std::string> out;
  // With the error_code overload a folder that cannot be opened yields an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.path().string().ends_with(".partial")) {
      out.push_back(entry.path().filename().string());
    }
  }
  return out;
}

class AttachmentFilesTest : public ProfileDb {
 protected:
  // Row, message and transfer get different ids, so a lookup that mixes them up finds no row. The
  // ASSERT macros need the void return type and, on failure, leave this helper only, not the
  // calling test.
  void add_attachment(const std::string& id, const std::string& status,
                      const std::optional<std::string>& rel_path,
                      const std::string& file_name = "photo.jpg") {
    auto name = crypto::encrypt_field(key(), file_name);
    ASSERT_TRUE(name.has_value());
    auto statement = storage_.prepare(
        "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
        "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
        "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, local_rel_path, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, 'outbound', ?4, 'image/jpeg', 'image', 0, "
        "'', '', 262144, 1, ?5, 0, ?6, 't', 't')");
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(
        statement->execute({id, "msg-" + id, "tid-" + id, *name, status, rel_path}).has_value());
  }
};

TEST_F(AttachmentFilesTest, EverySourceRoundTripsAtChunkBoundaries) {
  // Besides empty and one byte, the sizes sit on and beside the chunk edge of 262144; the last one
  // fills two chunks and puts 3 bytes in a third.
  const std::vector<std::size_t> sizes = {0, 1, 262143, 262144, 262145, 2 * 262144 + 3};
  int n = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const core::Bytes content = pattern(size);
    const fs::path plain = profile() / "plain.bin";
    write_plain(plain, content);
    const std::string tid_bytes = "bytes-" + std::to_string(n);
    const std::string tid_file = "file-" + std::to_string(n);
    const std::string tid_copy = "copy-" + std::to_string(n++);

    auto from_bytes =
        write_outbound_attachment_blob(profile(), key(), tid_bytes, AttachmentBytes{content});
    ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error().debug();
    EXPECT_EQ(*from_bytes, "attachments/" + tid_bytes + "/blob.enc");
    auto from_file =
        write_outbound_attachment_blob(profile(), key(), tid_file, AttachmentPlainFile{plain});
    ASSERT_TRUE(from_file.has_value()) << from_file.error().debug();
    auto copied = write_outbound_attachment_blob(profile(), key(), tid_copy,
                                                 AttachmentStoredBlob{*from_file});
    ASSERT_TRUE(copied.has_value()) << copied.error().debug();

    for (const auto& rel : {*from_bytes, *from_file, *copied}) {
      auto back = read_attachment_plaintext(profile(), key(), rel);
      ASSERT_TRUE(back.has_value()) << rel << " " << back.error().debug();
      EXPECT_EQ(*back, content);
      EXPECT_TRUE(is_current_blob_file(*attachment_file_path(profile(), rel)));
    }
    // The copy is of the encrypted bytes, not a re-encryption.
    EXPECT_EQ(read_plain(*attachment_file_path(profile(), *copied)),
              read_plain(*attachment_file_path(profile(), *from_file)));
    // A file source gives the same layout as the whole-buffer writer: 16 + P + 16 per chunk.
    const std::size_t chunks = std::max<std::size_t>(1, (size + 262143) / 262144);
    // The chunk count rounds up, but an empty file still has one chunk. 262145 bytes need 2 chunks
    // and a file of 16 + 262145 + 32 = 262193 bytes; an empty one takes 32.
    EXPECT_EQ(fs::file_size(*attachment_file_path(profile(), *from_file)), 16 + size + 16 * chunks);
  }
  EXPECT_TRUE(partial_files(profile()).empty());
}

// Ids may hold ASCII letters, digits, hyphen and underscore, up to 64 characters: 65 letters fail
// where 64 pass. Dots are refused even inside a name.
TEST_F(AttachmentFilesTest, UnsafeTransferIdsCreateNothing) {
  const std::vector<std::string> ids = {"",    "..",  "../x", "a/b",
                                        "a.b", "a b", "é",    std::string(65, 'a')};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto result = write_outbound_attachment_blob(profile(), key(), id, AttachmentBytes{pattern(3)});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), core::AppErrorKind::MessageDeliveryFailed);
  }
  // The id has to be checked before any folder is made, or a refused write would leave attachments
  // behind.
  EXPECT_FALSE(fs::exists(profile() / "attachments"));
  EXPECT_TRUE(is_safe_storage_id(std::string(64, 'Z')));
  EXPECT_TRUE(is_safe_storage_id("0a-_B"));
}

TEST(AttachmentFilePath, OnlyTheAttachmentGrammarResolves) {
  const fs::path base = "/profile";
  struct Row {
    std::string rel;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"attachments/t1/blob.enc", "/profile/attachments/t1/blob.enc"},
      {"attachments/t1/chunks/3.chunk", "/profile/attachments/t1/chunks/3.chunk"},
      {"attachments/t1/poster.enc", "/profile/attachments/t1/poster.enc"},
      {"attachments/t1", std::nullopt},
      {"attachments/../blob.enc", std::nullopt},
      {"attachments/t1/../../halvo.sqlite3", std::nullopt},
      {"attachments/t1/./blob.enc", std::nullopt},
      {"attachments/t1//blob.enc", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"attachments/t1/a/b/c", std::nullopt},
      {"attachments/t1\\..\\x/blob.enc", std::nullopt},
      {"attachments/t.1/blob.enc", std::nullopt},
      {"Attachments/t1/blob.enc", std::nullopt},
      {"attachments/t1/blob enc", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rel);
    auto path = attachment_file_path(base, row.rel);
    if (row.expected) {
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(path->string(), *row.expected);
    } else {
      EXPECT_FALSE(path.has_value());
    }
  }
  EXPECT_EQ(attachment_poster_path(base, "attachments/t1/blob.enc")->string(),
            "/profile/attachments/t1/poster.enc");
  EXPECT_FALSE(attachment_poster_path(base, "../blob.enc").has_value());
}

TEST_F(AttachmentFilesTest, ManifestsFromFileAndBytesAgree) {
  struct Row {
    std::size_t size;
    std::int64_t chunk_size;
    std::int64_t chunks;
  };
  // Chunk counts round up with a minimum of one: 10 bytes in chunks of 3 make 3 + 3 + 3 + 1, so 4,
  // and an empty file still has 1.
  const std::vector<Row> rows = {
      {0, 262144, 1}, {1, 262144, 1}, {262144, 262144, 1}, {262145, 262144, 2}, {10, 3, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const core::Bytes content = pattern(row.size);
    const fs::path plain = profile() / "m.bin";
    write_plain(plain, content);
    auto from_file =
        attachment_manifest_from_file("a.txt", " Text/Plain", plain, "key==", row.chunk_size);
    auto from_bytes =
        attachment_manifest_from_bytes("a.txt", " Text/Plain", content, "key==", row.chunk_size);
    ASSERT_TRUE(from_file.has_value() && from_bytes.has_value());
    EXPECT_NE(from_file->transfer_id, from_bytes->transfer_id);
    // Each manifest gets a fresh transfer id, so it is made equal here to let == compare the
    // remaining fields.
    from_bytes->transfer_id = from_file->transfer_id;
    EXPECT_EQ(*from_file, *from_bytes);
    EXPECT_EQ(from_file->size_bytes, static_cast<std::int64_t>(row.size));
    EXPECT_EQ(from_file->chunk_count, row.chunks);
    // The type is kept exactly as given, leading space included; only the media kind interprets
    // it.
    EXPECT_EQ(from_file->mime_type, " Text/Plain");
    EXPECT_EQ(from_file->media_kind, "file");
    const auto digest = crypto::sha256(content);
    EXPECT_EQ(from_file->sha256_b64, core::base64_encode(core::ByteView(digest.data(), 32)));
    EXPECT_TRUE(is_safe_storage_id(from_file->transfer_id));
    EXPECT_EQ(from_file->transfer_id.size(), 36u);
  }
  // A chunk size of 0 has no chunk count, so it is refused instead of divided by.
  EXPECT_FALSE(attachment_manifest_from_bytes("a", "b", {}, "k", 0).has_value());
  EXPECT_FALSE(
      attachment_manifest_from_file("a", "b", profile() / "missing", "k", 262144).has_value());
}

// Case and outer spaces do not matter, but the slash does: image alone and imagex/png are plain
// files. An unknown or empty type is a file too.
TEST(AttachmentMediaKind, FromMimePrefix) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"image/png", "image"}, {" IMAGE/JPEG ", "image"}, {"video/mp4", "video"},
      {"Audio/ogg", "audio"}, {"image", "file"},         {"application/pdf", "file"},
      {"", "file"},           {"imagex/png", "file"},
  };
  for (const auto& [mime, kind] : rows) {
    EXPECT_EQ(attachment_media_kind(mime), kind) << mime;
  }
}

// The old format is text, a nonce and a ciphertext joined by a colon, here with white space around
// it that the reader has to drop. The first read replaces the file, so the second one goes through
// the current format and must give the same content.
TEST_F(AttachmentFilesTest, LegacyFileIsReadAndRewrittenInTheCurrentFormat) {
  const core::Bytes content = pattern(1000);
  auto parts = crypto::encrypt_field_parts(key(), content);
  ASSERT_TRUE(parts.has_value());
  ASSERT_TRUE(ensure_attachment_dir(profile(), "old").has_value());
  const fs::path file = profile() / "attachments/old/blob.enc";
  const std::string legacy = " \n" + parts->nonce + ":" + parts->ciphertext + "\n";
  write_plain(file, core::as_bytes(legacy));
  auto first = read_attachment_plaintext(profile(), key(), "attachments/old/blob.enc");
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_EQ(*first, content);
  EXPECT_TRUE(is_current_blob_file(file));
  auto second = read_attachment_plaintext(profile(), key(), "attachments/old/blob.enc");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, content);
  EXPECT_TRUE(partial_files(profile()).empty());

  auto other_key_parts = crypto::encrypt_field_parts(crypto::random_bytes(32), content);
  ASSERT_TRUE(other_key_parts.has_value());
  struct Bad {
    const char* name;
    std::string bytes;
  };
  // The rows are broken in different ways. The first has a colon, so only its bytes betray it; the
  // third is well formed but was sealed under a random key; the last has 5 bytes, where even an
  // empty blob takes 32. All must end in the same error kind.
  const std::vector<Bad> bad = {
      {"not utf-8", std::string("\xff\xfe:abc")},
      {"no colon", parts->nonce + parts->ciphertext},
      {"wrong key", parts->nonce + ":" + other_key_parts->ciphertext},
      {"truncated current blob", std::string("HMA2\x02", 5)},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.name);
    write_plain(file, core::as_bytes(row.bytes));
    auto result = read_attachment_plaintext(profile(), key(), "attachments/old/blob.enc");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), core::AppErrorKind::MessageDecryptionFailed);
    EXPECT_EQ(core::as_text(read_plain(file)), row.bytes);  // a failed read rewrites nothing
  }
}

// Writing to a transfer id that already has a blob may only replace it once the new one is
// complete. Here the source file is missing, so the old 500 bytes must still be readable. The
// missing source is an Internal error, while a stored path outside the grammar counts as not
// found.
TEST_F(AttachmentFilesTest, FailedRewriteKeepsThePreviousBlob) {
  const core::Bytes first = pattern(500);
  ASSERT_TRUE(write_outbound_attachment_blob(profile(), key(), "t1", AttachmentBytes{first}));
  auto failed = write_outbound_attachment_blob(profile(), key(), "t1",
                                               AttachmentPlainFile{profile() / "missing.bin"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), core::AppErrorKind::Internal);
  // A stored blob outside the grammar is never read.
  auto escaped = write_outbound_attachment_blob(profile(), key(), "t2",
                                                AttachmentStoredBlob{"../halvo.sqlite3"});
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().kind(), core::AppErrorKind::MessageNotFound);
  auto back = read_attachment_plaintext(profile(), key(), "attachments/t1/blob.enc");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, first);
  EXPECT_TRUE(partial_files(profile()).empty());
}

// Rows a1 and a2 share one blob, so a2 is refused for its status alone. Row a3 has no path, a4 has
// a path that climbs out of the profile, and the id missing has no row.
TEST_F(AttachmentFilesTest, OnlyAvailableAttachmentsAreReadOrGivenPosters) {
  const core::Bytes content = pattern(4000);
  auto rel = write_outbound_attachment_blob(profile(), key(), "tid-a1", AttachmentBytes{content});
  ASSERT_TRUE(rel.has_value());
  add_attachment("a1", "available", *rel, "ünïcode.jpg");
  add_attachment("a2", "pending", *rel);
  add_attachment("a3", "available", std::nullopt);
  add_attachment("a4", "available", "../../halvo.sqlite3");

  auto file = available_attachment_file(storage_, profile(), key(), "a1");
  ASSERT_TRUE(file.has_value()) << file.error().debug();
  EXPECT_EQ(file->content, content);
  EXPECT_EQ(file->mime_type, "image/jpeg");
  EXPECT_EQ(file->file_name, "ünïcode.jpg");
  EXPECT_EQ(*available_attachment_path(storage_, "a1"), *rel);

  const core::Bytes poster = pattern(77);
  ASSERT_TRUE(store_attachment_poster(storage_, profile(), key(), "a1", poster).has_value());
  auto sealed = read_plain(profile() / "attachments/tid-a1/poster.enc");
  auto opened = crypto::decrypt_blob_bytes(key(), sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, poster);

  for (const std::string id : {"a2", "a3", "a4", "missing"}) {
    SCOPED_TRACE(id);
    // Row a4 is exempt because it is available and has a path; for it the refusal is asserted on
    // the calls that resolve the path to a file.
    if (id != "a4") {
      auto path = available_attachment_path(storage_, id);
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().kind(), core::AppErrorKind::MessageNotFound);
    }
    auto whole = available_attachment_file(storage_, profile(), key(), id);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().kind(), core::AppErrorKind::MessageNotFound);
    auto stored = store_attachment_poster(storage_, profile(), key(), id, poster);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind(), core::AppErrorKind::MessageNotFound);
  }
  // The poster attempt for a4 must not have emptied the database file.
  EXPECT_EQ(fs::file_size(profile() / "halvo.sqlite3") > 0, true);
}

}  // namespace
}  // namespace halvo::storage
