// What the page may store and name, through the command registry on real profile stores:
// over-long names and notes are refused before anything is written, every command on one chat
// answers an unknown chat id with chat_not_found, and an answer to a restore request the node
// does not hold is an error.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "api/main_road_fixture.h"
#include "storage/profile_registry.h"
#include "storage/text_bounds.h"

namespace halvo::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::Answer;
using test::ApiHarness;
using test::body;
using test::error_json;
using test::Party;
using test::text_json;

const std::string kNameTooLong =
    test::text_json("display name is too long (at most 64 characters)");
const std::string kContactTooLong =
    test::text_json("contact name is too long (at most 64 characters)");
const std::string kNoteTooLong = test::text_json("note is too long (at most 65536 bytes)");

// The message is spliced in unescaped, so it must already be JSON text, quotes included, as
// text_json returns it. Tests compare the whole answer string, so a change in key order or spacing
// fails them too.
std::string internal(const std::string& message_json) {
  return R"({"code":"internal","message":)" + message_json + "}";
}

// 64 characters of two bytes each: at the bound, though 128 bytes long.
const std::string kLongestName = [] {
  std::string name;
  for (int i = 0; i < 64; ++i) {
    // One character, two bytes: 64 rounds give 128 bytes. A limit that counted bytes would refuse
    // this name, so accepting it shows that characters are counted.
    name += "\xc3\xa9";  // U+00E9
  }
  return name;
}();

// Serves both create_local_profile and init_profile. Password and locale stay fixed, so the name
// is the only thing that varies between calls.
std::string create_body(const std::string& name) {
  return body({{"displayName", name}, {"masterPassword", "pw"}, {"uiLocale", "en"}});
}

TEST(StoredBoundsTest, OverLongProfileNamesAreRefusedBeforeTheRegistryOrStoreIsWritten) {
  ApiHarness h;
  const fs::path registry = h.base / storage::kRegistryFileName;
  // The lengths are 65, 1048576, 65 and 301 characters. The last two would fit if outer spaces
  // were trimmed before the check (64 and 1), so refusing them pins down that spaces count.
  for (const std::string& name : {std::string(65, 'a'), std::string(1 << 20, 'N'),
                                  kLongestName + " ", std::string(300, ' ') + "x"}) {
    EXPECT_EQ(h.call("create_local_profile", create_body(name)).json, internal(kNameTooLong))
        << name.size();
    EXPECT_EQ(h.call("prepare_local_profile_for_import", body({{"displayName", name}})).json,
              internal(kNameTooLong));
    EXPECT_EQ(h.call("init_profile", create_body(name)).json, internal(kNameTooLong));
  }
  auto listed = json::parse(h.call("list_local_profiles").json).as_array();
  EXPECT_EQ(listed.size(), 1u) << "a refused name registered a profile";
  // Reads the file itself rather than the listing: the 1 MiB name alone would push it far past
  // 1024 bytes if it had been written.
  EXPECT_LT(fs::file_size(registry), 1024u);
  EXPECT_FALSE(json::parse(h.call("get_app_status").json).at("initialized").as_bool());

  // Exactly 64 characters must pass. The rename below adds one more, is refused, and must leave
  // this name in the status.
  Answer created = h.call("init_profile", create_body(kLongestName));
  ASSERT_TRUE(created.ok) << created.json;
  EXPECT_EQ(json::parse(created.json).at("display_name").as_string(), kLongestName);
  EXPECT_EQ(h.call("rename_profile", body({{"displayName", kLongestName + "x"}})).json,
            internal(kNameTooLong));
  EXPECT_EQ(json::parse(h.call("get_app_status").json).at("profile_display_name").as_string(),
            kLongestName);
}

