// The chat and message reads through the registry on a real profile store: paging back through
// a long history whose display times tie, the page limit, the blank cursor, the delta, and the
// JSON shapes of chats, contacts (with a peer's profile card) and messages.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "api/main_road_fixture.h"
#include "api/tasks/chat_reads.h"
#include "core/clock.h"
#include "core/time.h"
#include "crypto/storage_crypto.h"
#include "storage/chats.h"
#include "storage/db.h"
#include "storage/message_insert.h"
#include "storage/messages.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
using test::body;
using test::Party;

// Both steps check: at() throws when the key is missing and as_string() throws when the member is
// null or of another type. A test that reads a field through this helper therefore also proves
// that the field holds a string.
std::string text_of(const json::value& value, std::string_view key) {
  return std::string(value.at(key).as_string());
}

// Boost.JSON iterates an object in the order its members were inserted, so comparing this list
// with an expected one pins the order of the keys as well as the exact set. Adding, dropping or
// moving a field in a view breaks such a comparison.
std::vector<std::string> keys_of(const json::value& value) {
  std::vector<std::string> keys;
  for (const auto& member : value.as_object()) {
    keys.emplace_back(member.key());
  }
  return keys;
}

// The note-to-self chat of the party, created from its own invite.
std::string self_chat(Party& party) {
  // Building a std::string from c_str() copies the characters before the full expression ends, so
  // the invite does not point into the answer it came from.
  std::string invite = party.ok("generate_invite_string").as_string().c_str();
  json::value self = party.ok("add_contact", body({{"inviteString", invite}, {"displayName", ""}}));
  return text_of(party.ok("create_direct_chat", body({{"contactId", text_of(self, "local_id")}})),
                 "id");
}

// `count` notes in the chat, `per_instant` of them at each millisecond, so that display times
// tie across page boundaries.
void store_notes(Party& party, const std::string& chat, int count, int per_instant) {
  // The notes go straight into the profile's database instead of through a registry call, because
  // only the storage call takes a clock. The display times can then be set to the millisecond.
  auto db = storage::open_db(party.h.port.active_profile_location());
  auto session = party.h.port.session();
  // ASSERT macros need a function that returns void, which is why this helper returns nothing. A
  // failure here leaves only the helper: the calling test runs on, and its later counts fail too.
  ASSERT_TRUE(db && session);
  core::ManualClock clock(*core::parse_rfc3339("2026-05-01T08:00:00+00:00"));
  for (int i = 0; i < count; ++i) {
    // The clock also moves for the first note, so notes 0 to 6 share 08:00:00.001 when per_instant
    // is 7, notes 7 to 13 share .002, and so on. With per_instant 1 every note has its own time.
    // per_instant must not be zero, since it is the divisor.
    if (i % per_instant == 0) {
      clock.advance(std::chrono::milliseconds(1));
    }
    auto note =
        storage::insert_self_note(*db, session->storage_key.view(), chat, session->public_key,
                                  "note " + std::to_string(i), std::nullopt, clock);
    ASSERT_TRUE(note) << note.error().message();
  }
}

// An empty cursor part is left out of the arguments altogether, while a string of spaces is sent
// as it is. That difference lets a test compare a blank cursor with an absent one.
json::value page(Party& party, const std::string& chat, const std::string& cursor_time,
                 const std::string& cursor_id, std::int64_t limit) {
  json::object args{{"chatId", chat}, {"limit", limit}};
  if (!cursor_time.empty()) {
    args["beforeCreatedAt"] = cursor_time;
  }
  if (!cursor_id.empty()) {
    args["beforeMessageId"] = cursor_id;
  }
  return party.ok("get_chat_messages_page", json::serialize(args));
}

