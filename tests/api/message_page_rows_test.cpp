// The chat page answered from the row texts it keeps: byte for byte what the views of the rows
// write, read cold and again, as each kind of row change lands (arrivals, an edit, a deletion,
// the chat read, a quoting reply pending with a delivery diagnostic and then delivered, an
// attachment and its progress, an edit of one's own), on the newest page and before a cursor; and
// the kept texts themselves: bounded, one chat at a time, nothing kept from a failed write, gone at
// the lock.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/main_road_fixture.h"
#include "api/tasks/chat_reads.h"
#include "api/views/message_rows.h"
#include "api/views/message_views.h"
#include "codec/json_writer.h"
#include "crypto/storage_crypto.h"
#include "storage/db.h"
#include "storage/message_reads.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
using test::body;
using test::Party;
using test::text_of;

// What the page answered before it kept anything: the views of the page read, written.
std::string written_views(Party& party, const std::string& chat,
                          const std::optional<storage::MessagePageCursor>& before,
                          std::int64_t limit) {
  auto db = storage::open_db(party.h.port.active_profile_location());
  auto session = party.h.port.session();
  EXPECT_TRUE(db && session);
  auto views =
      before ? storage::chat_messages_page_before(*db, session->storage_key.view(), chat, *before,
                                                  limit)
             : storage::chat_messages_page_latest(*db, session->storage_key.view(), chat, limit);
  EXPECT_TRUE(views) << views.error().message();
  std::string out;
  codec::JsonWriter writer(out);
  write_message_views(writer, *views);
  return out;
}

std::string page_call(Party& party, const std::string& chat,
                      const std::optional<storage::MessagePageCursor>& before, std::int64_t limit) {
  json::object args{{"chatId", chat}, {"limit", limit}};
  if (before) {
    args["beforeCreatedAt"] = before->display_at;
    if (before->message_id) {
      args["beforeMessageId"] = *before->message_id;
    }
  }
  auto answer = party.call("get_chat_messages_page", json::serialize(args));
  EXPECT_TRUE(answer.ok) << answer.json;
  return answer.json;
}

void run_sql(Party& party, const std::string& sql, std::initializer_list<storage::SqlParam> p) {
  auto db = storage::open_db(party.h.port.active_profile_location());
  ASSERT_TRUE(db);
  auto done = db->execute(sql, p);
  ASSERT_TRUE(done) << done.error().debug();
}

TEST(MessagePageRowsTest, EachAnswerIsWhatTheRowsViewsWriteAsTheRowsChange) {
  Party alice("Alice", 21);
  Party bob("Bob", 22);
  std::string invite = alice.ok("generate_invite_string").as_string().c_str();
  json::value contact =
      bob.ok("add_contact", body({{"inviteString", invite}, {"displayName", ""}}));
  std::string bob_chat = text_of(
      bob.ok("create_direct_chat", body({{"contactId", text_of(contact, "local_id")}})), "id");
  std::vector<std::string> sent;
  for (const char* text : {"one", "two", "three", "four"}) {
    sent.push_back(text_of(bob.ok("send_message", body({{"chatId", bob_chat}, {"text", text}})),
                           "message_id"));
  }
  ASSERT_EQ(test::deliver(bob, alice), 4);
  json::value pending = alice.ok("list_contacts").at(0);
  ASSERT_EQ(
      alice.call("accept_contact_request", body({{"contactId", text_of(pending, "local_id")}}))
          .json,
      "null");
  const std::string chat = text_of(alice.ok("list_chats").at(0), "id");
  std::string reply;

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"as delivered", [] {}},
      {"an edit arrives",
       [&] {
         bob.ok("edit_message", body({{"messageId", sent[3]}, {"newText", "four, again"}}));
         ASSERT_EQ(test::deliver(bob, alice), 1);
       }},
      {"a deletion arrives",
       [&] {
         bob.ok("delete_message", body({{"messageId", sent[2]}}));
         ASSERT_EQ(test::deliver(bob, alice), 1);
       }},
      {"the chat read",
       [&] {
         ASSERT_EQ(alice.call("mark_chat_opened", body({{"chatId", chat}})).json, "null");
       }},
      {"a quoting reply, pending in the outbox",
       [&] {
         json::object args{{"chatId", chat}, {"text", "re: two"}, {"quotedMessageId", sent[1]}};
         reply = text_of(alice.ok("send_message", json::serialize(args)), "message_id");
       }},
      {"the reply's delivery diagnostic after a failed try",
       [&] {
         run_sql(alice,
                 "UPDATE outbox SET retry_count = 3, next_retry_at = '2001-01-01T00:00:00Z' "
                 "WHERE message_id = ?1",
                 {reply});
       }},
      {"the reply delivered", [&] { ASSERT_EQ(test::deliver(alice, bob), 1); }},
      {"an attachment on a message",
       [&] {
         auto session = alice.h.port.session();
         auto name = crypto::encrypt_field(session->storage_key.view(), "photo.png");
         ASSERT_TRUE(name);
         run_sql(alice,
                 "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
                 "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
                 "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, "
                 "created_at, updated_at) VALUES ('att-1', ?1, 't-1', 'inbound', ?2, "
                 "'image/png', 'image', 1000000, 'sha', 'k', 262144, 4, 'offered', 1000000, "
                 "'now', 'now')",
                 {sent[0], *name});
       }},
      {"the attachment's progress",
       [&] {
         run_sql(alice,
                 "UPDATE message_attachments SET status = 'downloading', bytes_transferred = "
                 "524288, chunks_acked = 2 WHERE id = 'att-1'",
                 {});
       }},
      {"alice edits her reply",
       [&] {
         alice.ok("edit_message", body({{"messageId", reply}, {"newText", "re: 2"}}));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const std::string expected = written_views(alice, chat, std::nullopt, 50);
    EXPECT_EQ(page_call(alice, chat, std::nullopt, 50), expected);
    // The same rows again: each from the text kept for it.
    const std::uint64_t writes = page_row_texts(alice.h.context)->writes();
    EXPECT_EQ(page_call(alice, chat, std::nullopt, 50), expected);
    EXPECT_EQ(page_row_texts(alice.h.context)->writes(), writes);
    // A page before a cursor and a shorter one share the kept texts.
    json::value newest = json::parse(expected);
    const auto& last = newest.as_array().back();
    const storage::MessagePageCursor cursor{text_of(last, "display_at"),
                                            text_of(last, "message_id")};
    EXPECT_EQ(page_call(alice, chat, cursor, 3), written_views(alice, chat, cursor, 3));
    EXPECT_EQ(page_call(alice, chat, std::nullopt, 2), written_views(alice, chat, std::nullopt, 2));
  }
  const json::value final_page = json::parse(page_call(alice, chat, std::nullopt, 50));
  ASSERT_EQ(final_page.as_array().size(), 5u);
  EXPECT_EQ(text_of(final_page.at(0).at("attachment"), "status"), "downloading");
  EXPECT_TRUE(final_page.at(2).as_object().contains("deleted_at"));
  EXPECT_EQ(text_of(final_page.at(3), "text"), "four, again");
  EXPECT_EQ(text_of(final_page.at(4).at("quote"), "message_id"), sent[1]);

  // The kept texts go at the lock; the page read after the next unlock writes its rows anew.
  ASSERT_GT(page_row_texts(alice.h.context)->size(), 0u);
  alice.h.context.lock();
  EXPECT_EQ(alice.h.context.store_reads().size(), 0u);
}