TEST(StoredBoundsTest, OverLongContactNamesAndNotesAreRefused) {
  Party alice("Alice", 1);
  const std::string invite = alice.ok("generate_invite_string").as_string().c_str();
  const std::string long_name(65, 'c');
  EXPECT_EQ(
      alice.call("add_contact", body({{"inviteString", invite}, {"displayName", long_name}})).json,
      internal(kContactTooLong));
  // The refused add must leave no contact behind, and the same invite must still work for the add
  // that follows.
  EXPECT_EQ(json::parse(alice.call("list_contacts").json).as_array().size(), 0u);

  // The own invite makes the own contact and with it the notes chat.
  json::value self = alice.ok("add_contact", body({{"inviteString", invite}, {"displayName", ""}}));
  const std::string contact_id(self.at("local_id").as_string());
  EXPECT_EQ(
      alice.call("rename_contact", body({{"contactId", contact_id}, {"displayName", long_name}}))
          .json,
      internal(kContactTooLong));
  // The same bound holds on rename: 65 characters were refused above, 64 two-byte ones pass, and
  // success is answered with JSON null.
  EXPECT_EQ(
      alice.call("rename_contact", body({{"contactId", contact_id}, {"displayName", kLongestName}}))
          .json,
      "null");
  json::value chat = alice.ok("create_direct_chat", body({{"contactId", contact_id}}));
  ASSERT_TRUE(chat.at("is_self_chat").as_bool());
  const std::string chat_id(chat.at("id").as_string());

  // Notes are bounded in bytes, unlike names. Each 'n' is one byte, so this is the largest note
  // accepted and one more 'n' is one byte over. The expected message spells the number out, so it
  // has to change together with the constant.
  const std::string longest(storage::kMaxNoteTextBytes, 'n');
  EXPECT_EQ(alice.call("send_message", body({{"chatId", chat_id}, {"text", longest + "n"}})).json,
            internal(kNoteTooLong));
  json::value note = alice.ok("send_message", body({{"chatId", chat_id}, {"text", longest}}));
  const std::string note_id(note.at("message_id").as_string());
  EXPECT_EQ(
      alice.call("edit_message", body({{"messageId", note_id}, {"newText", longest + "n"}})).json,
      internal(kNoteTooLong));
  // One message shows that the refused send stored nothing, and the unchanged length shows that
  // the refused edit did not replace the text.
  auto messages = json::parse(alice.call("get_chat_messages", body({{"chatId", chat_id}})).json);
  ASSERT_EQ(messages.as_array().size(), 1u);
  EXPECT_EQ(messages.as_array()[0].at("text").as_string().size(), longest.size());
}

TEST(StoredBoundsTest, EveryCommandOnOneChatAnswersAnUnknownChatWithChatNotFound) {
  Party alice("Alice", 2);
  // Carries its own JSON quotes because it is pasted straight into the raw argument strings below.
  // It has the form of a valid UUID, so a format check alone would not turn it away.
  const std::string id = R"("00000000-0000-4000-8000-000000000000")";
  // get_chat_messages_page appears twice, without and with beforeCreatedAt, so both ways of asking
  // for a page are covered. A new command that takes a chatId belongs in this table.
  const std::vector<std::pair<const char*, std::string>> calls = {
      {"get_chat_messages", R"({"chatId":)" + id + "}"},
      {"get_chat_messages_page", R"({"chatId":)" + id + R"(,"limit":5})"},
      {"get_chat_messages_page",
       R"({"chatId":)" + id + R"(,"limit":5,"beforeCreatedAt":"2026-01-01T00:00:00Z"})"},
      {"get_chat_messages_delta", R"({"chatId":)" + id + R"(,"afterCreatedAt":""})"},
      {"get_chat_message_states", R"({"chatId":)" + id + "}"},
      {"get_chat_statistics", R"({"chatId":)" + id + R"(,"page":0,"pageSize":10})"},
      {"get_chat_transport", R"({"chatId":)" + id + "}"},
      {"send_message", R"({"chatId":)" + id + R"(,"text":"t"})"},
      {"mark_chat_opened", R"({"chatId":)" + id + "}"},
      {"set_chat_pinned", R"({"chatId":)" + id + R"(,"pinned":true})"},
      {"delete_chat", R"({"chatId":)" + id + "}"},
      {"clear_chat_history", R"({"chatId":)" + id + "}"},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(alice.call(command, args).json, error_json(core::AppErrorKind::ChatNotFound))
        << command << " " << args;
  }
}

TEST(StoredBoundsTest, AnAnswerToARestoreRequestTheNodeDoesNotHoldIsAnError) {
  Party alice("Alice", 3);
  // Only "asked" is made pending, so the answer to "never" has no request to match.
  alice.h.port.pending_consents.insert("asked");
  EXPECT_EQ(
      alice.call("respond_chat_restore_consent", R"({"requestId":"asked","allow":true})").json,
      "null");
  EXPECT_EQ(
      alice.call("respond_chat_restore_consent", R"({"requestId":"never","allow":false})").json,
      internal(text_json("no pending chat restore request has this id (it was never asked "
                         "for or has expired)")));
  // Both answers are recorded in order, with the allow flag as 1 or 0. The unknown id is recorded
  // too, so the command passes it on to the port instead of rejecting it beforehand.
  EXPECT_EQ(alice.h.port.node_calls(),
            (std::vector<std::string>{"consent asked 1", "consent never 0"}));
}

}  // namespace
}  // namespace halvo::api