TEST(ChatReadsTest, PagingBackThroughTiedDisplayTimesReturnsEveryMessageOnce) {
  Party alice("Alice", 11);
  std::string chat = self_chat(alice);
  // The page size of 50 is no multiple of 7, so pages end inside a group of equal times. The last
  // group holds 3 notes (497 to 499). The newest page takes those, six full groups (42) and 5 of
  // the 7 notes in the next group. The other 2 can only be reached through the message id in the
  // cursor.
  store_notes(alice, chat, 500, 7);

  std::vector<std::string> seen;
  std::string cursor_time;
  std::string cursor_id;
  int pages = 0;
  while (true) {
    json::value got = page(alice, chat, cursor_time, cursor_id, 50);
    const json::array& messages = got.as_array();
    // The walk ends on an empty page, not on a short one. With 500 notes there are ten full pages
    // and an eleventh, empty read that is not counted, hence the 10 expected below.
    if (messages.empty()) {
      break;
    }
    ASSERT_LE(messages.size(), 50u);
    // Each page comes oldest first: display time, then message id.
    for (std::size_t i = 1; i < messages.size(); ++i) {
      // Pairs compare by time first and by id only when the times are equal. The times are
      // compared as text, so the check relies on display_at having a form that sorts as time does.
      // The strict comparison also rejects the same message twice in a row.
      auto before = std::make_pair(text_of(messages[i - 1], "display_at"),
                                   text_of(messages[i - 1], "message_id"));
      auto after =
          std::make_pair(text_of(messages[i], "display_at"), text_of(messages[i], "message_id"));
      EXPECT_LT(before, after);
    }
    // Pages run backwards in time but each is sorted forwards, so reading a page from its end
    // keeps the whole of seen in newest-first order.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      seen.push_back(text_of(*it, "message_id"));
    }
    // The front is the oldest message of the page, and the next page must continue just before it.
    // Time and id have to come from the same message, or the pair would mark a position that no
    // message holds.
    cursor_time = text_of(messages.front(), "display_at");
    cursor_id = text_of(messages.front(), "message_id");
    // A cursor that failed to advance would return the same page for ever. This bound turns that
    // into a failed test instead of a hang.
    ASSERT_LT(++pages, 20);
  }
  EXPECT_EQ(pages, 10);
  // The two counts work together: 500 ids seen shows that the total is right, and 500 distinct ids
  // shows that no repeated message hides a lost one.
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 500u);

  // With the display time alone, the messages tied with the cursor are left out.
  json::value newest = page(alice, chat, "", "", 50);
  std::string oldest_time = text_of(newest.as_array().front(), "display_at");
  json::value by_time = page(alice, chat, oldest_time, "", 50);
  for (const auto& message : by_time.as_array()) {
    EXPECT_LT(text_of(message, "display_at"), oldest_time);
  }
}

// get_chat_messages is bounded: the newest messages up to its limit, oldest first, with a
// default when no limit is named and a maximum whatever is named.
TEST(ChatReadsTest, AllMessagesAreBoundedByTheirLimit) {
  Party alice("Alice", 13);
  std::string chat = self_chat(alice);
  // Two more notes than the default limit are stored, so the row without a limit has to drop
  // exactly notes 0 and 1.
  const int stored = static_cast<int>(kDefaultChatMessages) + 2;
  store_notes(alice, chat, stored, 1);
  // An absent limit leaves the key out, so the default of the call itself applies. Sending a null
  // or a number here would test something else.
  auto texts = [&](std::optional<std::int64_t> limit) {
    json::object args{{"chatId", chat}};
    if (limit) {
      args["limit"] = *limit;
    }
    std::vector<std::string> out;
    json::value all = alice.ok("get_chat_messages", json::serialize(args));
    for (const auto& message : all.as_array()) {
      out.push_back(text_of(message, "text"));
    }
    return out;
  };
  struct Row {
    std::optional<std::int64_t> limit;
    std::size_t expected;
  };
  // Limits of 0 and -4 are raised to 1 instead of giving an empty or unbounded answer. The last
  // row asks for far more than the maximum and expects all stored notes, which holds only while
  // kMaxChatMessages is at least kDefaultChatMessages + 2.
  for (Row row : {Row{std::nullopt, static_cast<std::size_t>(kDefaultChatMessages)}, Row{3, 3},
                  Row{0, 1}, Row{-4, 1}, Row{kMaxChatMessages * 10, std::size_t(stored)}}) {
    std::vector<std::string> got = texts(row.limit);
    // The size must be right before the texts are compared, because the expected number is counted
    // back from it. With a limit of 3, index 0 should be note stored - 3 and index 2 note stored -
    // 1. The row without a limit is printed as -1.
    ASSERT_EQ(got.size(), row.expected) << row.limit.value_or(-1);
    // The newest ones, oldest first: the last is the last stored.
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], "note " + std::to_string(stored - static_cast<int>(got.size() - i)));
    }
  }
}

