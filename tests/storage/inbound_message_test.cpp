/*
 * Checks what happens to a sealed message from another peer, from the first look at its envelope
 * to the rows it leaves behind. The fixture plays both sides: it seals as the peer and applies as
 * the owner of the profile. An envelope passes the header, recipient and signature checks first,
 * then the sender's contact state is judged, and only then are the message, its chat and its
 * journal entry written. Edits and attachment controls take branches of their own and add no
 * message row. Repeats must change nothing but the sender's last-seen time, because the same
 * envelope may arrive more than once.
 */
#include "storage/inbound_message.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "outbox_fixture.h"
#include "records/envelope_json.h"
#include "storage/attachment_files.h"
#include "storage/sync_journal.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

using testing::ProfileDb;

// The two text keys are initialised from the key pairs, so the pairs must stay declared ahead of
// them: C++ initialises members in the order of declaration.
class InboundMessageTest : public ProfileDb {
 protected:
  InboundMessageTest()
      : own_(crypto::Ed25519KeyPair::generate()),
        peer_(crypto::Ed25519KeyPair::generate()),
        own_key_(core::base64_encode(own_.public_key())),
        peer_key_(core::base64_encode(peer_.public_key())) {}

  // Seals from the peer to the profile's owner. Each call makes a new message, so a test that
  // needs a repeat must keep the envelope and apply it again.
  records::MessageEnvelope seal(
      const std::string& text,
      const std::optional<records::AttachmentManifestWire>& attachment = std::nullopt) {
    auto envelope =
        records::seal_text_message(crypto::random_bytes(32), peer_, "chat", peer_key_, own_key_,
                                   text, "direct_message_envelope", std::nullopt, attachment);
    EXPECT_TRUE(envelope.has_value()) << envelope.error().debug();
    return *envelope;
  }
  // Passes the envelope both as a structure and as JSON made from it, so the two always agree. The
  // optional flag says whether the peer is known to handle attachment controls; empty means not
  // known.
  core::Result<InboundMessageOutcome> apply(const records::MessageEnvelope& envelope,
                                            std::optional<bool> control = std::nullopt) {
    const InboundSender sender{"Peer Name", "12D3KooWPeer", "fp", {"/ip4/192.0.2.9/tcp/4001"}};
    return apply_inbound_message(storage_, profile(), key(), own_, sender, own_key_, envelope,
                                 records::message_envelope_to_json(envelope), control, clock_);
  }
  // The denied argument is pasted in as SQL, so a caller writes NULL bare but must put quotes
  // inside the string for a value, as in "'video'".
  void add_contact(const std::string& trust, const std::string& denied = "NULL") {
    exec(
        "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at, attachment_denied_kinds) VALUES "
        "('c1', 'n', '12D3KooWPeer', '" +
        peer_key_ + "', 'f', '[]', '" + trust + "', 't', 't', " + denied + ")");
  }
  std::string count(const std::string& table, const std::string& where = "1") {
    return scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
  // Describes 100 bytes cut into chunks of 262144, which makes a single chunk. Tests then spoil
  // one field of it to get a manifest that contradicts itself.
  records::AttachmentManifestWire manifest(const std::string& mime) {
    auto m = attachment_manifest_from_bytes("f.bin", mime, core::Bytes(100, 1),
                                            core::base64_encode(crypto::random_bytes(32)), 262144);
    return *m;
  }

  crypto::Ed25519KeyPair own_;
  crypto::Ed25519KeyPair peer_;
  std::string own_key_;
  std::string peer_key_;
};

// The checks run in a fixed order and the first failure decides the error. None of them may leave
// a trace, since the sender is not yet proven.
TEST_F(InboundMessageTest, EnvelopeChecksInOrderWriteNothing) {
  const auto good = seal("hello");
  struct Row {
    const char* name;
    std::function<void(records::MessageEnvelope&)> change;
    core::AppErrorKind expected;
  };
  // One row breaks both the protocol and the version and must report the protocol, which fixes
  // their order. In the last row only the message id is altered after sealing, so the earlier
  // checks pass and the signature is what fails.
  const std::vector<Row> rows = {
      {"protocol", [](auto& e) { e.protocol_version = "halvo-p2pmsg/1.2"; },
       core::AppErrorKind::InvalidProtocolVersion},
      {"protocol before version",
       [](auto& e) {
         e.protocol_version = "x";
         e.message_envelope_version = 9;
       },
       core::AppErrorKind::InvalidProtocolVersion},
      {"unknown version", [](auto& e) { e.message_envelope_version = 3; },
       core::AppErrorKind::InvalidEnvelopeVersion},
      {"suite of another version",
       [](auto& e) { e.crypto_suite_version = std::string(kEnvelopeSuiteV1); },
       core::AppErrorKind::InvalidEnvelopeVersion},
      {"recipient not us", [](auto& e) { e.recipient_public_key = "someone=="; },
       core::AppErrorKind::MessageDecryptionFailed},
      {"signature", [](auto& e) { e.message_id = "changed"; },
       core::AppErrorKind::InvalidSignature},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row spoils a fresh copy, so the faults do not add up from row to row.
    auto envelope = good;
    row.change(envelope);
    auto result = apply(envelope);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), row.expected) << result.error().debug();
  }
  // An empty contacts table matters most here: a forged envelope must not be able to create a
  // contact request.
  for (const char* table : {"messages", "contacts", "chats", "sync_journal", "outbox"}) {
    EXPECT_EQ(count(table), "0") << table;
  }
}