MessageRowTexts::Write writing(std::string text, int* calls) {
  return [text = std::move(text), calls]() -> core::Result<std::string> {
    ++*calls;
    return text;
  };
}

TEST(MessageRowTextsTest, KeepsATextPerStoredRowOfOneChatWithinItsBounds) {
  MessageRowTexts texts;
  int calls = 0;
  std::uint64_t read = texts.begin_read("chat-a");
  auto first = texts.text_of(read, "row-1", writing("{\"n\":1}", &calls));
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "{\"n\":1}");
  // The same stored bytes: the kept text; other bytes (a row changed): written anew.
  EXPECT_EQ(**texts.text_of(read, "row-1", writing("other", &calls)), "{\"n\":1}");
  EXPECT_EQ(**texts.text_of(read, "row-1'", writing("{\"n\":2}", &calls)), "{\"n\":2}");
  EXPECT_EQ(calls, 2);

  // A failed write hands its error back and keeps nothing.
  auto failed = texts.text_of(read, "row-3", [] -> core::Result<std::string> {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), core::AppErrorKind::MessageDecryptionFailed);
  EXPECT_EQ(texts.size(), 2u);

  // Another chat's read drops the first chat's texts; a text held meanwhile stays whole.
  read = texts.begin_read("chat-b");
  EXPECT_EQ(texts.size(), 0u);
  EXPECT_EQ(**first, "{\"n\":1}");

  // At the bound the rows the read in progress did not use go first; its own are all kept.
  const std::size_t half = MessageRowTexts::kMaxRows * 3 / 4;
  for (std::size_t i = 0; i < half; ++i) {
    ASSERT_TRUE(texts.text_of(read, "old-" + std::to_string(i), writing("x", &calls)));
  }
  read = texts.begin_read("chat-b");
  for (std::size_t i = 0; i < half; ++i) {
    ASSERT_TRUE(texts.text_of(read, "new-" + std::to_string(i), writing("y", &calls)));
  }
  EXPECT_EQ(texts.size(), half);
  calls = 0;
  for (std::size_t i = 0; i < half; ++i) {
    ASSERT_TRUE(texts.text_of(read, "new-" + std::to_string(i), writing("z", &calls)));
  }
  EXPECT_EQ(calls, 0);

  // A text larger than the byte bound is handed back and not kept.
  const std::string large(MessageRowTexts::kMaxBytes, 'a');
  auto big = texts.text_of(read, "big", writing(large, &calls));
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)->size(), large.size());
  EXPECT_EQ(texts.size(), half);
}

}  // namespace
}  // namespace halvo::api