TEST(ChatReadsTest, PageLimitsCursorAndDelta) {
  Party alice("Alice", 12);
  std::string chat = self_chat(alice);
  // 230 notes exceed the page maximum of 200, so the cap shows in the row that asks for 5000. One
  // note per millisecond keeps every time distinct, which the exact counts after a cursor depend
  // on.
  store_notes(alice, chat, 230, 1);

  struct Row {
    std::int64_t limit;
    std::size_t expected;
  };
  for (Row row : {Row{0, 1}, Row{-5, 1}, Row{1, 1}, Row{200, 200}, Row{5000, 200}}) {
    EXPECT_EQ(page(alice, chat, "", "", row.limit).as_array().size(), row.expected) << row.limit;
  }
  // A blank cursor reads the newest page, as no cursor does.
  EXPECT_EQ(page(alice, chat, "   ", "", 3), page(alice, chat, "", "", 3));
  json::value all = alice.ok("get_chat_messages", body({{"chatId", chat}}));
  // The list was read without a limit, so this holds only while kDefaultChatMessages is at least
  // 230. The indexes used below count from the oldest note, and a truncated list would shift them.
  ASSERT_EQ(all.as_array().size(), 230u);
  // A cursor equal to a message's display time leaves that message out.
  std::string tenth = text_of(all.at(9), "display_at");
  // Index 9 is the tenth oldest note, so exactly the notes at indexes 0 to 8 are older. The limit
  // of 200 is well above that and cannot be what cuts the page to 9.
  json::value before_tenth = page(alice, chat, tenth, "", 200);
  EXPECT_EQ(before_tenth.as_array().size(), 9u);
  // The delta: what arrived after the cursor, oldest first, without a limit.
  std::string created = text_of(all.at(219), "created_at");
  json::value delta =
      alice.ok("get_chat_messages_delta", body({{"chatId", chat}, {"afterCreatedAt", created}}));
  EXPECT_EQ(delta.as_array().size(), 10u);
  // A chat that does not exist is an error, not an empty page.
  EXPECT_EQ(alice.call("get_chat_messages_page", R"({"chatId":")" + chat + R"(x","limit":5})").json,
            test::error_json(core::AppErrorKind::ChatNotFound));
  // A fractional limit is refused by the arguments.
  test::Answer fraction =
      alice.call("get_chat_messages_page", R"({"chatId":")" + chat + R"(","limit":1.5})");
  // Only the failure itself is checked, so the kind and wording of the error may change without
  // breaking this test.
  EXPECT_FALSE(fraction.ok);
}

