// The outbox side of the message commands on real profile stores: what clear_outbox gives up,
// counts and reports, retry after it, the per-peer pending view, a failing outbox wake, and the
// quote a message carries.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "api/commands/messages.h"
#include "api/main_road_fixture.h"
#include "api/registry/answer.h"
#include "core/captured_console.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
using test::body;
using test::Party;

// Returns a copy, so the text outlives the temporary answer that callers often pass in. A missing
// key or a member that is not a string throws, which ends the test instead of comparing against an
// empty text.
std::string text_of(const json::value& value, std::string_view key) {
  return std::string(value.at(key).as_string());
}

// Bob with Alice as a contact and their direct chat.
struct Pair {
  Party alice{"Alice", 21};
  Party bob{"Bob", 22};
  std::string chat;
  // Runs after both parties exist, since the invite must come from Alice before Bob can add her.
  // Bob passes an empty displayName, yet the tests read "Alice" back as the contact's shown name.
  Pair() {
    std::string invite = alice.ok("generate_invite_string").as_string().c_str();
    json::value contact =
        bob.ok("add_contact", body({{"inviteString", invite}, {"displayName", ""}}));
    chat = text_of(
        bob.ok("create_direct_chat", body({{"contactId", text_of(contact, "local_id")}})), "id");
  }
  // Sends from Bob into the direct chat and hands back the message id. The tests rely on each
  // message sent this way staying in Bob's outbox as a pending row.
  std::string send(const std::string& text) {
    return text_of(bob.ok("send_message", body({{"chatId", chat}, {"text", text}})), "message_id");
  }
};

TEST(OutboxCommandsTest, ClearOutboxCountsAndReportsEachShownMessageOnce) {
  Pair p;
  // An empty outbox is a success that counts 0 and raises no event. The sends and the edit below
  // raise none either, which is why exactly two events can be expected after the second clear.
  EXPECT_EQ(p.bob.call("clear_outbox").json, "0");
  EXPECT_TRUE(p.bob.h.port.events().empty());

  std::string first = p.send("one");
  std::string second = p.send("two");
  // An edit notice is an open row too, but no message of the chat.
  p.bob.ok("edit_message", body({{"messageId", first}, {"newText", "one!"}}));
  EXPECT_EQ(test::outbox_rows(p.bob, "pending"), 3);

  // The view has one entry per peer, not per message: two messages and one edit notice to Alice
  // make a single entry with a count of 3.
  json::value pending = p.bob.ok("list_pending_outbox_per_peer");
  ASSERT_EQ(pending.as_array().size(), 1u);
  EXPECT_EQ(text_of(pending.at(0), "peerId"), p.alice.peer_id);
  EXPECT_EQ(text_of(pending.at(0), "displayName"), "Alice");
  EXPECT_EQ(pending.at(0).at("pendingCount").as_int64(), 3);
  // The rows were written moments ago, so only the lower bound is fixed; a slow run may give more
  // than 0 seconds.
  EXPECT_GE(pending.at(0).at("oldestAgeSeconds").as_int64(), 0);

  // Three rows are open but the answer is 2, because the edit notice is given up without being
  // counted or reported.
  EXPECT_EQ(p.bob.call("clear_outbox").json, "2");
  auto events = p.bob.h.port.events();
  ASSERT_EQ(events.size(), 2u);
  // The order of the events is left open by collecting the ids in a set. A message reported twice
  // would still show: with exactly two events, the set could then not hold both ids.
  std::set<std::string> reported;
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "outbox-changed");
    json::value parsed = json::parse(payload);
    EXPECT_EQ(parsed.as_object().size(), 3u);
    EXPECT_EQ(text_of(parsed, "chatId"), p.chat);
    EXPECT_EQ(text_of(parsed, "status"), "failed");
    reported.insert(text_of(parsed, "messageId"));
  }
  EXPECT_EQ(reported, (std::set<std::string>{first, second}));
  EXPECT_EQ(test::outbox_rows(p.bob, "pending"), 0);
  EXPECT_EQ(test::outbox_rows(p.bob, "failed"), 2);  // the notice's row is gone
  // The given-up messages also reach the chat list as its failed count, while the peer drops out
  // of the pending view instead of staying there with a count of 0.
  EXPECT_EQ(p.bob.ok("list_chats").at(0).at("failed_count").as_int64(), 2);
  EXPECT_TRUE(p.bob.ok("list_pending_outbox_per_peer").as_array().empty());

  // Retry puts one message back to work and wakes its chat.
  std::size_t wakes = p.bob.h.port.chat_wakes().size();
  EXPECT_EQ(p.bob.call("retry_message", body({{"messageId", second}})).json, "null");
  EXPECT_EQ(test::outbox_rows(p.bob, "pending"), 1);
  // Compared with the count taken just before the retry, because the earlier sends may have woken
  // the chat already.
  EXPECT_EQ(p.bob.h.port.chat_wakes().size(), wakes + 1);
  json::value states = p.bob.ok("get_chat_message_states", body({{"chatId", p.chat}}));
  for (const auto& state : states.as_array()) {
    EXPECT_EQ(text_of(state, "status"),
              text_of(state, "message_id") == second ? "pending" : "failed");
  }
}