// The first message from a stranger creates a pending contact, a direct chat, the message and a
// journal entry together. Applying it again must not create any of them twice or announce the
// request again.
TEST_F(InboundMessageTest, UnknownSenderBecomesAContactRequestOnce) {
  const auto envelope = seal("hello there");
  auto first = apply(envelope);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_TRUE(first->stored);
  ASSERT_TRUE(first->contact_request.has_value());
  EXPECT_EQ(first->contact_request->display_name, "Peer Name");
  EXPECT_EQ(first->message.text, "hello there");
  EXPECT_EQ(first->message.status, "delivered");
  EXPECT_EQ(first->message.direction, "inbound");
  EXPECT_EQ(count("contacts", "trust_status = 'pending'"), "1");
  EXPECT_EQ(count("chats", "chat_type = 'direct'"), "1");
  EXPECT_EQ(count("sync_journal", "kind = 'message_in'"), "1");
  auto page = list_sync_journal(storage_, key(), {}, 10, 1 << 20);
  ASSERT_TRUE(page.has_value());
  // The journal keeps the envelope's JSON exactly as it was received, not a rebuilt form of it.
  EXPECT_EQ(page->events[0].payload_json, records::message_envelope_to_json(envelope));

  const std::string seen = scalar("SELECT last_seen_at FROM contacts");
  // Moves the clock on so that a second touch of the last-seen time gives a different value from
  // the first.
  clock_.advance(std::chrono::seconds(10));
  auto again = apply(envelope);
  ASSERT_TRUE(again.has_value());
  // A repeat is a success and not an error; the flag alone tells the caller that nothing new was
  // stored.
  EXPECT_FALSE(again->stored);
  EXPECT_FALSE(again->contact_request.has_value());
  EXPECT_EQ(count("messages"), "1");
  EXPECT_EQ(count("sync_journal"), "1");
  // The check's last-seen touch by peer id still happens for a repeat.
  EXPECT_NE(scalar("SELECT last_seen_at FROM contacts"), seen);
}