TEST(ChatReadsTest, ViewShapesAndThePeerProfileCardLinks) {
  Party alice("Alice", 13);
  Party bob("Bob", 14);
  std::string invite = alice.ok("generate_invite_string").as_string().c_str();
  json::value contact =
      bob.ok("add_contact", body({{"inviteString", invite}, {"displayName", ""}}));
  // No card has been stored for this contact yet, and the list has no peer_profile_extensions key:
  // the key is left out, not set to null. The check after the update below shows it appearing.
  EXPECT_EQ(
      keys_of(contact),
      (std::vector<std::string>{"local_id", "display_name", "peer_id", "public_key", "fingerprint",
                                "known_multiaddrs", "trust_status", "created_at", "updated_at",
                                "last_seen_at", "presence_status", "presence_label", "is_self"}));

  // A card as a peer might send it: only web, mail and phone links may be offered.
  {
    auto db = storage::open_db(bob.h.port.active_profile_location());
    auto session = bob.h.port.session();
    ASSERT_TRUE(db && session);
    // The script link needs the J delimiter because its text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early. The card gives no status,
    // mood, email or phone, and some links lack a label or a visibility, so the view has gaps to
    // fill.
    std::string card = R"({"about":{"value":"hi","visibility":"contacts"},"links":[)"
                       R"({"type":"web","url":"https://example.org/a","visibility":"contacts"},)"
                       R"J({"type":"web","label":"x","url":"javascript:alert(1)"},)J"
                       R"({"type":"mail","url":"MAILTO:a@example.org"},)"
                       R"({"type":"phone","url":"tel:+15550100"},)"
                       R"({"type":"file","url":"file:///etc/passwd"},)"
                       R"({"type":"web","url":" https://example.org/padded"},)"
                       R"({"type":"web","url":"data:text/html,hi"}]})";
    // The column holds text sealed with the profile's storage key, so the card must be encrypted
    // with the key of Bob's own session for list_contacts to be able to read it.
    auto sealed = crypto::encrypt_field(session->storage_key.view(), card);
    ASSERT_TRUE(sealed);
    // The statement has no WHERE clause and writes the card to each contact row in Bob's profile.
    // The read below can therefore take the first listed contact without looking for it by id.
    ASSERT_TRUE(
        db->execute("UPDATE contacts SET peer_profile_extensions_encrypted = ?1", {*sealed}));
  }
  json::value listed = bob.ok("list_contacts").at(0);
  ASSERT_TRUE(listed.as_object().contains("peer_profile_extensions"));
  const json::value& card = listed.at("peer_profile_extensions");
  // All six sections appear although the card named only about and links. The missing ones are
  // filled in, with "contacts" as the visibility of status.
  EXPECT_EQ(keys_of(card),
            (std::vector<std::string>{"about", "status", "mood", "email", "phone", "links"}));
  EXPECT_EQ(text_of(card.at("about"), "value"), "hi");
  EXPECT_EQ(text_of(card.at("status"), "visibility"), "contacts");
  std::vector<std::string> urls;
  for (const auto& link : card.at("links").as_array()) {
    urls.push_back(text_of(link, "url"));
    // Each link that is kept has all four keys, including those whose card entry had no label or
    // visibility, so a reader of the view need not test for missing members.
    EXPECT_EQ(keys_of(link), (std::vector<std::string>{"type", "label", "url", "visibility"}));
  }
  // Three of seven links survive, in card order. The scheme is matched without regard to case and
  // the url is returned as written, so MAILTO stays in capitals. The declared type does not help a
  // link: the script and data entries call themselves web and are still dropped. The web link with
  // a leading space is dropped too, not trimmed.
  EXPECT_EQ(urls, (std::vector<std::string>{"https://example.org/a", "MAILTO:a@example.org",
                                            "tel:+15550100"}));

  std::string chat = text_of(
      bob.ok("create_direct_chat", body({{"contactId", text_of(contact, "local_id")}})), "id");
  json::value chat_view = bob.ok("list_chats").at(0);
  EXPECT_EQ(keys_of(chat_view),
            (std::vector<std::string>{
                "id", "chat_type", "title", "group_id", "member_contact_ids", "created_at",
                "updated_at", "unread_count", "failed_count", "last_message_text",
                "last_message_at", "last_message_direction", "last_message_status", "is_self_chat",
                "pinned_at", "peer_display_name", "peer_trust_status", "peer_has_avatar"}));
  // Both members are present with a null value, unlike the card of a contact, which is absent
  // until there is one. pinned_at turns into a string once the chat is pinned below.
  EXPECT_TRUE(chat_view.at("pinned_at").is_null());
  EXPECT_TRUE(chat_view.at("last_message_text").is_null());
  // The row's name and trust state are the contact's, as list_contacts gives them.
  EXPECT_EQ(text_of(chat_view, "peer_display_name"), text_of(listed, "display_name"));
  EXPECT_EQ(text_of(chat_view, "peer_trust_status"), text_of(listed, "trust_status"));
  EXPECT_FALSE(chat_view.at("peer_has_avatar").as_bool());
  EXPECT_EQ(bob.call("set_chat_pinned", R"({"chatId":")" + chat + R"(","pinned":true})").json,
            "null");
  EXPECT_TRUE(bob.ok("list_chats").at(0).at("pinned_at").is_string());

  json::value sent = bob.ok("send_message", body({{"chatId", chat}, {"text", ""}}));
  EXPECT_EQ(keys_of(sent),
            (std::vector<std::string>{
                "local_id", "message_id", "chat_id", "sender_public_key", "recipient_public_key",
                "direction", "text", "status", "protocol_version", "envelope_version",
                "crypto_suite_version", "created_at", "sent_at", "delivered_at", "received_at",
                "display_at", "delivery_diagnostic"}));
  EXPECT_TRUE(sent.at("sent_at").is_null());
  // No node has tried to send it yet: the message reads "queued" in the list and in the states.
  json::value listed_message = bob.ok("get_chat_messages", body({{"chatId", chat}})).at(0);
  EXPECT_EQ(text_of(listed_message.at("delivery_diagnostic"), "state"), "queued");
  json::value states = bob.ok("get_chat_message_states", body({{"chatId", chat}}));
  EXPECT_EQ(keys_of(states.at(0)), (std::vector<std::string>{"message_id", "status", "created_at",
                                                             "direction", "delivery_diagnostic"}));
  // The states call returns a smaller object for each message than the message list does, without
  // the text, but with the same queued state in its diagnostic.
  EXPECT_EQ(keys_of(states.at(0).at("delivery_diagnostic")),
            (std::vector<std::string>{"state", "retry_count", "next_retry_at",
                                      "pending_recipient_count"}));
  EXPECT_EQ(text_of(states.at(0).at("delivery_diagnostic"), "state"), "queued");
  EXPECT_TRUE(states.at(0).at("delivery_diagnostic").at("next_retry_at").is_null());

  // Clearing the history keeps the chat; deleting it removes it.
  EXPECT_EQ(bob.call("clear_chat_history", body({{"chatId", chat}})).json, "null");
  EXPECT_TRUE(bob.ok("get_chat_messages", body({{"chatId", chat}})).as_array().empty());
  EXPECT_EQ(bob.ok("list_chats").as_array().size(), 1u);
  EXPECT_EQ(bob.call("delete_chat", body({{"chatId", chat}})).json, "null");
  EXPECT_TRUE(bob.ok("list_chats").as_array().empty());
}