TEST(OutboxCommandsTest, AFailingWakeIsLoggedForSendButReturnedByRetry) {
  Pair p;
  // Set only after the Pair is built, so the setup runs with a working wake. It stays set, so the
  // send and the retry below meet the same failure.
  p.bob.h.port.wake_failure = core::AppError::internal("wake failed");
  json::value sent = p.bob.ok("send_message", body({{"chatId", p.chat}, {"text", "hi"}}));
  EXPECT_EQ(text_of(sent, "status"), "pending");
  EXPECT_EQ(test::outbox_rows(p.bob, "pending"), 1);
  // Gives the message up first, so that the retry has a failed row to reset.
  EXPECT_EQ(p.bob.call("clear_outbox").json, "1");
  EXPECT_EQ(p.bob.call("retry_message", body({{"messageId", text_of(sent, "message_id")}})).json,
            error_answer(core::AppError::internal("wake failed")));
  EXPECT_EQ(test::outbox_rows(p.bob, "pending"), 1);  // the reset row stays pending
}

TEST(OutboxCommandsTest, ChatTransportShowsTheMemberRouteAndTheOpenRows) {
  Pair p;
  p.send("one");
  p.send("two");
  json::value offline = p.bob.ok("get_chat_transport", body({{"chatId", p.chat}}));
  EXPECT_EQ(json::serialize(offline.at("members")),
            R"([{"peer_id":")" + p.alice.peer_id +
                R"(","display_name":"Alice","connected":false,"kind":"none","scope":"unknown"}])");
  EXPECT_EQ(text_of(offline, "channel_state"), "none");
  EXPECT_TRUE(offline.at("active_delivery_path").is_null());
  EXPECT_EQ(offline.at("pending_outbox_count").as_int64(), 2);

  // The connection and the route are separate tables of the node, and both are filled to bring the
  // member online over the LAN.
  p.bob.h.port.node_.connected_peer_ids = {p.alice.peer_id};
  p.bob.h.port.node_.routes = {{p.alice.peer_id, "direct_lan_tcp", "lan"}};
  json::value online = p.bob.ok("get_chat_transport", body({{"chatId", p.chat}}));
  EXPECT_EQ(text_of(online, "channel_label"), "Direct LAN (TCP)");
  // The two escaped bytes are the UTF-8 middle dot. The space right after them also ends the hex
  // escape, which would otherwise swallow any hex digit that followed.
  EXPECT_EQ(text_of(online, "summary_label"), "Online \xC2\xB7 Direct LAN (TCP)");
  EXPECT_EQ(text_of(online.at("members").at(0), "scope"), "lan");
  EXPECT_EQ(p.bob.call("get_chat_transport", body({{"chatId", "nope"}})).json,
            test::error_json(core::AppErrorKind::ChatNotFound));
}

