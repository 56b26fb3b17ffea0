// Attachment rows and the file layout: the path grammar, the folders made from ids, removal of
// stored files, the attachment view, posters and the chunk queries.
#include "storage/attachments.h"

#include <fstream>

#include <gtest/gtest.h>

#include "conversation_fixture.h"
#include "crypto/encrypted_blob.h"
#include "storage/attachment_layout.h"

namespace halvo::storage {
namespace {

// The table mixes accepted and refused relative paths. The accepted ones have the attachments
// root, one id folder, then either a file or chunks plus a file. The refused ones break one rule
// each way: a parent step, an empty segment, a leading or trailing slash, a backslash, a space, a
// level too many or too few, or another root.
TEST(AttachmentLayout, PathsAndTheirGrammar) {
  EXPECT_EQ(attachment_blob_rel_path("ab12"), "attachments/ab12/blob.enc");
  EXPECT_EQ(attachment_chunk_rel_path("ab12", 7), "attachments/ab12/chunks/7.chunk");
  EXPECT_EQ(normalize_path_separators("/base", "attachments/ab/chunks/0.chunk"),
            std::filesystem::path("/base/attachments/ab/chunks/0.chunk"));

  // 64 characters is the longest id the grammar takes: the poster row with this id passes, and the
  // row that adds one more 'a', making 65, is refused.
  const std::string id64(64, 'a');
  struct Case {
    std::string path;
    bool valid;
  };
  const Case cases[] = {
      {"attachments/ab12/blob.enc", true},
      {"attachments/ab12/chunks/7.chunk", true},
      {"attachments/" + id64 + "/poster.enc", true},
      {"attachments/" + id64 + "a/blob.enc", false},
      {"attachments/../blob.enc", false},
      {"attachments/ab/../../x", false},
      {"attachments/ab/..", false},
      {"attachments/ab//blob.enc", false},
      {"attachments/ab/", false},
      {"/attachments/ab/blob.enc", false},
      {"attachments//blob.enc", false},
      {"attachments/ab/chunks\\0.chunk", false},
      {"attachments/a b/blob.enc", false},
      {"attachments/ab/a/b/c", false},
      {"other/ab/blob.enc", false},
      {"attachments/ab", false},
  };
  // The path is streamed into the message because the loop shares one assertion, and a failure
  // would not show which row caused it.
  for (const auto& c : cases) {
    EXPECT_EQ(is_attachment_rel_path(c.path), c.valid) << c.path;
  }
  EXPECT_EQ(resolve_attachment_file("/p", "attachments/ab/blob.enc"),
            std::filesystem::path("/p/attachments/ab/poster.enc"));
  // A path that fails the grammar gives no path at all, so the caller has nothing to open outside
  // the attachment folder.
  EXPECT_EQ(resolve_attachment_file("/p", "attachments/../blob.enc"), std::nullopt);
}

TEST(AttachmentLayout, FoldersOnlyFromValidIds) {
  testing::TempDir dir;
  // 62 letters plus '-' and '_' make exactly 64 characters, so this one id covers the length limit
  // and the two punctuation characters an id may hold.
  const std::string id64 = std::string(62, 'x') + "-_";
  auto made = ensure_attachment_dir(dir.path(), id64);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "attachments" / id64));
  // Refused in turn: an empty id, 65 characters, a parent step, a separator, a dot inside a name,
  // and a letter outside ASCII given as two UTF-8 bytes.
  for (const std::string& bad : {std::string(), id64 + "y", std::string(".."), std::string("a/b"),
                                 std::string("a.b"), std::string("caf\xc3\xa9")}) {
    auto refused = ensure_attachment_dir(dir.path(), bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), core::AppErrorKind::MessageDeliveryFailed);
  }
  // Counts the entries after the refusals. The single one is the valid id's folder, so a refused
  // call leaves no folder behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "attachments"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(AttachmentLayout, RemovalStaysInsideTheAttachmentFolder) {
  testing::TempDir dir;
  const auto& p = dir.path();
  // Folder a will be emptied completely, folder b keeps one chunk, and two files lie outside any
  // id folder. Parent folders are made first because ofstream does not create them.
  for (const char* rel :
       {"attachments/a/blob.enc", "attachments/a/chunks/0.chunk", "attachments/b/chunks/0.chunk",
        "attachments/b/chunks/1.chunk", "attachments/keep.txt", "outside.txt"}) {
    std::filesystem::create_directories((p / rel).parent_path());
    std::ofstream(p / rel) << "x";
  }
  // Valid, escaping and missing paths go in one call, so a refused or absent entry must not stop
  // the others from being handled. The second to last but one, attachments/../outside.txt, would
  // reach the real outside.txt if it were joined to the base unchecked.
  remove_attachment_files(
      p, std::vector<std::string>{"attachments/a/chunks/0.chunk", "attachments/a/blob.enc",
                                  "attachments/b/chunks/0.chunk", "attachments/../outside.txt",
                                  "outside.txt", "attachments/missing/blob.enc"});
  // The list named just the two files, yet chunks and a are gone too: folders left empty are
  // removed with their last file. Folder b stays because 1.chunk is still in it.
  EXPECT_FALSE(std::filesystem::exists(p / "attachments/a"));
  EXPECT_TRUE(std::filesystem::exists(p / "attachments/b/chunks/1.chunk"));
  EXPECT_FALSE(std::filesystem::exists(p / "attachments/b/chunks/0.chunk"));
  EXPECT_TRUE(std::filesystem::exists(p / "attachments/keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(p / "outside.txt"));
}

TEST(AttachmentLayout, ChunkIndexRange) {
  using V = std::vector<std::int64_t>;
  // The end is exclusive, so 3 to 5 gives 3 and 4. A negative start is raised to 0, and an equal
  // or reversed pair gives an empty list instead of an error.
  EXPECT_EQ(chunk_index_range(3, 5), (V{3, 4}));
  EXPECT_EQ(chunk_index_range(-1, 2), (V{0, 1}));
  EXPECT_EQ(chunk_index_range(5, 5), V{});
  EXPECT_EQ(chunk_index_range(6, 5), V{});
}

class AttachmentRowsTest : public testing::ConversationDb {};

TEST_F(AttachmentRowsTest, ViewSentBytesFlagsAndUnreadableName) {
  add_attachment("att", "m1", "attachments/att/blob.enc", "photo.png");
  struct Case {
    std::int64_t acked;
    std::optional<std::int64_t> control;
    std::int64_t sent;
    std::optional<bool> peer_control;
  };
  // Sent bytes are acknowledged chunks times 262144, capped at the file size: 3 gives 786432,
  // while 4 would give 1048576 and is cut to 1000000. The last row would overflow 64 bits if
  // multiplied before being bounded. The control column maps null to no value, 0 to false, and
  // both 1 and 2 to true.
  const Case cases[] = {{4, std::nullopt, 1000000, std::nullopt},
                        {3, 0, 786432, false},
                        {0, 2, 0, true},
                        {INT64_MAX / 2, 1, 1000000, true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(
        storage_.execute("UPDATE message_attachments SET chunks_acked = ?1, "
                         "peer_transfer_control = ?2, sender_paused = 1",
                         {c.acked, c.control}));
    auto view = list_message_attachments(storage_, key(), "m1");
    // Two layers are checked: the query succeeded, and it found an attachment. The dereferences
    // below need both.
    ASSERT_TRUE(view.has_value() && view->has_value());
    EXPECT_EQ((*view)->sent_bytes, c.sent) << c.acked;
    EXPECT_EQ((*view)->peer_transfer_control, c.peer_control) << c.acked;
    EXPECT_TRUE((*view)->sender_paused);
    EXPECT_FALSE((*view)->receiver_paused);
    EXPECT_EQ((*view)->file_name, "photo.png");
    EXPECT_EQ((*view)->receiver_decision, "accepted");
  }
  // A stored name that cannot be decrypted does not fail the view; a fixed placeholder name takes
  // its place.
  exec("UPDATE message_attachments SET file_name_encrypted = 'garbage'");
  EXPECT_EQ((*list_message_attachments(storage_, key(), "m1"))->file_name, "attachment");
  EXPECT_EQ(list_message_attachments(storage_, key(), "none"), std::nullopt);
}

TEST_F(AttachmentRowsTest, PosterAndChunkQueries) {
  add_attachment("att", "m1", "attachments/att/blob.enc", "v.mp4");
  // No poster file exists yet. That is a success holding nothing, kept apart from the error given
  // further down for an attachment that is not available.
  auto missing = load_attachment_poster(storage_, profile_, key(), "att");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);

  const core::Bytes image{1, 2, 3, 4, 5};
  auto sealed = crypto::encrypt_blob(key(), image);
  ASSERT_TRUE(sealed.has_value());
  std::filesystem::create_directories(profile_ / "attachments/att");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the poster is read back.
  std::ofstream(profile_ / "attachments/att/poster.enc", std::ios::binary)
      .write(reinterpret_cast<const char*>(sealed->data()),
             static_cast<std::streamsize>(sealed->size()));
  auto poster = load_attachment_poster(storage_, profile_, key(), "att");
  ASSERT_TRUE(poster.has_value());
  EXPECT_EQ(*poster, image);

  // The poster's place is derived from the stored path, so a path outside the grammar yields no
  // poster although the sealed file is still on disk.
  exec("UPDATE message_attachments SET local_rel_path = 'attachments/../poster.enc'");
  EXPECT_EQ(*load_attachment_poster(storage_, profile_, key(), "att"), std::nullopt);
  // The bad path is still in the row, yet the answer changes from nothing to an error, so the
  // status is judged before the path.
  exec("UPDATE message_attachments SET status = 'receiving'");
  EXPECT_EQ(load_attachment_poster(storage_, profile_, key(), "att").error().kind(),
            core::AppErrorKind::MessageNotFound);
  EXPECT_EQ(available_attachment_path(storage_, "att").error().kind(),
            core::AppErrorKind::MessageNotFound);

  // SQL's SUM over no rows is null, so the query has to turn that into 0.
  EXPECT_EQ(query_attachment_chunk_bytes(storage_, "att"), 0);
  // Rows go in as 2, 0, 1, so reading them back in insertion order would give p2, p0, p1 and fail
  // the final comparison. The sizes add up to 30 + 10 + 20 = 60.
  exec(
      "INSERT INTO attachment_chunks(id, attachment_id, chunk_index, size_bytes, rel_path, "
      "created_at) VALUES ('c2', 'att', 2, 30, 'p2', 'n'), ('c0', 'att', 0, 10, 'p0', 'n'), "
      "('c1', 'att', 1, 20, 'p1', 'n')");
  EXPECT_EQ(query_attachment_chunk_count(storage_, "att"), 3);
  EXPECT_EQ(query_attachment_chunk_bytes(storage_, "att"), 60);
  auto paths = query_attachment_chunk_paths(storage_);
  ASSERT_TRUE(paths.has_value());
  ASSERT_TRUE(paths->bind_all({"att"}));
  std::vector<std::string> order;
  // Each step returns a result holding whether a row is ready; the loop ends at the first false.
  while (*paths->step()) {
    order.push_back(*paths->column_text(0));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"p0", "p1", "p2"}));
}

}  // namespace
}  // namespace halvo::storage