TEST(ChatReadsTest, ChatStatisticsCountsSearchesAndPagesTheFiles) {
  Party alice("Alice", 15);
  std::string chat = self_chat(alice);
  store_notes(alice, chat, 3, 1);
  {
    auto db = storage::open_db(alice.h.port.active_profile_location());
    auto session = alice.h.port.session();
    ASSERT_TRUE(db && session);
    core::ManualClock clock(*core::parse_rfc3339("2026-05-02T08:00:00+00:00"));
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Holiday.PNG", "image/png"}, {"notes.txt", "text/plain"},
        {"song.ogg", "audio/ogg"},    {"report.pdf", "application/pdf"},
        {"beach.jpg", "image/jpeg"},  {"ОТЧЁТ Été.pdf", "application/pdf"}};
    for (std::size_t i = 0; i < files.size(); ++i) {
      // File i has 100 + i bytes, so every size differs and the expected sum, 615, would change if
      // a file were left out or counted twice.
      core::Bytes content(100 + i, static_cast<std::uint8_t>(i));
      auto manifest = storage::attachment_manifest_from_bytes(files[i].first, files[i].second,
                                                              content, "a2V5a2V5", 262144);
      ASSERT_TRUE(manifest);
      // One second between files gives each its own time, so newest first is exactly the reverse
      // of the list above. The clock starts a day after the notes, which keeps the files newer
      // than all of them.
      clock.advance(std::chrono::seconds(1));
      auto stored = storage::insert_self_attachment_note(
          *db, alice.h.port.active_profile_location(), session->storage_key.view(), chat,
          session->public_key, "", *manifest, storage::AttachmentBytes{content}, clock);
      ASSERT_TRUE(stored) << stored.error().message();
    }
  }
  auto stats = [&](const std::string& search, std::int64_t page, std::int64_t size) {
    json::object args{{"chatId", chat}, {"page", page}, {"pageSize", size}};
    if (!search.empty()) {
      args["fileSearch"] = search;
    }
    return alice.ok("get_chat_statistics", json::serialize(args));
  };
  json::value all = stats("", 0, 10);
  // Each file is stored as a message of its own, so the 3 notes and 6 files give 9 messages.
  EXPECT_EQ(all.at("message_count").as_int64(), 9);
  EXPECT_EQ(all.at("file_count").as_int64(), 6);
  EXPECT_EQ(all.at("storage_bytes").as_int64(), 100 + 101 + 102 + 103 + 104 + 105);
  EXPECT_EQ(all.at("files_total").as_int64(), 6);
  ASSERT_EQ(all.at("files").as_array().size(), 6u);
  EXPECT_EQ(text_of(all.at("files").at(0), "file_name"), "ОТЧЁТ Été.pdf");  // newest first
  EXPECT_EQ(keys_of(all.at("files").at(0)),
            (std::vector<std::string>{"attachment_id", "message_id", "file_name", "mime_type",
                                      "media_kind", "size_bytes", "local_bytes", "status",
                                      "direction", "created_at"}));

  // total counts all files that match the search, not those on the page. used_page and used_size
  // are the values the answer reports after bringing the request into range, so they differ from
  // page and size when those were out of range.
  struct Row {
    std::string search;
    std::int64_t page;
    std::int64_t size;
    std::int64_t total;
    std::int64_t used_page;
    std::int64_t used_size;
    std::vector<std::string> names;
  };
  const std::string report = "ОТЧЁТ Été.pdf";
  const std::vector<std::string> every = {report,     "beach.jpg", "report.pdf",
                                          "song.ogg", "notes.txt", "Holiday.PNG"};
  // Searches are trimmed and ignore case. "IMAGE" and "audio" occur in none of the file names, so
  // they match through the file's type. A size of 0 becomes 1, 500 becomes 100, and page -3
  // becomes 0. Pages count from zero: page 1 of size 2 skips two files and returns the third and
  // fourth. A page past the end is empty but keeps its number and the total of 6. In the last row,
  // page times size exceeds 64 bits, and the answer must still be an empty page.
  const std::vector<Row> rows = {
      {" holiday ", 0, 10, 1, 0, 10, {"Holiday.PNG"}},
      {"IMAGE", 0, 10, 2, 0, 10, {"beach.jpg", "Holiday.PNG"}},
      {"audio", 0, 10, 1, 0, 10, {"song.ogg"}},
      // Letters beyond ASCII match in either case.
      {"отчёт", 0, 10, 1, 0, 10, {report}},
      {"ÉTÉ", 0, 10, 1, 0, 10, {report}},
      {"PDF", 0, 10, 2, 0, 10, {report, "report.pdf"}},
      {"   ", 0, 10, 6, 0, 10, every},
      {"", 0, 0, 6, 0, 1, {report}},
      {"", 1, 2, 6, 1, 2, {"report.pdf", "song.ogg"}},
      {"", -3, 500, 6, 0, 100, every},
      {"", 9, 2, 6, 9, 2, {}},
      {"", std::int64_t{1} << 62, 100, 6, std::int64_t{1} << 62, 100, {}},
  };
  for (const auto& row : rows) {
    json::value got = stats(row.search, row.page, row.size);
    EXPECT_EQ(got.at("files_total").as_int64(), row.total) << row.search << row.page;
    EXPECT_EQ(got.at("page").as_int64(), row.used_page);
    EXPECT_EQ(got.at("page_size").as_int64(), row.used_size);
    std::vector<std::string> names;
    for (const auto& file : got.at("files").as_array()) {
      names.push_back(text_of(file, "file_name"));
    }
    EXPECT_EQ(names, row.names) << row.search << row.page;
  }
  EXPECT_EQ(alice.call("get_chat_statistics", R"({"chatId":"nope","page":0,"pageSize":5})").json,
            test::error_json(core::AppErrorKind::ChatNotFound));
}

