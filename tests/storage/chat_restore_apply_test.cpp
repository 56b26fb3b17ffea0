/*
 * Feeds journal events one at a time to apply_restored_chat_event and checks the rows they leave
 * in a profile database. The fixture plays both parties: it writes plain message events as the
 * contact's journal would hold them, and seals envelopes with this account's key for messages it
 * once sent. Each call ends as applied, duplicate or skipped, or fails with a signature error.
 * Messages and attachments are then read back through the chat with the contact, which exists only
 * once an event has been applied.
 */
#include "storage/chat_restore_apply.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/random.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "records/sync_event.h"
#include "storage/contacts.h"
#include "storage/message_reads.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

using testing::ProfileDb;

// This account (own_) restores its chat with the contact (peer_) from the contact's journal.
class ChatRestoreApplyTest : public ProfileDb {
 protected:
  ChatRestoreApplyTest() { add_contact("c1", peer_key_, "verified"); }

  // The id is worked into the peer id and the fingerprint too, so contacts with different ids
  // differ in those columns.
  void add_contact(const std::string& id, const std::string& key, const std::string& trust) {
    exec(
        "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('" +
        id + "', 'n', '12D3KooW" + id + "', '" + key + "', 'f-" + id + "', '[]', '" + trust +
        "', 't', 't')");
  }

  // A message the contact wrote, as its journal records it.
  SyncJournalEvent contact_message(const std::string& id, const std::string& text,
                                   std::optional<std::string> media_kind = std::nullopt,
                                   std::optional<std::string> conversation = std::nullopt) {
    records::CanonicalMessageEvent m;
    m.message_id = id;
    // Seen from the contact's journal, the other party is this account, so the conversation is
    // own_key_ unless a test passes another.
    m.conversation_key = conversation.value_or(own_key_);
    m.text = text;
    m.created_at = "2026-03-01T09:00:00+00:00";
    if (media_kind) {
      // The hash and the file key are filler of the right length, 32 bytes each. The 10 bytes of
      // the file fit in one chunk of 262144, hence a chunk count of 1.
      records::CanonicalAttachment a;
      a.transfer_id = "t-" + id;
      a.file_name = "f";
      a.mime_type = "application/octet-stream";
      a.media_kind = *media_kind;
      a.size_bytes = 10;
      a.sha256_b64 = core::base64_encode(core::Bytes(32, 1));
      a.file_key_b64 = core::base64_encode(core::Bytes(32, 2));
      a.chunk_size = 262144;
      a.chunk_count = 1;
      m.attachment = a;
    }
    // The event itself carries own_key_ even when the payload names another conversation, so such
    // a test depends on the payload being checked.
    return {"dev-b", ++sequence_, own_key_, "message_out", id, *m.serialize(), "hlc"};
  }

  // A message of this account as the contact received it: the envelope this account sealed for
  // `recipient`, with the message key the recipient derived.
  // Its message id is the one the seal drew (the signature covers it).
  SyncJournalEvent own_message(const std::string& text, const crypto::Ed25519KeyPair& recipient,
                               std::string kind = "peer_message_in") {
    // The recipient is passed as a whole key pair, because peer_authored needs its private half to
    // derive the message key.
    const auto recipient_key = core::base64_encode(recipient.public_key());
    auto envelope =
        records::seal_text_message(crypto::random_bytes(32), own_, "chat", own_key_, recipient_key,
                                   text, "direct_message_envelope", std::nullopt, std::nullopt);
    EXPECT_TRUE(envelope) << envelope.error().debug();
    return peer_authored(*envelope, recipient, std::move(kind));
  }

