// Merging another own device's journal events: the end state does not depend on how the events
// are ordered, repeated or cut into pages; each event is settled once (the ledger); a batch is
// all or nothing; and a merge killed mid-batch (SIGKILL of a child process on a real database
// file) is finished by merging again, with every event applied exactly once.

#include "storage/sync_merge.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/random.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "records/sync_event.h"
#include "storage/chats.h"
#include "storage/contacts.h"
#include "storage/message_reads.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

using testing::ProfileDb;

// This account (own_) receives the journal of its other device "dev-a", whose user chats with
// the contact (peer_).
class SyncMergeTest : public ProfileDb {
 protected:
  SyncMergeTest() {
    exec(
        "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('c1', 'n', "
        "'12D3KooWc1', '" +
        peer_key_ + "', 'f-c1', '[]', 'verified', 't', 't')");
  }

  std::string hlc(std::int64_t seq) const { return fmt::format("{:016x}:{:08x}", 1000 + seq, seq); }

  SyncJournalEvent sent(std::int64_t seq, const std::string& id, const std::string& text,
                        std::optional<std::string> conversation = std::nullopt) {
    records::CanonicalMessageEvent m;
    m.message_id = id;
    m.conversation_key = peer_key_;
    m.text = text;
    m.created_at = "2026-03-01T09:00:00+00:00";
    return {"dev-a",        seq,     conversation.value_or(peer_key_), "message_out", id,
            *m.serialize(), hlc(seq)};
  }

  SyncJournalEvent own_edit(std::int64_t seq, const std::string& target,
                            std::optional<std::string> text) {
    CanonicalMutationEvent m;
    m.kind = text ? "edit" : "delete";
    m.message_id = "mut-" + std::to_string(seq);
    m.conversation_key = peer_key_;
    m.target_message_id = target;
    m.new_text = std::move(text);
    m.created_at = "2026-03-01T09:01:00+00:00";
    return {"dev-a",      seq,           peer_key_, m.new_text ? "edit_out" : "delete_out",
            m.message_id, m.serialize(), hlc(seq)};
  }

  // A message the contact sent to this account, as the other device received it.
  SyncJournalEvent received(std::int64_t seq, const std::string& text) {
    auto envelope =
        records::seal_text_message(crypto::random_bytes(32), peer_, "chat", peer_key_, own_key_,
                                   text, "direct_message_envelope", std::nullopt, std::nullopt);
    EXPECT_TRUE(envelope);
    return {"dev-a",
            seq,
            peer_key_,
            "message_in",
            envelope->message_id,
            records::message_envelope_to_json(*envelope),
            hlc(seq)};
  }

  SyncJournalEvent read_up_to(std::int64_t seq, const std::string& up_to) {
    records::ReadStateEvent r;
    r.conversation_key = peer_key_;
    r.up_to_created_at = up_to;
    r.read_at = "2026-03-01T11:00:00+00:00";
    return {"dev-a",           seq,     peer_key_, "read_state", "rs-" + std::to_string(seq),
            codec::to_json(r), hlc(seq)};
  }

  core::Result<std::vector<SyncApplyOutcome>> merge(const std::vector<SyncJournalEvent>& events) {
    return merge_sync_events(storage_, profile(), key(), own_, own_key_, events, clock_);
  }
  SyncMergeCounts merged(const std::vector<SyncJournalEvent>& events) {
    auto outcomes = merge(events);
    EXPECT_TRUE(outcomes) << outcomes.error().debug();
    return outcomes ? count_outcomes(*outcomes) : SyncMergeCounts{};
  }