// The commit notice: once for a new message, told when its row is committed (another connection
// reads it then), before the apply returns; never for a repeat or an edit.
TEST_F(InboundMessageTest, TheCommitNoticeComesOnceWhenANewMessageIsCommitted) {
  add_contact("verified");
  struct Notice {
    std::string chat_id;
    std::string message_id;
    // Stays at -1 if the other connection could not read at all, which keeps that failure apart
    // from 0, the answer if the row were not yet committed.
    std::int64_t visible = -1;  // the message's rows another connection reads at the notice
  };
  std::vector<Notice> notices;
  // Looks through a second connection on purpose. The connection doing the apply would see its own
  // uncommitted row, so the count would be 1 even if the notice came too early.
  const InboundCommitted committed = [&](std::string_view chat_id, std::string_view message_id) {
    Notice notice{std::string(chat_id), std::string(message_id)};
    if (auto other = open_db(profile())) {
      if (auto rows = other->prepare("SELECT COUNT(*) FROM messages WHERE message_id = ?1")) {
        auto row =
            rows->bind(1, std::string(message_id)) ? rows->step() : core::Result<bool>(false);
        if (row && *row) {
          notice.visible = rows->column_int(0).value_or(-1);
        }
      }
    }
    notices.push_back(std::move(notice));
  };
  const InboundSender sender{"Peer Name", "12D3KooWPeer", "fp", {}};
  const auto run = [&](const records::MessageEnvelope& envelope) {
    return apply_inbound_message(storage_, profile(), key(), own_, sender, own_key_, envelope,
                                 records::message_envelope_to_json(envelope), std::nullopt, clock_,
                                 nullptr, committed);
  };
  const auto original = seal("first");
  auto stored = run(original);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].chat_id, stored->message.chat_id);
  EXPECT_EQ(notices[0].message_id, original.message_id);
  EXPECT_EQ(notices[0].visible, 1);

  // The same envelope again, then an edit of it. Both succeed, yet the list must stay at one
  // notice.
  ASSERT_TRUE(run(original).has_value());
  auto edit = records::seal_message_mutation(
      crypto::random_bytes(32), peer_, "chat", peer_key_, own_key_,
      records::MessageMutation::edit(original.message_id, "second"), "direct_message_envelope");
  ASSERT_TRUE(edit.has_value());
  ASSERT_TRUE(run(*edit).has_value());
  EXPECT_EQ(notices.size(), 1u);
}

// A connection that applies one message after another, reading each back on another
// connection, keeps every statement of the apply in its cache: more distinct statements than the
// cache holds would make each message prepare them all again. The sender is a contact on a
// valid peer with a listen address, so the route and journal writes run as they do live; both
// trust states a stored message can come from.
TEST_F(InboundMessageTest, LaterMessagesOnOneConnectionPrepareNothing) {
  const std::string peer = testing::test_peer_id(7);
  const InboundSender sender{"Peer Name", peer, "fp", {"/ip4/192.0.2.9/tcp/4001"}};
  // Opened once and passed to every apply. A reader opened anew for each message would start with
  // an empty statement cache.
  auto reader = open_db(profile());
  ASSERT_TRUE(reader.has_value());
  exec(
      "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
      "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('c1', 'n', '" +
      peer + "', '" + peer_key_ + "', 'f', '[]', 'pending', 't', 't')");
  // Runs on across both trust states, so no two texts are the same. It ends at 2 x (2 + 5) = 14,
  // the number of journal entries expected at the end.
  int sent = 0;
  const auto apply_some = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const auto envelope = seal("message " + std::to_string(sent++));
      // Received just after it was sent, as live: the display time then looks at the chat's
      // outbound messages.
      clock_.set_wall(*core::parse_rfc3339(envelope.created_at) + std::chrono::milliseconds(5));
      auto applied = apply_inbound_message(storage_, profile(), key(), own_, sender, own_key_,
                                           envelope, records::message_envelope_to_json(envelope),
                                           std::nullopt, clock_, &*reader);
      ASSERT_TRUE(applied.has_value()) << applied.error().debug();
      ASSERT_TRUE(applied->stored);
      EXPECT_EQ(applied->message.text, "message " + std::to_string(sent - 1));
    }
  };
  for (const std::string trust : {"pending", "verified"}) {
    SCOPED_TRACE(trust);
    exec("UPDATE contacts SET trust_status = '" + trust + "'");
    // The first two messages fill the cache for this trust state. The five after them are measured
    // and must find every statement there.
    apply_some(2);
    const std::size_t before = storage_.cache_prepare_count();
    apply_some(5);
    EXPECT_EQ(storage_.cache_prepare_count() - before, 0u);
  }
  // The route is updated in place: 14 messages from one peer leave a single row.
  EXPECT_EQ(count("contact_peer_routes", "peer_id = '" + peer + "'"), "1");
  EXPECT_EQ(count("sync_journal", "kind = 'message_in'"), std::to_string(sent));
}