// A contact is as present as the best active device of its account, whichever device that
// is: the contact's own peer, another active device, or none when only a revoked or disabled
// device is online.
TEST(ChatReadsTest, ContactsAreAsPresentAsTheBestActiveDeviceOfTheirAccount) {
  Party alice("Alice", 15);
  Party bob("Bob", 16);
  std::string invite = alice.ok("generate_invite_string").as_string().c_str();
  json::value added = bob.ok("add_contact", body({{"inviteString", invite}, {"displayName", ""}}));
  // The contact's public key serves as the account id of the device rows below. That shared value
  // is what links those devices to this contact.
  const std::string account = text_of(added, "public_key");
  const std::string own_peer = text_of(added, "peer_id");
  {
    auto db = storage::open_db(bob.h.port.active_profile_location());
    ASSERT_TRUE(db);
    int n = 0;
    for (const auto& [peer, status] :
         std::vector<std::pair<std::string, std::string>>{{"peer-laptop", "active"},
                                                          {"peer-old", "revoked_known"},
                                                          {"peer-off", "disabled_local"},
                                                          {"peer-phone", "active"}}) {
      const std::string id = "device-" + std::to_string(n++);
      // The first parameter is used twice, so a row's id and device_id are equal. The counter
      // keeps them distinct between rows. Only the peer and the status matter to the cases below.
      ASSERT_TRUE(db->execute("INSERT INTO account_devices (id, account_id, device_id, "
                              "device_signing_public_key, device_peer_id, descriptor_version, "
                              "descriptor_expires_at, status, first_seen_at, last_seen_at) "
                              "VALUES (?1, ?2, ?1, 'k', ?3, 2, 'e', ?4, 't', 't')",
                              {id, account, peer, status})
                      .has_value());
    }
  }
  struct Case {
    const char* what;
    std::vector<NodePeerPresence> presence;
    const char* status;
    const char* label;
  };
  // The number beside a peer ranks its connection: 5 reads as LAN and 4 as P2P. In the case of two
  // devices the better one comes second, so taking the first match would give the wrong label. The
  // last case uses the highest rank on devices that are not active, so only their status can make
  // the contact offline.
  const Case cases[] = {
      {"nothing online", {}, "offline", "Offline"},
      {"the contact's own peer", {{own_peer, 5, std::nullopt}}, "online", "Online (LAN)"},
      {"another active device", {{"peer-phone", 4, std::nullopt}}, "online", "Online (P2P)"},
      {"the best of two devices",
       {{"peer-laptop", 3, std::nullopt}, {"peer-phone", 5, std::nullopt}},
       "online",
       "Online (LAN)"},
      {"only revoked and disabled devices",
       {{"peer-old", 5, std::nullopt}, {"peer-off", 5, std::nullopt}},
       "offline",
       "Offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole presence list is replaced for each case, so no peer stays online from the one
    // before. The contact and device rows stay the same throughout, which means the listing has to
    // work out presence anew on each call.
    bob.h.port.node_.peer_presence = c.presence;
    json::value listed = bob.ok("list_contacts");
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(text_of(listed.at(0), "presence_status"), c.status);
    EXPECT_EQ(text_of(listed.at(0), "presence_label"), c.label);
  }
}

}  // namespace
}  // namespace halvo::api
