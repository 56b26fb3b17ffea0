/*
 * Checks how an incoming attachment is judged: whether the disk has room for it, whether the
 * sending contact's denied kinds forbid it, and whether the user's settings accept it without
 * asking. The free-space query is passed in as a function, so the tests feed it exact byte counts
 * and a failed query. The decision combines these inputs into "declined", "awaiting" or
 * "accepted", with a contact's refusal coming ahead of the settings. The last test covers how the
 * denied kinds are stored and read back.
 */
#include "storage/inbound_attachment.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

using testing::ProfileDb;
constexpr std::uint64_t kMiB = 1048576;

// Builds a query that ignores the path and gives the same answer each time. The value is captured
// by copy because the function outlives this call, and an empty value stands for a failed query.
FreeSpaceQuery fixed(std::optional<std::uint64_t> bytes) {
  return [bytes](const std::filesystem::path&) { return bytes; };
}

TEST(HasFreeDiskSpaceFor, TwiceTheSizePlusMargin) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::int64_t size;
    std::optional<std::uint64_t> available;
    bool expected;
  };
  // The need is twice the size plus 64 MiB, so 100 MiB needs 264 MiB, and one byte less is
  // refused. A negative size counts as 0. For the largest size, doubling gives 2^64 - 2 and the
  // margin passes the 64-bit range, so the sum must stop at the maximum; wrapped round to a small
  // number, it would let the second-largest value pass. A failed query counts as enough room.
  const std::vector<Row> rows = {
      {100 * 1048576LL, 264 * kMiB, true},
      {100 * 1048576LL, 264 * kMiB - 1, false},
      {-5, 64 * kMiB, true},
      {-5, 64 * kMiB - 1, false},
      {0, 64 * kMiB, true},
      {std::numeric_limits<std::int64_t>::max(), kMax - 1, false},
      {std::numeric_limits<std::int64_t>::max(), kMax, true},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(has_free_disk_space_for("/x", row.size, fixed(row.available)), row.expected)
        << row.size;
  }
  // The real query answers for a real folder.
  EXPECT_TRUE(system_free_space(std::filesystem::temp_directory_path()).has_value());
  EXPECT_FALSE(system_free_space("/no/such/folder/at/all").has_value());
}

// Holds one contact, with the public key 'friend', who may not send images or videos. Any other
// sender key is a stranger without a list of denied kinds.
class InboundAttachmentTest : public ProfileDb {
 protected:
  InboundAttachmentTest() {
    exec(
        "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at, attachment_denied_kinds) VALUES "
        "('c1', 'n', 'p', 'friend', 'f', '[]', 'verified', 't', 't', 'image,video')");
  }
  // Free space defaults to 1 TiB, far above any need here, so that only rows naming another amount
  // test the disk check.
  std::string decide(const std::string& sender, const std::string& kind, std::int64_t size,
                     std::optional<std::uint64_t> free = 1ull << 40) {
    auto decision = decide_inbound_attachment(storage_, sender, kind, size, fixed(free));
    EXPECT_TRUE(decision.has_value());
    return decision.value_or("<error>");
  }
};

TEST_F(InboundAttachmentTest, DecisionTable) {
  struct Row {
    const char* name;
    std::string media_setting;  // "" = absent
    std::string other_setting;
    std::string sender;
    std::string kind;
    std::optional<std::uint64_t> free;
    std::string expected;
  };
  // Without settings, media is accepted and other kinds wait for the user. Kinds are compared
  // exactly, so "Image" is neither denied nor media and follows the other setting. At size 10 the
  // need is 64 MiB + 20 bytes, so exactly 64 MiB is too little and the file waits.
  const std::vector<Row> rows = {
      {"denied kind", "1", "1", "friend", "video", 1ull << 40, "declined"},
      {"denied whatever the settings", "0", "0", "friend", "image", 1ull << 40, "declined"},
      {"allowed kind of that contact", "", "", "friend", "audio", 1ull << 40, "accepted"},
      {"stranger never declined", "", "", "stranger", "video", 1ull << 40, "accepted"},
      {"file held by default", "", "", "stranger", "file", 1ull << 40, "awaiting"},
      {"file auto-accepted", "", "1", "stranger", "file", 1ull << 40, "accepted"},
      {"media off", "0", "", "stranger", "image", 1ull << 40, "awaiting"},
      {"capitalised kind follows other", "", "", "friend", "Image", 1ull << 40, "awaiting"},
      {"capitalised kind with other on", "", "1", "friend", "Image", 1ull << 40, "accepted"},
      {"too little space", "", "", "stranger", "image", 64 * kMiB, "awaiting"},
      {"failed space query", "", "", "stranger", "image", std::nullopt, "accepted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears both settings, since a value left by the previous row would change the default this
    // row relies on.
    exec("DELETE FROM app_meta WHERE key LIKE 'attachment_auto_accept%'");
    if (!row.media_setting.empty()) {
      ASSERT_TRUE(storage_.set_app_meta("attachment_auto_accept_media", row.media_setting));
    }
    if (!row.other_setting.empty()) {
      ASSERT_TRUE(storage_.set_app_meta("attachment_auto_accept_other", row.other_setting));
    }
    EXPECT_EQ(decide(row.sender, row.kind, 10, row.free), row.expected);
  }
}

TEST_F(InboundAttachmentTest, DeniedKindsAreFilteredAndSplit) {
  const std::vector<std::string> kinds = {"video", "exe", "image", "video"};
  ASSERT_TRUE(set_contact_attachment_denied_kinds(storage_, "c1", kinds, clock_).has_value());
  // Unknown kinds are dropped, while the order and the repeated "video" are kept as given.
  EXPECT_EQ(scalar("SELECT attachment_denied_kinds FROM contacts"), "video,image,video");
  EXPECT_EQ(scalar("SELECT updated_at FROM contacts"), "2026-03-01T10:00:00+00:00");
  const std::vector<std::string> unknown = {"exe", "IMAGE"};
  ASSERT_TRUE(set_contact_attachment_denied_kinds(storage_, "c1", unknown, clock_).has_value());
  // When no known kind remains, the column becomes null and not an empty string. Case matters here
  // too, so "IMAGE" is unknown.
  EXPECT_EQ(scalar("SELECT attachment_denied_kinds FROM contacts"), "<null>");
  EXPECT_TRUE(get_contact_attachment_denied_kinds(storage_, "c1")->empty());
  // Empty pieces between, before and after the commas are skipped on reading.
  exec("UPDATE contacts SET attachment_denied_kinds = ',image,,audio,'");
  EXPECT_EQ(*get_contact_attachment_denied_kinds(storage_, "c1"),
            (std::vector<std::string>{"image", "audio"}));
  // Reading for an unknown contact gives an empty list, whereas writing for one fails, so a lost
  // change does not go unnoticed.
  EXPECT_TRUE(get_contact_attachment_denied_kinds(storage_, "nobody")->empty());
  auto missing = set_contact_attachment_denied_kinds(storage_, "nobody", kinds, clock_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), core::AppErrorKind::ContactNotFound);
}

}  // namespace
}  // namespace halvo::storage
