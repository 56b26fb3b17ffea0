// Chats: list order and previews, the direct chat, pins and opened stamps, deletion and history
// clearing with their attachment files, transport peers and the read-marking queries.
#include "storage/chats.h"

#include <fstream>

#include <gtest/gtest.h>

#include "conversation_fixture.h"
#include "core/time.h"
#include "crypto/secret.h"
#include "crypto/storage_crypto.h"
#include "storage/contacts.h"

namespace halvo::storage {
namespace {

using testing::make_identity;
using testing::MessageRowSpec;

class ChatsTest : public testing::ConversationDb {
 protected:
  // Googletest's fatal assertions need a function that returns void, so a failed read is recorded
  // with EXPECT and the test goes on with an empty list.
  std::vector<ChatSummary> list() {
    auto chats = list_chat_summaries(storage_, key());
    EXPECT_TRUE(chats.has_value()) << (chats ? "" : chats.error().debug());
    return chats ? *chats : std::vector<ChatSummary>{};
  }
  // The chat's entry in the list, checked against the chat read on its own and against its
  // kind as sending reads it.
  ChatSummary summary(const std::string& id) {
    // Reading a chat through this helper also compares three views of it: its entry in the list,
    // the same chat read alone, and its kind. Tests that call it check that agreement without
    // saying so.
    for (auto& chat : list()) {
      if (chat.id == id) {
        auto alone = find_chat_summary(storage_, key(), id);
        EXPECT_TRUE(alone.has_value()) << id;
        if (alone) {
          EXPECT_EQ(*alone, chat) << id;
        }
        auto kind = find_chat_kind(storage_, id);
        EXPECT_TRUE(kind.has_value()) << id;
        if (kind) {
          EXPECT_EQ(kind->chat_type, chat.chat_type) << id;
          EXPECT_EQ(kind->is_self_chat, chat.is_self_chat) << id;
        }
        return chat;
      }
    }
    // Records the failure and hands back an empty summary, so the caller's own comparisons will
    // usually fail as well.
    ADD_FAILURE() << "no chat " << id;
    return {};
  }
  // The content does not matter, because the tests ask just whether the file still exists. Missing
  // parent directories are made first.
  void write_file(const std::string& rel) {
    const auto path = profile_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
};

std::vector<std::string> ids(const std::vector<ChatSummary>& chats) {
  std::vector<std::string> out;
  for (const auto& chat : chats) {
    out.push_back(chat.id);
  }
  return out;
}

TEST_F(ChatsTest, OrderIsSelfThenPinnedByPinTimeThenLatestUpdated) {
  // The self chat is made first, so by time alone it would come last. The ticks between the others
  // give each chat its own update time.
  const auto self = add_contact_chat(own_);  // oldest of all
  tick();
  const auto a = add_contact_chat(make_identity(1));
  tick();
  const auto b = add_contact_chat(make_identity(2));
  tick();
  const auto c = add_contact_chat(make_identity(3));
  tick();
  const auto d = add_contact_chat(make_identity(4));
  // This group has the latest update time of all and would come right after the self chat if it
  // were listed. The list leaves groups out.
  exec(
      "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES "
      "('grp', 'group', 'z', '2099-01-01T00:00:00+00:00')");
  EXPECT_EQ(ids(list()), (std::vector<std::string>{self, d, c, b, a}));

  tick();
  ASSERT_TRUE(update_chat_pinned(storage_, a, true, clock_).has_value());
  tick();
  ASSERT_TRUE(update_chat_pinned(storage_, b, true, clock_).has_value());
  // b was pinned after a, so it stands before it: the latest pin comes first. The chats without a
  // pin keep their order by update time.
  EXPECT_EQ(ids(list()), (std::vector<std::string>{self, b, a, d, c}));
  tick();
  ASSERT_TRUE(update_chat_pinned(storage_, a, true, clock_).has_value());  // re-pin moves it
  ASSERT_TRUE(update_chat_pinned(storage_, b, false, clock_).has_value());
  // Once unpinned, b falls back behind c, to the place its creation gave it. Pinning and unpinning
  // therefore leave the update time alone.
  EXPECT_EQ(ids(list()), (std::vector<std::string>{self, a, d, c, b}));
  EXPECT_TRUE(summary(self).is_self_chat);
  EXPECT_FALSE(summary(a).is_self_chat);
  EXPECT_EQ(update_chat_pinned(storage_, "none", true, clock_).error().kind(),
            core::AppErrorKind::ChatNotFound);
  EXPECT_EQ(update_chat_opened_at(storage_, "none", clock_).error().kind(),
            core::AppErrorKind::ChatNotFound);
}

TEST_F(ChatsTest, PreviewIsTheNewestShownMessage) {
  const auto chat = add_contact_chat(make_identity(10));
  auto empty = summary(chat);
  EXPECT_EQ(empty.last_message_text, std::nullopt);
  EXPECT_EQ(empty.last_message_at, std::nullopt);
  EXPECT_EQ(empty.unread_count, 0);

  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> file_name;
    bool deleted;
    std::string expected;
  };
  // The cases build on each other in one chat, each adding a newer message. File names and bodies
  // come back with their spaces, since blankness only decides which of the two is shown. If the
  // name is blank too, the body is used. The last message is deleted, so the preview stays at the
  // three spaces of the case before.
  const Case cases[] = {
      {"text", "hi there", std::nullopt, false, "hi there"},
      {"blank body shows the file name", "  ", " photo.png ", false, " photo.png "},
      {"blank body and blank name", " ", "  ", false, " "},
      {"spaces without attachment", "   ", std::nullopt, false, "   "},
      {"deleted newest is skipped", "", std::nullopt, true, "   "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter also becomes the last digit of the time, m3 being at 10:00:03, which makes each
    // message newer than the one before. This works for up to nine cases.
    ++n;
    const auto message_id = "m" + std::to_string(n);
    const auto at = "2026-03-01T10:00:0" + std::to_string(n) + "+00:00";
    MessageRowSpec row{message_id, chat};
    row.text = c.body;
    row.created_at = at;
    row.display_at = at;
    // Alternating directions make a preview that took its direction from the wrong message show
    // up.
    row.direction = n % 2 ? "inbound" : "outbound";
    if (c.deleted) {
      row.deleted_at = at;
    }
    add_message(row);
    if (c.file_name) {
      add_attachment("a" + std::to_string(n), message_id, std::nullopt, *c.file_name);
    }
    const auto s = summary(chat);
    EXPECT_EQ(s.last_message_text, c.expected) << c.name;
    // For the deleted message the preview still belongs to the one before it, so its own time and
    // direction are not expected.
    if (!c.deleted) {
      EXPECT_EQ(s.last_message_at, at) << c.name;
      EXPECT_EQ(s.last_message_direction, row.direction) << c.name;
    }
  }
}

TEST_F(ChatsTest, UnreadCountFollowsTheOpenedStampAndFailedCountSkipsDeleted) {
  const auto chat = add_contact_chat(make_identity(20));
  // Created at 09:00 but received at 10:00:00. Its arrival still lies before the first opening,
  // which the test makes at 10:00:10.
  MessageRowSpec early{"in1", chat};
  early.created_at = "2026-03-01T09:00:00+00:00";
  early.received_at = "2026-03-01T10:00:00+00:00";
  add_message(early);
  MessageRowSpec late{"in2", chat};
  late.created_at = "2026-03-01T10:00:30+00:00";
  add_message(late);
  MessageRowSpec mine{"out1", chat};
  mine.direction = "outbound";
  add_message(mine);
  MessageRowSpec gone{"out2", chat};
  gone.direction = "outbound";
  gone.deleted_at = "2026-03-01T10:00:00+00:00";
  add_message(gone);
  // Both outbound messages have a failed outbox row, but out2 is deleted, so one failure is
  // counted and not two.
  exec(
      "INSERT INTO outbox(id, message_id, chat_id, envelope_json, status, retry_count, "
      "created_at, updated_at) VALUES ('o1', 'out1', '" +
      chat +
      "', '{}', 'failed', 0, 'a', "
      "'a'), ('o2', 'out2', '" +
      chat + "', '{}', 'failed', 0, 'a', 'a')");
  EXPECT_EQ(summary(chat).unread_count, 2);  // never opened: every inbound message
  EXPECT_EQ(summary(chat).failed_count, 1);

  tick(10);  // 10:00:10: after in1's arrival, before in2's
  ASSERT_TRUE(update_chat_opened_at(storage_, chat, clock_).has_value());
  // The opening at 10:00:10 covers in1, which arrived at 10:00:00, and leaves in2 from 10:00:30
  // unread. The next one, at 10:01:10, covers both.
  EXPECT_EQ(summary(chat).unread_count, 1);
  tick(60);
  ASSERT_TRUE(update_chat_opened_at(storage_, chat, clock_).has_value());
  EXPECT_EQ(summary(chat).unread_count, 0);
}

TEST_F(ChatsTest, ANewestMessageThatDoesNotOpenBlanksOnlyItsOwnPreview) {
  const auto good = add_contact_chat(make_identity(40));
  const auto broken = add_contact_chat(make_identity(41));
  add_message(MessageRowSpec{"g1", good});
  add_message(MessageRowSpec{"b1", broken});
  exec(
      "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES ('grp', 'group', 'z', 'z')");
  EXPECT_EQ(find_chat_summary(storage_, key(), "grp").error().kind(),
            core::AppErrorKind::ChatNotFound);
  EXPECT_EQ(find_chat_summary(storage_, key(), "none").error().kind(),
            core::AppErrorKind::ChatNotFound);
  // Groups and unknown ids give the same error from both lookups, so a caller cannot tell the two
  // apart.
  for (const char* id : {"grp", "none"}) {
    EXPECT_EQ(find_chat_kind(storage_, id).error().kind(), core::AppErrorKind::ChatNotFound) << id;
  }
  (void)summary(good);

  // One body sealed under another key (a field not in the sealed form, and one sealed under a
  // wrong key): that chat keeps its place with an empty preview; every other chat is as before.
  const auto good_before = summary(good);
  const auto stranger = crypto::SecretBytes(core::Bytes(32, 7));
  const auto wrong_key = crypto::encrypt_field(stranger.view(), "sealed elsewhere");
  ASSERT_TRUE(wrong_key.has_value());
  // The first body does not have the form of a sealed field at all. The second has it but was made
  // with another key, so it fails later, when it is opened. Both must end the same way.
  for (const std::string& body : {std::string("not a sealed field"), *wrong_key}) {
    SCOPED_TRACE(body);
    exec("UPDATE messages SET encrypted_body = '" + body + "' WHERE message_id = 'b1'");
    const auto listed = list();
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(summary(good), good_before);
    const auto blank = summary(broken);
    // An empty text, not a missing one: a missing text means that the chat has no message to show.
    // Time and direction are stored outside the sealed body and so stay readable.
    EXPECT_EQ(blank.last_message_text, "");
    EXPECT_EQ(blank.last_message_at, "2026-03-01T10:00:00+00:00");
    EXPECT_EQ(blank.last_message_direction, "inbound");
  }
}

TEST_F(ChatsTest, DirectChatIsCreatedOnce) {
  std::string contact_id;
  const auto chat = add_contact_chat(make_identity(30), &contact_id);
  // The helper has already made the chat, so this call has to find it and return its id. The
  // counts after it show that neither a second chat nor a second member row was added.
  auto again = ensure_direct_chat(storage_, key(), contact_id, clock_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, chat);
  EXPECT_EQ(again->member_contact_ids, std::vector<std::string>{contact_id});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chats"), "1");
  EXPECT_EQ(scalar("SELECT role FROM chat_members"), "member");
  EXPECT_EQ(ensure_direct_chat(storage_, key(), "nobody", clock_).error().kind(),
            core::AppErrorKind::ContactNotFound);
}

// A direct chat carries its contact's name, trust state and whether it has a photo, so that its
// row can be drawn before the contacts are read. The peer is the contact that the contact list
// shows first among the chat's members, as the page picks it; a name that does not decrypt is
// left out of its own chat only.
TEST_F(ChatsTest, ADirectChatCarriesWhatItsRowShowsOfItsContact) {
  std::string ana_id;
  const auto ana = add_contact_chat(make_identity(40), &ana_id);
  std::string sealed_id;
  const auto sealed = add_contact_chat(make_identity(41), &sealed_id);
  std::string older_id;
  const auto shared = add_contact_chat(make_identity(42), &older_id);
  // Gives the next contact a later creation time than the three before it, which decides who is
  // the peer of the shared chat.
  tick();
  std::string newer_id;
  const auto newer_chat = add_contact_chat(make_identity(43), &newer_id);
  const auto self = add_contact_chat(own_);
  auto ana_name = crypto::encrypt_field(key(), "Ana");
  auto bo_name = crypto::encrypt_field(key(), "Bo");
  ASSERT_TRUE(ana_name && bo_name);
  // The photo value is only a placeholder that is never opened here: the row reports that a photo
  // is there, not what it holds.
  exec("UPDATE contacts SET display_name_encrypted = '" + *ana_name +
       "', trust_status = 'verified', peer_avatar_jpeg_encrypted = 'n:c' WHERE id = '" + ana_id +
       "'");
  // The name is lost but the trust state is not, so this chat expects no name together with
  // "unverified".
  exec("UPDATE contacts SET display_name_encrypted = 'not-sealed' WHERE id = '" + sealed_id + "'");
  exec("UPDATE contacts SET display_name_encrypted = '" + *bo_name + "' WHERE id = '" + newer_id +
       "'");
  // The newer contact joins the older one's chat, after it in the table.
  exec(
      "INSERT INTO chat_members(id, chat_id, contact_id, public_key, role, created_at) VALUES "
      "('m-extra', '" +
      shared + "', '" + newer_id + "', 'k', 'member', 'z')");
  // A direct chat whose member has no contact behind it. Name, trust state and photo are all
  // missing, and the chat is still listed.
  exec(
      "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES ('lone', 'direct', 'a', "
      "'a')");
  exec(
      "INSERT INTO chat_members(id, chat_id, contact_id, public_key, role, created_at) VALUES "
      "('m-lone', 'lone', NULL, 'k2', 'member', 'a')");

  struct Expected {
    std::string chat;
    std::optional<std::string> name;
    std::optional<std::string> trust;
    bool avatar;
  };
  // The shared chat expects "Bo": the newer contact is the peer, although the older one joined
  // first.
  for (const auto& want : std::vector<Expected>{{ana, "Ana", "verified", true},
                                                {sealed, std::nullopt, "unverified", false},
                                                {shared, "Bo", "unverified", false},
                                                {newer_chat, "Bo", "unverified", false},
                                                {"lone", std::nullopt, std::nullopt, false}}) {
    const ChatSummary chat = summary(want.chat);
    EXPECT_EQ(chat.peer_display_name, want.name) << want.chat;
    EXPECT_EQ(chat.peer_trust_status, want.trust) << want.chat;
    EXPECT_EQ(chat.peer_has_avatar, want.avatar) << want.chat;
  }
  EXPECT_TRUE(summary(self).is_self_chat);
  // The member ids keep the order of joining, older first. The first id in this list is therefore
  // not always the contact whose name the row shows.
  EXPECT_EQ(summary(shared).member_contact_ids, (std::vector<std::string>{older_id, newer_id}));
}

TEST_F(ChatsTest, ClearingHistoryRemovesRowsAndLayoutFilesOnly) {
  const auto chat = add_contact_chat(make_identity(40));
  const auto other = add_contact_chat(make_identity(41));
  add_message(MessageRowSpec{"m1", chat});
  add_message(MessageRowSpec{"m2", chat});
  add_message(MessageRowSpec{"m3", chat});
  add_message(MessageRowSpec{"keep", other});
  // Four kinds of path: att1 lies in the attachment layout, att2 begins like it but climbs out
  // through "..", att3 is somewhere else, and att4 is in the layout but belongs to the other chat.
  // Clearing may remove the files of the first alone.
  add_attachment("att1", "m1", "attachments/att1/blob.enc", "a.png");
  add_attachment("att2", "m2", "attachments/../escape.txt", "b.png");
  add_attachment("att3", "m3", "elsewhere/file.bin", "c.png");
  add_attachment("att4", "keep", "attachments/att4/blob.enc", "d.png");
  // Chunks, receipts and the call log hang on the cleared chat or its messages. Their tables must
  // end up empty, or rows would be left that point to deleted messages.
  exec(
      "INSERT INTO attachment_chunks(id, attachment_id, chunk_index, size_bytes, rel_path, "
      "created_at) VALUES ('c0', 'att1', 0, 1, 'attachments/att1/chunks/0.chunk', 'now'), "
      "('c1', 'att1', 1, 1, 'attachments/att1/chunks/1.chunk', 'now');"
      "INSERT INTO delivery_receipts(id, message_id, from_public_key, receipt_type, created_at) "
      "VALUES ('r1', 'm1', 'k', 'delivered', 'now');"
      "INSERT INTO call_log(call_id, chat_id, peer_public_key, direction, started_at, ended_at, "
      "end_reason) VALUES ('call1', '" +
      chat + "', 'k', 'inbound', 'a', 'b', 'done')");
  // "escape.txt" is where the path of att2 leads once its ".." is resolved, so this file shows
  // whether the climb was followed.
  for (const char* rel : {"attachments/att1/blob.enc", "attachments/att1/chunks/0.chunk",
                          "attachments/att1/chunks/1.chunk", "escape.txt", "elsewhere/file.bin",
                          "attachments/att4/blob.enc"}) {
    write_file(rel);
  }
  // Moves the clock on, so the update time checked below can only come from the clearing and not
  // from the chat's creation.
  tick();
  ASSERT_TRUE(delete_chat_history_rows(storage_, profile_, chat, clock_).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "1");
  EXPECT_EQ(scalar("SELECT id FROM message_attachments"), "att4");
  for (const char* table : {"attachment_chunks", "delivery_receipts", "call_log"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  // The directory goes as a whole, with the blob and both chunks. The rows of att2 and att3 are
  // deleted too, but their files stay.
  EXPECT_FALSE(std::filesystem::exists(profile_ / "attachments/att1"));
  EXPECT_TRUE(std::filesystem::exists(profile_ / "escape.txt"));
  EXPECT_TRUE(std::filesystem::exists(profile_ / "elsewhere/file.bin"));
  EXPECT_TRUE(std::filesystem::exists(profile_ / "attachments/att4/blob.enc"));
  const auto cleared = summary(chat);
  EXPECT_EQ(cleared.updated_at, core::format_rfc3339(clock_.wall_now()));
  EXPECT_EQ(cleared.last_message_text, std::nullopt);

  // Deleting the chat takes its rows and files as well as the chat itself, whereas the cleared
  // chat is still in the list afterwards.
  ASSERT_TRUE(delete_chat_rows(storage_, profile_, other).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_attachments"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_members WHERE chat_id = '" + other + "'"), "0");
  EXPECT_FALSE(std::filesystem::exists(profile_ / "attachments/att4"));
  EXPECT_EQ(ids(list()), std::vector<std::string>{chat});
  // Once the chat is gone, both calls report it as not found instead of passing as a deletion of
  // nothing.
  EXPECT_EQ(delete_chat_rows(storage_, profile_, other).error().kind(),
            core::AppErrorKind::ChatNotFound);
  EXPECT_EQ(delete_chat_history_rows(storage_, profile_, other, clock_).error().kind(),
            core::AppErrorKind::ChatNotFound);
}

TEST_F(ChatsTest, TransportPeersAndReadMarkingQueries) {
  const auto peer = make_identity(50);
  std::string contact_id;
  const auto chat = add_contact_chat(peer, &contact_id);
  auto peers = chat_transport_peers(storage_, chat);
  ASSERT_TRUE(peers.has_value());
  EXPECT_EQ(peers->chat_type, "direct");
  ASSERT_EQ(peers->peers.size(), 1U);
  EXPECT_EQ(peers->peers[0].peer_id, peer.peer_id);
  // Blocking removes the contact from the peers, but the chat is still found: an empty peer list
  // is a success, an unknown chat an error.
  ASSERT_TRUE(set_contact_trust(storage_, contact_id, TrustStatus::Blocked, clock_).has_value());
  peers = chat_transport_peers(storage_, chat);
  ASSERT_TRUE(peers.has_value());
  EXPECT_TRUE(peers->peers.empty());
  EXPECT_EQ(chat_transport_peers(storage_, "none").error().kind(),
            core::AppErrorKind::ChatNotFound);

  EXPECT_EQ(query_chat_last_read_inbound(storage_, chat), std::nullopt);
  MessageRowSpec a{"a", chat};
  a.created_at = "2026-03-01T10:00:01+00:00";
  MessageRowSpec b{"b", chat};
  b.created_at = "2026-03-01T10:00:02+00:00";
  add_message(a);
  add_message(b);
  // Only the older message is read. The query must answer with its time, 10:00:01, and not with
  // that of the newer unread one.
  exec("UPDATE messages SET read_at = 'x' WHERE message_id = 'a'");
  EXPECT_EQ(query_chat_last_read_inbound(storage_, chat), a.created_at);

  // The key passed in is the member to leave out. With the account's own key the contact remains,
  // and with the contact's key nobody does. The contact is still blocked at this point, so unlike
  // the transport peers this query does not filter by trust.
  auto routes = query_chat_member_routes(storage_, chat, own_.public_key);
  ASSERT_TRUE(routes.has_value());
  ASSERT_TRUE(routes->has_value());
  EXPECT_EQ((*routes)->first, peer.peer_id);
  // The addresses come back as the stored JSON text, here an empty array, and not as a parsed
  // list.
  EXPECT_EQ((*routes)->second, "[]");
  EXPECT_EQ(query_chat_member_routes(storage_, chat, peer.public_key), std::nullopt);
}

}  // namespace
}  // namespace halvo::storage