TEST_F(InboundMessageTest, BlockedAndOverLimitSendersLeaveNothing) {
  add_contact("blocked");
  auto blocked = apply(seal("x"));
  ASSERT_FALSE(blocked.has_value());
  // A blocked sender gets the same error as a missing contact, and no chat is made for the
  // message.
  EXPECT_EQ(blocked.error().kind(), core::AppErrorKind::ContactNotFound);
  EXPECT_EQ(count("messages"), "0");
  EXPECT_EQ(count("chats"), "0");
  exec("DELETE FROM contacts");

  // Counts from 1 to 256 in SQL to fill the table with pending contacts, each with its own key and
  // peer id.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256) "
      "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
      "known_multiaddrs, trust_status, created_at, updated_at) SELECT 'p' || i, 'n', 'pid' || i, "
      "'k' || i, 'f', '[]', 'pending', 't', 't' FROM n");
  // With 256 requests waiting, a stranger would be the 257th and is refused.
  auto over = apply(seal("y"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), core::AppErrorKind::PendingContactLimit);
  // Brings the count down to 255. The next stranger makes it 256 and is let in, so the limit
  // itself is still allowed.
  exec("DELETE FROM contacts WHERE id = 'p1'");
  auto at_limit = apply(seal("z"));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().debug();
  EXPECT_EQ(count("contacts", "trust_status = 'pending'"), "256");
  EXPECT_EQ(count("messages"), "1");
}

// The sender's last-seen time is kept on every way out after the envelope checks, while a
// message that is refused or already stored leaves no row of its own.
TEST_F(InboundMessageTest, EveryOutcomeKeepsTheLastSeenTimeAndOnlyAStoredMessageWritesRows) {
  auto bad_manifest = manifest("application/octet-stream");
  bad_manifest.chunk_size = 0;
  // Sealed once, outside the table, so that the last row can apply the very same message id twice.
  const auto repeated = seal("repeated");
  struct Row {
    const char* name;
    std::string trust;
    std::function<records::MessageEnvelope()> envelope;
    std::optional<core::AppErrorKind> error;  // none: applied
    const char* messages_after;
  };
  // The refused rows must stay ahead of the applied ones. The loop does not clear the chats table,
  // and the refused rows expect it to be empty.
  const std::vector<Row> rows = {
      {"blocked sender", "blocked", [&] { return seal("x"); }, core::AppErrorKind::ContactNotFound,
       "0"},
      {"bad attachment manifest", "verified", [&] { return seal("x", bad_manifest); },
       core::AppErrorKind::MessageDeliveryFailed, "0"},
      {"new message", "verified", [&] { return seal("x"); }, std::nullopt, "1"},
      {"already stored", "verified",
       [&] {
         // Applies the message once beforehand and then wipes the last-seen time, so that only the
         // repeat can have set the value checked at the end.
         EXPECT_TRUE(apply(repeated).has_value());
         exec("UPDATE contacts SET last_seen_at = NULL");
         return repeated;
       },
       std::nullopt, "1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    exec("DELETE FROM messages; DELETE FROM sync_journal; DELETE FROM contacts");
    add_contact(row.trust);
    const auto envelope = row.envelope();
    // Counted after the envelope is made, because making it may already have applied a message and
    // written to the journal.
    const std::string journal_before = count("sync_journal");
    auto result = apply(envelope);
    if (row.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), *row.error) << result.error().debug();
      EXPECT_EQ(count("sync_journal"), journal_before);
      EXPECT_EQ(count("chats"), "0");
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
    }
    EXPECT_EQ(count("messages"), row.messages_after);
    EXPECT_EQ(count("contacts", "last_seen_at IS NOT NULL"), "1");
    EXPECT_FALSE(storage_.in_transaction());
  }
}