  // message id -> text ("<deleted>" for a deleted one), and the read marks.
  std::string chat_state() {
    auto chat = direct_chat_id_by_contact(storage_, "c1");
    if (!chat || !*chat) {
      return "<no chat>";
    }
    auto list = list_chat_messages(storage_, key(), **chat);
    EXPECT_TRUE(list);
    std::vector<std::string> rows;
    for (const auto& m : *list) {
      rows.push_back(m.message_id + "=" + (m.deleted_at ? "<deleted>" : m.text));
    }
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const auto& r : rows) {
      out += r + ";";
    }
    return out + "unread=" +
           scalar(
               "SELECT COUNT(*) FROM messages WHERE direction = 'inbound' "
               "AND read_at IS NULL");
  }

  crypto::Ed25519KeyPair own_ = crypto::Ed25519KeyPair::generate();
  crypto::Ed25519KeyPair peer_ = crypto::Ed25519KeyPair::generate();
  std::string own_key_ = core::base64_encode(own_.public_key());
  std::string peer_key_ = core::base64_encode(peer_.public_key());
};

TEST_F(SyncMergeTest, TheEndStateAndEachCountDoNotDependOnOrderRepetitionOrPages) {
  const SyncJournalEvent in = received(2, "hello from the contact");
  const std::vector<SyncJournalEvent> journal = {sent(1, "m1", "first"),
                                                 in,
                                                 own_edit(3, "m1", "second"),
                                                 own_edit(4, "m1", "third"),
                                                 read_up_to(5, "2099-01-01T00:00:00+00:00"),
                                                 sent(6, "m2", "doomed"),
                                                 own_edit(7, "m2", std::nullopt)};
  const std::string expected =
      in.message_id + "=hello from the contact;m1=third;m2=<deleted>;unread=0";
  // Journal sequences per delivery; each delivery is one merge call.
  using Deliveries = std::vector<std::vector<std::int64_t>>;
  struct Case {
    const char* name;
    Deliveries deliveries;
  };
  const Case cases[] = {
      {"one batch in order", {{1, 2, 3, 4, 5, 6, 7}}},
      {"one batch reversed", {{7, 6, 5, 4, 3, 2, 1}}},
      {"every event twice in one batch", {{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}}},
      {"pages of two, then everything again", {{1, 2}, {3, 4}, {5, 6}, {7}, {1, 2, 3, 4, 5, 6, 7}}},
      // The older edit comes again after the newer one: it must not bring its text back.
      {"an old page repeated after a newer one", {{1, 2, 3}, {4, 5, 6, 7}, {1, 2, 3}}},
      // Edits before their message are put aside and placed when the journal comes again.
      {"later pages first, then a full pull", {{6, 7}, {3, 4, 5}, {1, 2}, {1, 2, 3, 4, 5, 6, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");  // takes the ledger entries about them along
    std::uint32_t applied = 0;
    for (const auto& delivery : c.deliveries) {
      std::vector<SyncJournalEvent> batch;
      for (auto seq : delivery) {
        batch.push_back(journal[static_cast<std::size_t>(seq - 1)]);
      }
      applied += merged(batch).applied;
    }
    EXPECT_EQ(chat_state(), expected);
    // Each event was applied once over all deliveries: the read mark counts once too.
    EXPECT_EQ(applied, journal.size());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_events"), "7");
    // A further delivery of the whole journal changes nothing.
    EXPECT_EQ(merged(journal), (SyncMergeCounts{0, 7, 0}));
    EXPECT_EQ(chat_state(), expected);
  }
}

// A cleared history takes its ledger entries with it: the same journal brings the messages back
// with their edits, deletion and read mark.
TEST_F(SyncMergeTest, AClearedHistoryComesBackWhole) {
  const SyncJournalEvent in = received(2, "hello");
  const std::vector<SyncJournalEvent> journal = {
      sent(1, "m1", "first"),      in,
      own_edit(3, "m1", "second"), read_up_to(4, "2099-01-01T00:00:00+00:00"),
      sent(5, "m2", "doomed"),     own_edit(6, "m2", std::nullopt)};
  const std::string expected = in.message_id + "=hello;m1=second;m2=<deleted>;unread=0";
  EXPECT_EQ(merged(journal), (SyncMergeCounts{6, 0, 0}));
  EXPECT_EQ(chat_state(), expected);
  exec("DELETE FROM messages");  // the user cleared the chat
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_events"), "0");
  EXPECT_EQ(merged(journal), (SyncMergeCounts{6, 0, 0}));
  EXPECT_EQ(chat_state(), expected);
}

TEST_F(SyncMergeTest, OutcomesFollowTheSortedOrderAndUnplacedEventsStayOpen) {
  // Same clock stamp on two origins: the origin id decides.
  auto b = sent(1, "mb", "b");
  b.origin_device_id = "dev-b";
  auto a = sent(1, "ma", "a");
  auto sorted = sync_merge_order(std::vector<SyncJournalEvent>{b, a});
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].message_id, "ma");

  // A message to a stranger and an unknown kind find no place and are not settled.
  auto stranger = sent(2, "ms", "x", "someone-else");
  auto stranger_payload = records::CanonicalMessageEvent::deserialize(stranger.payload_json);
  stranger_payload->conversation_key = "someone-else";
  stranger.payload_json = *stranger_payload->serialize();
  auto unknown = sent(3, "mu", "x");
  unknown.kind = "future_kind";
  auto outcomes = merge({unknown, stranger, b, a});
  ASSERT_TRUE(outcomes) << outcomes.error().debug();
  EXPECT_EQ(*outcomes, (std::vector<SyncApplyOutcome>{
                           SyncApplyOutcome::Applied, SyncApplyOutcome::Applied,
                           SyncApplyOutcome::Deferred, SyncApplyOutcome::Deferred}));
  EXPECT_FALSE(*sync_event_settled(storage_, "dev-a", 2));
  EXPECT_FALSE(*sync_event_settled(storage_, "dev-a", 3));
  EXPECT_TRUE(*sync_event_settled(storage_, "dev-b", 1));
}

TEST_F(SyncMergeTest, AMalformedEventUndoesItsWholeBatch) {
  auto bad = sent(3, "m3", "x");
  bad.conversation_key = "another-conversation";  // the payload names the contact's
  struct Case {
    const char* name;
    SyncJournalEvent event;
  };
  auto wrong_id = sent(4, "m4", "x");
  wrong_id.message_id = "m4-other";
  auto unreadable = own_edit(5, "m1", "x");
  unreadable.payload_json = "{";
  auto forged = received(6, "x");
  forged.conversation_key = own_key_;  // the envelope's sender is the contact
  const Case cases[] = {{"conversation mismatch", bad},
                        {"message id mismatch", wrong_id},
                        {"unreadable payload", unreadable},
                        {"sender mismatch", forged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcomes = merge({sent(1, "m1", "one"), sent(2, "m2", "two"), c.event});
    ASSERT_FALSE(outcomes);
    EXPECT_EQ(outcomes.error().kind(), core::AppErrorKind::InvalidSignature);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_events"), "0");
  }
  // The good events alone go in.
  EXPECT_EQ(merged({sent(1, "m1", "one"), sent(2, "m2", "two")}), (SyncMergeCounts{2, 0, 0}));
}

TEST_F(SyncMergeTest, ABlockedContactsMessagesAreDeferredUntilUnblocked) {
  exec("UPDATE contacts SET trust_status = 'blocked'");
  const auto in = received(1, "while blocked");
  EXPECT_EQ(merged({in, sent(2, "m2", "mine")}), (SyncMergeCounts{0, 0, 2}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
  exec("UPDATE contacts SET trust_status = 'verified'");
  EXPECT_EQ(merged({in, sent(2, "m2", "mine")}), (SyncMergeCounts{2, 0, 0}));
}

// Clearing a chat through the store's own clearing forgets which of its events were applied, so
// that the next delivery of the journal (a restore from an own device) brings the whole chat back,
// its edits, deletion and read mark included, while what is settled for other conversations stays
// settled.
TEST_F(SyncMergeTest, AClearedChatIsBroughtBackWholeByTheNextDelivery) {
  const SyncJournalEvent in = received(2, "hello from the contact");
  const std::vector<SyncJournalEvent> journal = {
      sent(1, "m1", "first"),      in,
      own_edit(3, "m1", "second"), read_up_to(4, "2099-01-01T00:00:00+00:00"),
      sent(5, "m2", "doomed"),     own_edit(6, "m2", std::nullopt)};
  const std::string expected =
      in.message_id + "=hello from the contact;m1=second;m2=<deleted>;unread=0";
  exec(
      "INSERT INTO sync_applied_events(origin_device_id, sequence, target, settled_at) "
      "VALUES ('dev-a', 99, 'another-conversation', 't')");
  EXPECT_EQ(merged(journal), (SyncMergeCounts{6, 0, 0}));
  ASSERT_EQ(chat_state(), expected);

  auto chat = direct_chat_id_by_contact(storage_, "c1");
  ASSERT_TRUE(chat && *chat);
  ASSERT_TRUE(delete_chat_history_rows(storage_, profile(), **chat, clock_));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_events"), "1");
  EXPECT_TRUE(*sync_event_settled(storage_, "dev-a", 99));

  EXPECT_EQ(merged(journal), (SyncMergeCounts{6, 0, 0}));
  EXPECT_EQ(chat_state(), expected);
  EXPECT_EQ(merged(journal), (SyncMergeCounts{0, 6, 0}));
}

// A child process merges 2000 events in pages of 200 into a real database file and is killed
// with SIGKILL right after a page committed, inside the next one. Merging the whole journal
// again (a restarted sync pulls from the start) finishes it: every message once, every event
// settled once, and the pages that committed before the kill count as duplicates.
TEST_F(SyncMergeTest, AMergeKilledMidPageIsFinishedByTheNextSync) {
  constexpr int kEvents = 2000;
  constexpr int kPage = 200;
  std::vector<SyncJournalEvent> journal;
  for (int i = 1; i <= kEvents; ++i) {
    journal.push_back(sent(i, fmt::format("m{:04}", i), fmt::format("text {}", i)));
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    auto db = open_db(profile());
    if (!db) {
      _exit(2);
    }
    for (int start = 0; start < kEvents; start += kPage) {
      const std::vector<SyncJournalEvent> page(journal.begin() + start,
                                               journal.begin() + start + kPage);
      if (!merge_sync_events(*db, profile(), key(), own_, own_key_, page, clock_)) {
        _exit(3);
      }
      const char done = 'p';
      if (write(pipe_fds[1], &done, 1) != 1) {
        _exit(4);
      }
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  // Three pages committed; the child is inside the fourth.
  for (int pages = 0; pages < 3; ++pages) {
    char got = 0;
    ASSERT_EQ(read(pipe_fds[0], &got, 1), 1);
  }
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(pipe_fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  // What the killed process left: whole pages only.
  auto after_kill = open_db(profile());
  ASSERT_TRUE(after_kill);
  const auto left = std::stoi(scalar("SELECT COUNT(*) FROM messages"));
  EXPECT_EQ(left % kPage, 0) << left;
  EXPECT_GE(left, 3 * kPage);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_events"), std::to_string(left));

  SyncMergeCounts second;
  for (int start = 0; start < kEvents; start += kPage) {
    const std::vector<SyncJournalEvent> page(journal.begin() + start,
                                             journal.begin() + start + kPage);
    auto counts = merged(page);
    second.applied += counts.applied;
    second.duplicate += counts.duplicate;
    second.deferred += counts.deferred;
  }
  EXPECT_EQ(second.applied, static_cast<std::uint32_t>(kEvents - left));
  EXPECT_EQ(second.duplicate, static_cast<std::uint32_t>(left));
  EXPECT_EQ(second.deferred, 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), std::to_string(kEvents));
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT message_id) FROM messages"), std::to_string(kEvents));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_applied_events"), std::to_string(kEvents));
  // Every synced message is journalled here once, for this device's own other devices.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_journal WHERE kind = 'message_out'"),
            std::to_string(kEvents));
  EXPECT_EQ(scalar("SELECT MIN(message_id) || ',' || MAX(message_id) FROM messages"),
            "m0001,m2000");
}

}  // namespace
}  // namespace halvo::storage
