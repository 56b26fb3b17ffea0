// Restoring a direct chat from the contact, through the registry on two real profile stores:
// Bob lost his copy of the chat and asks Alice, whose node is played by a handler that answers
// from her real journal, as her device would once she allowed it.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/main_road_fixture.h"
#include "core/time.h"
#include "p2p/chat_restore/chat_restore_protocol.h"
#include "storage/db.h"
#include "storage/sync_journal.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
using test::body;
using test::events_named;
using test::Party;

std::string text_of(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}

std::string internal(const std::string& message) {
  return R"({"code":"internal","message":")" + message + R"("})";
}

// Alice and Bob, verified contacts of each other, wrote a message each; Bob then cleared the
// chat on his device.
struct Restore : ::testing::Test {
  Restore() {
    bob_chat = contact_chat(bob, alice);
    alice_chat = contact_chat(alice, bob);
    bob.ok("send_message", body({{"chatId", bob_chat}, {"text", "from Bob"}}));
    EXPECT_EQ(test::deliver(bob, alice), 1);
    alice.ok("send_message", body({{"chatId", alice_chat}, {"text", "from Alice"}}));
    EXPECT_EQ(test::deliver(alice, bob), 1);
    bob.ok("clear_chat_history", body({{"chatId", bob_chat}}));
  }

  static std::string contact_chat(Party& self, Party& other) {
    std::string invite = other.ok("generate_invite_string").as_string().c_str();
    json::value contact =
        self.ok("add_contact", body({{"inviteString", invite}, {"displayName", ""}}));
    const std::string id = text_of(contact, "local_id");
    self.ok("verify_contact", body({{"contactId", id}}));
    return text_of(self.ok("create_direct_chat", body({{"contactId", id}})), "id");
  }

  // One page of Alice's journal of the chat after the request's cursors, `page` events at most,
  // in what her device sends of it, signed by `signer` (her identity unless told).
  core::Result<p2p::ChatRestoreResponse> alice_page(
      const p2p::ChatRestoreRequest& request, std::int64_t page,
      const crypto::Ed25519KeyPair* signer = nullptr) {
    auto session = alice.h.port.session();
    auto db = storage::open_db(alice.h.port.active_profile_location());
    EXPECT_TRUE(session && db);
    auto listed =
        storage::list_sync_journal(*db, session->storage_key.view(), request.cursors, page, 262144,
                                   bob.public_key, std::span(storage::kSyncMessageKinds));
    EXPECT_TRUE(listed);
    p2p::ChatRestoreBundle bundle;
    for (const auto& event : listed->events) {
      if (auto item =
              p2p::chat_restore_item_for_peer(session->signing_key, bob.public_key, event)) {
        bundle.events.push_back(std::move(*item));
      }
    }
    bundle.has_more = listed->has_more;
    bundle.signature = p2p::sign_chat_restore_bundle(signer ? *signer : session->signing_key,
                                                     request.request_id, bundle.events);
    return p2p::ChatRestoreResponse{std::move(bundle)};
  }

  json::value bob_messages() { return bob.ok("get_chat_messages", body({{"chatId", bob_chat}})); }

  Party alice{"Alice", 61};
  Party bob{"Bob", 62};
  std::string bob_chat;
  std::string alice_chat;
};