// An edit works on a message already stored, and a control on an attachment. Neither is a message
// in its own right, so the table keeps its single row throughout.
TEST_F(InboundMessageTest, MutationAndControlBranches) {
  add_contact("verified");
  const auto original = seal("first");
  ASSERT_TRUE(apply(original).has_value());
  auto mutation_envelope = records::seal_message_mutation(
      crypto::random_bytes(32), peer_, "chat", peer_key_, own_key_,
      records::MessageMutation::edit(original.message_id, "second"), "direct_message_envelope");
  ASSERT_TRUE(mutation_envelope.has_value());
  auto edit = apply(*mutation_envelope);
  ASSERT_TRUE(edit.has_value()) << edit.error().debug();
  // Nothing new is stored, but the outcome carries the edited message with its new text, so a
  // caller can refresh what it shows.
  EXPECT_FALSE(edit->stored);
  EXPECT_EQ(edit->message.text, "second");
  EXPECT_EQ(count("sync_journal", "kind = 'edit_in'"), "1");

  records::AttachmentControl note{records::AttachmentAction::Pause, "unknown-target", "tid", 1};
  const auto control = *records::seal_attachment_control_message(crypto::random_bytes(32), peer_,
                                                                 "chat", peer_key_, own_key_, note);
  auto placeholder = apply(control);
  ASSERT_TRUE(placeholder.has_value()) << placeholder.error().debug();
  EXPECT_EQ(placeholder->message.message_id, control.message_id);
  EXPECT_TRUE(placeholder->message.deleted_at.has_value());
  EXPECT_EQ(count("messages"), "1");
}

TEST_F(InboundMessageTest, AttachmentDecisionsAndNotes) {
  add_contact("verified", "'video'");
  struct Row {
    const char* name;
    std::string mime;
    std::optional<bool> control;
    std::string decision;
    std::string status;
    bool note;
  };
  // " Video/MP4 " must still be recognised as video despite its spaces and capitals, or the
  // contact's refusal would be easy to miss. A note goes back to the sender once a decision is
  // made, so the waiting file sends none, and neither does the last row, whose peer is flagged as
  // not handling controls.
  const std::vector<Row> rows = {
      {"denied kind", " Video/MP4 ", std::nullopt, "declined", "failed", true},
      {"media accepted", "image/png", std::nullopt, "accepted", "pending", true},
      {"file awaits", "application/pdf", std::nullopt, "awaiting", "pending", false},
      {"legacy peer", "image/png", false, "accepted", "pending", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto m = manifest(row.mime);
    const auto envelope = seal("with file", m);
    // Emptied for each row, so that the count below covers only the note of this one.
    exec("DELETE FROM outbox");
    auto outcome = apply(envelope, row.control);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
    ASSERT_TRUE(outcome->message.attachment.has_value());
    EXPECT_EQ(outcome->message.attachment->receiver_decision, row.decision);
    EXPECT_EQ(outcome->message.attachment->status, row.status);
    EXPECT_EQ(count("outbox", "recipient_public_key = '" + peer_key_ + "'"), row.note ? "1" : "0");
    // The local sequence number moves from 0 to 1 only when a note is queued, so it stays in step
    // with what the sender has been told.
    EXPECT_EQ(scalar("SELECT control_seq_local FROM message_attachments WHERE transfer_id = '" +
                     m.transfer_id + "'"),
              row.note ? "1" : "0");
  }
  // Shows that the refused type was stored under the plain kind "video", along with the reason for
  // refusing it.
  EXPECT_EQ(scalar("SELECT media_kind || '|' || COALESCE(terminal_reason, '-') FROM "
                   "message_attachments WHERE receiver_decision = 'declined'"),
            "video|contact_policy");

  auto bad = manifest("image/png");
  // 100 bytes in chunks of 262144 make one chunk, so 99 contradicts the other fields and the whole
  // message is refused.
  bad.chunk_count = 99;
  auto refused = apply(seal("bad", bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), core::AppErrorKind::MessageDeliveryFailed);
}

// A time with an offset is turned into UTC: 12:00 at +02:00 becomes 10:00. Text that cannot be
// read as a time falls back to the clock, so a bad date from a peer does not cost the message.
TEST(NormalizeEnvelopeCreatedAt, UtcOrNow) {
  core::ManualClock clock(testing::journal_time());
  EXPECT_EQ(normalize_envelope_created_at("2024-01-01T12:00:00+02:00", clock),
            "2024-01-01T10:00:00+00:00");
  EXPECT_EQ(normalize_envelope_created_at("yesterday", clock), "2026-03-01T10:00:00+00:00");
}

}  // namespace
}  // namespace halvo::storage