// The delivery path is the node's live one for the chat's member: "web_rtc" for a peer that only
// an open data channel reaches, with no libp2p connection to show; another peer's path is not
// the chat's.
TEST(OutboxCommandsTest, ChatTransportReportsTheNodesLiveDeliveryPath) {
  Pair p;
  p.send("waiting");
  struct Row {
    const char* name;
    std::map<std::string, std::string> paths;
    const char* expected;  // nullptr: no path
  };
  const Row rows[] = {
      {"no live path", {}, nullptr},
      {"another peer's channel", {{"12D3KooWOther", "web_rtc"}}, nullptr},
      {"an open data channel only", {{p.alice.peer_id, "web_rtc"}}, "web_rtc"},
      {"a direct connection", {{p.alice.peer_id, "tcp"}}, "tcp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the whole map, so no path from the previous row is left over although all rows
    // share one Pair.
    p.bob.h.port.delivery_paths = row.paths;
    json::value transport = p.bob.ok("get_chat_transport", body({{"chatId", p.chat}}));
    // A null path has to be handled apart: text_of throws on a JSON null, and a null pointer
    // cannot be compared as text.
    if (row.expected == nullptr) {
      EXPECT_TRUE(transport.at("active_delivery_path").is_null());
    } else {
      EXPECT_EQ(text_of(transport, "active_delivery_path"), row.expected);
    }
    // No route is set in any row, so the member's kind stays "none" even when a delivery path is
    // reported: the two come from different tables.
    EXPECT_EQ(text_of(transport.at("members").at(0), "kind"), "none");
    EXPECT_EQ(transport.at("pending_outbox_count").as_int64(), 1);
  }
}

class ChatTransportLog : public core::CapturedConsole {};

// A failed get_chat_transport leaves a warning with the error as the caller receives it and the
// chat's id, beside a timing event that says it failed.
TEST_F(ChatTransportLog, AFailureIsLoggedWithTheCallersError) {
  core::LogSettings settings;
  settings.filter = core::LogFilter::from_text_or_default("debug");
  // Colour codes around the level could break the plain search for " WARN " below.
  settings.console_colour = false;
  install(settings);
  Pair p;
  EXPECT_EQ(p.bob.call("get_chat_transport", body({{"chatId", "nope"}})).json,
            test::error_json(core::AppErrorKind::ChatNotFound));
  const std::string text = console_text();
  const auto at = text.find("get_chat_transport failed");
  ASSERT_NE(at, std::string::npos) << text;
  // Cuts out the one line around the match, as the setup commands may log too. With newlines at 10
  // and 50 it takes 39 characters from 11. If no newline comes before the match, npos + 1 wraps to
  // 0 and the length still comes out right.
  const std::string line =
      text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at) - 1);
  EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
  // The error is logged as a quoted field, so its inner quotes carry backslashes, which the raw
  // string matches literally.
  EXPECT_NE(line.find(R"(err="AppErrorBody { code: \"chat_not_found\", message: \")"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("chat_id=nope"), std::string::npos) << line;
  EXPECT_NE(text.find("ipc=get_chat_transport"), std::string::npos);
  EXPECT_NE(text.find("ok=false"), std::string::npos);
}

TEST(OutboxCommandsTest, QuoteExcerptsCountCharactersNotBytes) {
  Pair p;
  struct Row {
    std::string text;
    std::string excerpt;
  };
  // 280 euro signs are 840 bytes. A limit of 280 bytes would keep 93 of them and then split the
  // next one after its first byte.
  std::string euro280;
  for (int i = 0; i < 280; ++i) {
    euro280 += "\xE2\x82\xAC";  // one character, three bytes
  }
  // The limit is 280 characters: 280 pass whole, 281 lose the last one, and no ellipsis marks the
  // cut.
  const std::vector<Row> rows = {
      {std::string(280, 'a'), std::string(280, 'a')},
      {std::string(281, 'b'), std::string(280, 'b')},
      {euro280 + "x", euro280},
      {"short", "short"},
  };
  for (const auto& row : rows) {
    std::string quoted = p.send(row.text);
    json::value reply = p.bob.ok(
        "send_message", body({{"chatId", p.chat}, {"text", "re"}, {"quotedMessageId", quoted}}));
    EXPECT_EQ(text_of(reply.at("quote"), "excerpt"), row.excerpt);
    EXPECT_EQ(text_of(reply.at("quote"), "message_id"), quoted);
    EXPECT_EQ(text_of(reply.at("quote"), "author_public_key"), p.bob.public_key);
  }
  EXPECT_EQ(utf8_prefix("", 3), "");
  EXPECT_EQ(utf8_prefix("ab", 0), "");
}

}  // namespace
}  // namespace halvo::api
