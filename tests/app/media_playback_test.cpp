// The media scheme served from a real profile store: an attachment written as the program
// writes it, read through the scheme handler with the session's storage key.
#include "app/media_playback.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/random.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_files.h"
#include "storage/db.h"

namespace halvo::app {
namespace {

namespace fs = std::filesystem;

// Each test gets a profile folder of its own, named after the process and the test. Requests go
// straight to the scheme handler, with no window involved.
class MediaPlaybackTest : public ::testing::Test {
 protected:
  // The initialisers rely on the order of the member declarations: profile_ is built from base_,
  // and state_ from both.
  MediaPlaybackTest()
      : base_(fs::temp_directory_path() /
              ("halvo-media-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        profile_(base_ / "profiles" / "a"),
        key_(crypto::random_bytes(32)),
        state_(std::make_shared<AppState>(
            base_, profile_,
            AppState::Options{p2p_node_starter({}), {}, std::chrono::seconds(5)})) {
    context_.app_origins = {"halvo://localhost"};
    // The session is looked up at each call, so unlock() and lock() take effect on the next
    // request.
    context_.unlocked = [state = state_] { return state->session().has_value(); };
    context_.media_file_for_playback = store_media_playback(state_);
  }
  ~MediaPlaybackTest() override {
    // The runtime is stopped before the folder it works over is deleted.
    EXPECT_TRUE(state_->p2p_runtime()->stop(std::chrono::seconds(5)));
    state_.reset();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // Writes the encrypted blob first, then a row that points to it by relative path; id doubles as
  // message and transfer id. The row's sizes are 0, so the lengths the tests expect can't come
  // from those columns.
  void store_attachment(const std::string& id, const core::Bytes& content) {
    auto storage = storage::open_db(profile_);
    ASSERT_TRUE(storage) << storage.error().debug();
    auto rel = storage::write_outbound_attachment_blob(profile_, key_, "t-" + id,
                                                       storage::AttachmentBytes{content});
    ASSERT_TRUE(rel) << rel.error().debug();
    auto name = crypto::encrypt_field(key_, "clip.webm");
    ASSERT_TRUE(name);
    auto inserted = storage->execute(
        "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
        "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
        "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, local_rel_path, "
        "created_at, updated_at) VALUES (?1, ?1, ?1, 'outbound', ?2, 'video/webm', 'video', 0, "
        "'', '', 262144, 1, 'available', 0, ?3, 't', 't')",
        {id, *name, *rel});
    ASSERT_TRUE(inserted) << inserted.error().debug();
  }

  void unlock() {
    // The last field is a copy of key_, with which the blob and file name were encrypted; with
    // another key they could not be read back.
    state_->set_session(UnlockedSession{"a", "Alice", "pid", "pk", "fp", crypto::SecretBytes(32),
                                        crypto::SecretBytes(key_)});
  }

  shell::SchemeResponse get(const std::string& id, std::optional<std::string_view> range = {}) {
    return media_scheme_handler(context_, totals_, "halvo-media://localhost/attachment/" + id,
                                range, "halvo://localhost");
  }

  static std::string header(const shell::SchemeResponse& r, std::string_view name) {
    for (const auto& [key, value] : r.headers) {
      if (key == name)
        return value;
    }
    // A marker instead of an empty string, so an absent header can be told from an empty one.
    return "<none>";
  }

  fs::path base_;
  fs::path profile_;
  core::Bytes key_;
  std::shared_ptr<AppState> state_;
  MediaContext context_;
  MediaRequestTotals totals_;
};

TEST_F(MediaPlaybackTest, ServesWindowsOfAStoredAttachmentOnceUnlocked) {
  // 700000 bytes fill two chunks of 262144 and 175712 bytes of a third.
  core::Bytes content(700000);
  // i * 7 alone would repeat every 256 bytes; the second term shifts the pattern, so a window read
  // from the wrong place shows. Byte 0 is 0, for instance, and byte 256 is 1.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  store_attachment("clip", content);
  const auto slice = [&](std::size_t first, std::size_t end) {
    return std::string(content.begin() + first, content.begin() + end);
  };

  EXPECT_EQ(get("clip").status, 403u);  // locked
  unlock();

  const auto whole = get("clip");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(header(whole, "Content-Type"), "video/webm");
  EXPECT_EQ(whole.body, slice(0, content.size()));

  // Across the boundary of the blob's 262144-byte chunks.
  const auto ranged = get("clip", "bytes=262140-262150");
  EXPECT_EQ(ranged.status, 206u);
  EXPECT_EQ(header(ranged, "Content-Range"), "bytes 262140-262150/700000");
  // A range includes its last byte while slice excludes its end, hence 262151. The 11 bytes are 4
  // from the first chunk and 7 from the second.
  EXPECT_EQ(ranged.body, slice(262140, 262151));
  EXPECT_EQ(get("clip", "bytes=-5").body, slice(content.size() - 5, content.size()));

  // The last byte is 699999, so this range starts just past the end.
  EXPECT_EQ(get("clip", "bytes=700000-").status, 416u);
  EXPECT_EQ(get("missing").status, 404u);

  state_->lock();
  EXPECT_EQ(get("clip").status, 403u);
}

// A request without a range gets the whole file with its length, but the handler holds only the
// first window of it; the rest is read window by window while it is sent, and a lock meanwhile
// ends it.
TEST_F(MediaPlaybackTest, AWholeFileIsSentInWindowsNeverReadAtOnce) {
  // 3158073 bytes, meant to exceed one body piece, so that the response has a rest to read.
  core::Bytes content(3 * 1048576 + 12345);
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<std::uint8_t>(i * 13 + i / 4093);
  store_attachment("big", content);
  unlock();
  const std::string expected(content.begin(), content.end());

  auto whole = get("big");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(header(whole, "Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(header(whole, "Content-Range"), "<none>");
  ASSERT_NE(whole.rest, nullptr);
  EXPECT_LE(whole.body.size(), shell::kSchemeBodyPiece);
  EXPECT_EQ(whole.rest->offset, whole.body.size());
  EXPECT_EQ(whole.rest->end, content.size());
  std::uint64_t at = whole.rest->offset;
  std::string sent = whole.body;
  while (at < whole.rest->end) {
    auto piece = whole.rest->read(at, shell::kSchemeBodyPiece);
    ASSERT_TRUE(piece) << piece.error().debug();
    // An empty piece would leave at where it is and the loop would never end.
    ASSERT_FALSE(piece->empty());
    EXPECT_LE(piece->size(), shell::kSchemeBodyPiece);
    sent += *piece;
    at += piece->size();
  }
  // Compared as a bool, so that a failure does not print two strings of 3 MB each.
  EXPECT_TRUE(sent == expected);

  auto cut = get("big");
  state_->lock();
  // The response began while unlocked, yet a read made after the lock has to fail.
  EXPECT_FALSE(cut.rest->read(cut.rest->offset, shell::kSchemeBodyPiece));
}

}  // namespace
}  // namespace halvo::app