TEST_F(Restore, AfterConsentBothSidesComeBackPageByPage) {
  ASSERT_EQ(bob_messages().as_array().size(), 0u);
  std::vector<p2p::ChatRestoreRequest> asked;
  std::optional<std::chrono::system_clock::time_point> last_page_at;
  bob.h.port.chat_restore_answer =
      [&](const p2p::ChatRestoreRequest& request) -> core::Result<p2p::ChatRestoreResponse> {
    asked.push_back(request);
    if (asked.size() == 1) {
      return p2p::ChatRestoreResponse{p2p::ChatRestorePendingConsent{}};
    }
    // Alice's device checks every request as it would from Bob's connection.
    EXPECT_EQ(p2p::check_chat_restore_request(request, bob.peer_id, true,
                                              std::chrono::system_clock::now()),
              std::nullopt);
    // A request after a page is made after that page came, so that paging a long history never
    // outlives one request's validity.
    if (last_page_at) {
      const auto created = core::parse_rfc3339(request.created_at);
      EXPECT_TRUE(created.has_value() && *created >= *last_page_at) << request.created_at;
    }
    auto page = alice_page(request, 1);
    last_page_at = std::chrono::system_clock::now();
    return page;
  };

  json::value result = bob.ok("restore_chat_history_from_contact", body({{"chatId", bob_chat}}));
  EXPECT_EQ(json::serialize(result), R"({"applied":2,"duplicate":0,"skipped":0})");

  json::value list = bob_messages();
  ASSERT_EQ(list.as_array().size(), 2u);
  std::map<std::string, std::string> by_text;
  for (const auto& m : list.as_array()) {
    by_text[text_of(m, "text")] = text_of(m, "direction");
  }
  EXPECT_EQ(by_text, (std::map<std::string, std::string>{{"from Alice", "inbound"},
                                                         {"from Bob", "outbound"}}));

  // One request id, asked again unchanged while consent is pending, then afresh with the
  // cursors moved past each page of one event; the second page is the journal's last.
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& request : asked) {
    EXPECT_EQ(request.request_id, asked[0].request_id);
    EXPECT_EQ(request.max_events, 200u);
    EXPECT_EQ(request.max_bytes, 262144u);
  }
  EXPECT_EQ(asked[1].signature, asked[0].signature);
  EXPECT_NE(asked[2].signature, asked[1].signature);
  EXPECT_TRUE(asked[0].cursors.empty());
  EXPECT_TRUE(asked[1].cursors.empty());
  ASSERT_EQ(asked[2].cursors.size(), 1u);
  EXPECT_GT(asked[2].cursors[0].applied_sequence, 0);
  EXPECT_EQ(bob.h.port.node_calls().back(), "chat-restore " + alice.peer_id + " 0");

  const auto progress = events_named(bob, "chat-restore-progress");
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0], R"({"chat_id":")" + bob_chat + R"(","phase":"asking"})");
  const std::string waiting =
      R"({"chat_id":")" + bob_chat + R"(","phase":"awaiting_consent","seconds_left":)";
  ASSERT_EQ(progress[1].rfind(waiting, 0), 0u) << progress[1];
  const int seconds_left = std::stoi(progress[1].substr(waiting.size()));
  EXPECT_TRUE(seconds_left >= 85 && seconds_left <= 90) << progress[1];
  EXPECT_EQ(progress[2], R"({"applied":1,"chat_id":")" + bob_chat + R"(","phase":"receiving"})");
  EXPECT_EQ(progress[3], R"({"applied":2,"chat_id":")" + bob_chat + R"(","phase":"receiving"})");
  EXPECT_EQ(events_named(bob, "inbox-changed").size(), 1u);

  // Asked again, everything is known already and nothing is raised.
  asked.clear();
  json::value again = bob.ok("restore_chat_history_from_contact", body({{"chatId", bob_chat}}));
  EXPECT_EQ(json::serialize(again), R"({"applied":0,"duplicate":2,"skipped":0})");
  EXPECT_EQ(events_named(bob, "inbox-changed").size(), 1u);
}

TEST_F(Restore, RefusalsAndForeignPagesApplyNothing) {
  const auto stranger = crypto::Ed25519KeyPair::generate();
  struct Case {
    const char* name;
    std::function<core::Result<p2p::ChatRestoreResponse>(const p2p::ChatRestoreRequest&)> answer;
    std::string error;
  };
  const std::vector<Case> cases{
      {"declined",
       [](const auto&) -> core::Result<p2p::ChatRestoreResponse> {
         return p2p::ChatRestoreResponse{p2p::ChatRestoreDenied{"declined"}};
       },
       internal("declined")},
      {"rate limited",
       [](const auto&) -> core::Result<p2p::ChatRestoreResponse> {
         return p2p::ChatRestoreResponse{p2p::ChatRestoreDenied{"rate_limited"}};
       },
       internal("rate_limited")},
      {"page signed by another key", [&](const auto& r) { return alice_page(r, 10, &stranger); },
       internal("invalid_bundle_signature")},
      {"no answer",
       [](const auto&) -> core::Result<p2p::ChatRestoreResponse> {
         return core::fail(core::AppErrorKind::PeerNotReachable);
       },
       test::error_json(core::AppErrorKind::PeerNotReachable)},
  };
  for (const auto& c : cases) {
    bob.h.port.chat_restore_answer = c.answer;
    EXPECT_EQ(bob.call("restore_chat_history_from_contact", body({{"chatId", bob_chat}})).json,
              c.error)
        << c.name;
  }
  EXPECT_EQ(bob_messages().as_array().size(), 0u);
  EXPECT_TRUE(events_named(bob, "inbox-changed").empty());

  // Without a verified contact behind the chat nothing is sent.
  bob.h.port.chat_restore_answer = [&](const auto& r) { return alice_page(r, 10); };
  auto db = storage::open_db(bob.h.port.active_profile_location());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("UPDATE contacts SET trust_status = 'unverified'"));
  const auto calls = bob.h.port.node_calls().size();
  EXPECT_EQ(bob.call("restore_chat_history_from_contact", body({{"chatId", bob_chat}})).json,
            test::error_json(core::AppErrorKind::ContactNotFound));
  EXPECT_EQ(bob.call("restore_chat_history_from_contact", body({{"chatId", "no-such-chat"}})).json,
            internal("restore_direct_chats_only"));
  EXPECT_EQ(bob.h.port.node_calls().size(), calls);
}

}  // namespace
}  // namespace halvo::api
