/*
 * Exercises the edit and delete of stored messages against a real database. Each test seeds
 * messages with matching outbox rows, sends a mutation through one helper with an actor and a
 * direction, then checks both the returned view and the rows left in the tables. The fixture clock
 * moves only when a test advances it, so edit and delete times can be compared as exact strings.
 */
#include "storage/message_mutation.h"

#include <gtest/gtest.h>

#include "crypto/storage_crypto.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

using testing::ProfileDb;

class MessageMutationTest : public ProfileDb {
 protected:
  // Seeds one message and one pending outbox row under the same id. Parameter ?1 fills both id and
  // message_id, and body and excerpt are encrypted under key(), the key that apply() passes on, so
  // an edit can return the quote in clear.
  void message(const std::string& id, const std::string& sender, const std::string& direction) {
    auto body = crypto::encrypt_field(key(), "original");
    auto excerpt = crypto::encrypt_field(key(), "quoted text");
    auto done = storage_.execute(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
        "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
        "created_at, quoted_message_id, quoted_excerpt_encrypted, quoted_author_public_key) "
        "VALUES (?1, ?1, 'chat', ?2, ?3, ?4, 'delivered', 'p', 2, 'c', 't', 'q1', ?5, 'qa')",
        {id, sender, direction, *body, *excerpt});
    ASSERT_TRUE(done.has_value()) << done.error().debug();
    exec(
        "INSERT INTO outbox(id, message_id, chat_id, envelope_json, status, retry_count, "
        "created_at, updated_at) VALUES ('o-" +
        id + "', '" + id +
        "', 'chat', '{}', 'pending', "
        "0, 't', 't')");
  }
  // The defaults match message(id, "peer", "inbound"), so a test that names neither actor nor
  // direction acts as the rightful author.
  core::Result<MessageView> apply(const MessageMutationRequest& m,
                                  const std::string& actor = "peer",
                                  const std::string& direction = "inbound") {
    return apply_message_mutation(storage_, key(), actor, direction, m, clock_);
  }
};

TEST_F(MessageMutationTest, EditKeepsQuoteAndDeleteBlanksEverything) {
  message("m1", "peer", "inbound");
  auto edited = apply(MutationEdit{"m1", "changed"});
  ASSERT_TRUE(edited.has_value()) << edited.error().debug();
  EXPECT_EQ(edited->text, "changed");
  EXPECT_EQ(edited->edited_at, std::optional<std::string>("2026-03-01T10:00:00+00:00"));
  ASSERT_TRUE(edited->quote.has_value());
  EXPECT_EQ(edited->quote->excerpt, "quoted text");

  // Separates the two times: the edit is stamped 10:00:00 and the delete 10:00:03.
  clock_.advance(std::chrono::seconds(3));
  auto deleted = apply(MutationDelete{"m1"});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->text, "");
  EXPECT_EQ(deleted->deleted_at, std::optional<std::string>("2026-03-01T10:00:03+00:00"));
  EXPECT_FALSE(deleted->quote.has_value());
  // COALESCE yields its first non-null argument, so the literal comes back only when all three
  // quote columns are NULL.
  EXPECT_EQ(scalar("SELECT COALESCE(quoted_message_id, quoted_excerpt_encrypted, "
                   "quoted_author_public_key, 'all null') FROM messages"),
            "all null");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), "0");

  // The clock now reads 10:00:06. Both later requests succeed but still report 10:00:03, so a
  // repeated delete does not restamp and an edit does not bring text back.
  clock_.advance(std::chrono::seconds(3));
  for (const MessageMutationRequest& later : {MessageMutationRequest(MutationEdit{"m1", "again"}),
                                              MessageMutationRequest(MutationDelete{"m1"})}) {
    auto view = apply(later);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->text, "");
    EXPECT_EQ(view->deleted_at, std::optional<std::string>("2026-03-01T10:00:03+00:00"));
  }
}

TEST_F(MessageMutationTest, OnlyTheAuthorInTheExpectedDirection) {
  message("m1", "peer", "inbound");
  message("m2", "own", "outbound");
  struct Row {
    const char* name;
    std::string target;
    std::string actor;
    std::string direction;
  };
  // The first two rows each change one thing about a valid request for m1. The third names the
  // wrong actor and the wrong direction for m2, which "own" sent outbound.
  const std::vector<Row> rows = {
      {"other actor", "m1", "intruder", "inbound"},
      {"wrong direction", "m1", "peer", "outbound"},
      {"own message claimed by the peer", "m2", "peer", "inbound"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const MessageMutationRequest& m : {MessageMutationRequest(MutationEdit{row.target, "x"}),
                                            MessageMutationRequest(MutationDelete{row.target})}) {
      auto result = apply(m, row.actor, row.direction);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), core::AppErrorKind::MessagePermissionDenied);
    }
  }
  // Six refused requests have run by now; both messages and both outbox rows must be as they were
  // seeded.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE edited_at IS NULL AND deleted_at IS NULL"),
            "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), "2");
  // The own device's sync passes the outbound direction and the own key.
  auto own = apply(MutationDelete{"m2"}, "own", "outbound");
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->deleted_at.has_value());
}

TEST_F(MessageMutationTest, UnknownTargetGivesAPlaceholder) {
  // No row is seeded. The view is made up for the caller, marked deleted at the current time, and
  // nothing is stored for it.
  auto view = apply(MutationEdit{"ghost", "x"});
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->message_id, "ghost");
  EXPECT_EQ(view->deleted_at, std::optional<std::string>("2026-03-01T10:00:00+00:00"));
  EXPECT_EQ(view->direction, "inbound");
  EXPECT_EQ(view->status, "delivered");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(MessageMutationTest, FailedOutboxDeleteLeavesTheMessageUntouched) {
  message("m1", "peer", "inbound");
  // Makes the outbox delete abort. The message must then keep its quote and have no deletion time,
  // which holds only if both changes stand or fall together.
  exec("CREATE TRIGGER fault BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT, 'x'); END");
  auto result = apply(MutationDelete{"m1"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE deleted_at IS NULL AND "
                   "quoted_message_id = 'q1'"),
            "1");
}

}  // namespace
}  // namespace halvo::storage