  SyncJournalEvent peer_authored(records::MessageEnvelope envelope,
                                 const crypto::Ed25519KeyPair& recipient, std::string kind) {
    // The key comes back in two layers, a result around an optional. Both are checked before the
    // double dereference in the payload below.
    auto key = records::derive_envelope_message_key(recipient, envelope);
    EXPECT_TRUE(key && *key);
    const std::string payload = R"({"v":1,"envelope":)" +
                                records::message_envelope_to_json(envelope) +
                                R"(,"content_key_b64":")" + **key + "\"}";
    // The event takes its message id from the envelope, so the two agree whatever id the seal
    // drew.
    return {"dev-b", ++sequence_, own_key_, std::move(kind), envelope.message_id, payload, "hlc"};
  }

  core::Result<RestoredEventOutcome> apply(const SyncJournalEvent& event) {
    return apply_restored_chat_event(storage_, key(), own_, own_key_, peer_key_, event, clock_);
  }

  // Before the first applied event there is no direct chat with c1, and this gives an empty list
  // instead of failing.
  std::vector<MessageView> messages() {
    auto chat = direct_chat_id_by_contact(storage_, "c1");
    if (!chat || !*chat) {
      return {};
    }
    return *list_chat_messages(storage_, key(), **chat);
  }

  // Members are initialised in the order they are declared, so the key pairs have to stand above
  // the encoded keys made from them.
  crypto::Ed25519KeyPair own_ = crypto::Ed25519KeyPair::generate();
  crypto::Ed25519KeyPair peer_ = crypto::Ed25519KeyPair::generate();
  std::string own_key_ = core::base64_encode(own_.public_key());
  std::string peer_key_ = core::base64_encode(peer_.public_key());
  std::int64_t sequence_ = 0;
};

TEST_F(ChatRestoreApplyTest, BothSidesOfTheChatComeBackOnceWithTheirDirections) {
  // Each seal draws a new message id, so this event is kept and applied twice. A second
  // own_message call would make another message, not a repeat.
  const auto own = own_message("from me", peer_);
  ASSERT_EQ(*apply(contact_message("m1", "from the contact")), RestoredEventOutcome::Applied);
  ASSERT_EQ(*apply(own), RestoredEventOutcome::Applied);
  // The same events again are known, even with a payload that no longer reads.
  auto unreadable = contact_message("m1", "x");
  // The broken payload still gives Duplicate and no error, so a known message id is settled before
  // the payload is read.
  unreadable.payload_json = "{";
  EXPECT_EQ(*apply(unreadable), RestoredEventOutcome::Duplicate);
  EXPECT_EQ(*apply(own), RestoredEventOutcome::Duplicate);

  const auto list = messages();
  ASSERT_EQ(list.size(), 2u);
  // The two rows are picked by id, so the test does not depend on the order of the list.
  const auto& theirs = list[0].message_id == "m1" ? list[0] : list[1];
  const auto& mine = list[0].message_id == own.message_id ? list[0] : list[1];
  EXPECT_EQ(theirs.direction, "inbound");
  EXPECT_EQ(theirs.text, "from the contact");
  EXPECT_EQ(theirs.sender_public_key, peer_key_);
  EXPECT_EQ(theirs.status, "delivered");
  EXPECT_EQ(mine.direction, "outbound");
  EXPECT_EQ(mine.text, "from me");
  EXPECT_EQ(mine.status, "delivered");
  // The own message is journalled again on this device; the contact's is not.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_journal WHERE message_id = '" + own.message_id + "'"),
            "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_journal WHERE message_id = 'm1'"), "0");
}

TEST_F(ChatRestoreApplyTest, EditsAndDeletionsOfEitherPartyApply) {
  ASSERT_EQ(*apply(contact_message("m1", "typo")), RestoredEventOutcome::Applied);
  const auto own = own_message("mine", peer_);
  ASSERT_EQ(*apply(own), RestoredEventOutcome::Applied);
  // The edit has an id of its own, e1, and points to its target m1. It comes from the contact, who
  // wrote m1, while the deletion below is this account's and hits its own message.
  CanonicalMutationEvent edit{1, "edit", "e1", own_key_, "m1", "fixed", "2026-03-01T09:01:00Z"};
  ASSERT_EQ(*apply({"dev-b", 50, own_key_, "edit_out", "e1", edit.serialize(), "hlc"}),
            RestoredEventOutcome::Applied);
  // Sealed for the contact, so peer_ can derive its key in peer_authored. Its sequence number is
  // 3, below the 50 of the edit just applied, and it still goes in: events need not arrive with
  // rising numbers.
  auto deletion = records::seal_message_mutation(
      crypto::random_bytes(32), own_, "chat", own_key_, peer_key_,
      records::MessageMutation::remove(own.message_id), "direct_message_envelope");
  ASSERT_TRUE(deletion) << deletion.error().debug();
  ASSERT_EQ(*apply(peer_authored(*deletion, peer_, "peer_delete_in")),
            RestoredEventOutcome::Applied);

  for (const auto& m : messages()) {
    if (m.message_id == "m1") {
      EXPECT_EQ(m.text, "fixed");
      EXPECT_TRUE(m.edited_at);
    } else {
      EXPECT_TRUE(m.deleted_at) << m.message_id;
    }
  }
}

// The message with the other kind of file is restored as well and loses just its attachment, which
// is why two messages are expected but one attachment row. The image waits as pending.
TEST_F(ChatRestoreApplyTest, OnlyImagesKeepTheirAttachment) {
  ASSERT_EQ(*apply(contact_message("img", "a", "image")), RestoredEventOutcome::Applied);
  ASSERT_EQ(*apply(contact_message("doc", "b", "file")), RestoredEventOutcome::Applied);
  EXPECT_EQ(scalar("SELECT status || ',' || media_kind || ',' || direction FROM "
                   "message_attachments WHERE message_id = 'img'"),
            "pending,image,inbound");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_attachments WHERE message_id = 'doc'"), "0");
  EXPECT_EQ(messages().size(), 2u);
}

// Whatever names another party than this chat's two is refused and writes nothing; kinds a
// restore does not take, and a blocked contact's messages, are passed over.
TEST_F(ChatRestoreApplyTest, ForeignOrUnknownEventsWriteNothing) {
  const auto stranger = crypto::Ed25519KeyPair::generate();
  struct Case {
    const char* name;
    SyncJournalEvent event;
    std::optional<RestoredEventOutcome> outcome;  // none: InvalidSignature
  };
  // The event says "other" while its payload still says m4, and that disagreement is refused.
  auto renamed = contact_message("m4", "x");
  renamed.message_id = "other";
  auto read_state = contact_message("m6", "x");
  read_state.kind = "read_state";
  auto message_in = contact_message("m7", "x");
  message_in.kind = "message_in";
  // The message for the stranger has a good envelope and a matching key. What is wrong with it is
  // the recipient, who is not this chat's contact.
  const std::vector<Case> cases{
      {"contact message in another conversation",
       contact_message("m3", "x", std::nullopt, "someone-else"), std::nullopt},
      {"payload of another message", renamed, std::nullopt},
      {"own message sent to another contact", own_message("x", stranger), std::nullopt},
      {"read marker", read_state, RestoredEventOutcome::Skipped},
      {"the contact's received copy", message_in, RestoredEventOutcome::Skipped},
  };
  for (const auto& c : cases) {
    auto outcome = apply(c.event);
    if (c.outcome) {
      ASSERT_TRUE(outcome) << c.name;
      EXPECT_EQ(*outcome, *c.outcome) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().kind(), core::AppErrorKind::InvalidSignature) << c.name;
    }
  }
  // No direct chat or message may come out of the refused and skipped events.
  EXPECT_TRUE(messages().empty());

  // The contact is blocked only after the table has run. Done earlier, the block could turn the
  // expected signature errors into skips.
  exec("UPDATE contacts SET trust_status = 'blocked'");
  EXPECT_EQ(*apply(contact_message("m8", "x")), RestoredEventOutcome::Skipped);
  // Counts the whole table, so a message filed under some other chat would be noticed too.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
}

}  // namespace
}  // namespace halvo::storage
