// Job collection and dial targets: which addresses of a target are dialled (a table of address
// lists), and which rows a Scheduled or PeerWake drain turns into jobs, on a real profile
// database.
#include "p2p/delivery/job_collection.h"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/time.h"
#include "crypto/signature.h"
#include "node_fixture.h"
#include "p2p/delivery/dial_target.h"
#include "storage/db.h"
#include "storage/device_affinity.h"
#include "storage/outbox.h"

namespace halvo::p2p {
namespace {

using testing::test_peer;

std::string p2p(int n) {
  return "/p2p/" + test_peer(n).to_string();
}

std::vector<std::string> dial_texts(const storage::DeliveryTarget& target) {
  auto built = build_dial_target(target);
  EXPECT_TRUE(built.has_value());
  return built ? testing::texts(built->addrs) : std::vector<std::string>{};
}

TEST(DialTargetTest, KeepsAddressesThatReachTheTarget) {
  const std::string t = p2p(1);
  const std::string relay = "/ip4/198.51.100.7";
  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"one relay keeps its best transport, completed with the target",
       {relay + "/udp/443/quic-v1" + p2p(2) + "/p2p-circuit",
        relay + "/tcp/443" + p2p(2) + "/p2p-circuit",
        relay + "/tcp/443/tls/ws" + p2p(2) + "/p2p-circuit",
        relay + "/udp/4001/quic-v1" + p2p(2) + "/p2p-circuit",
        relay + "/tcp/4001" + p2p(2) + "/p2p-circuit"},
       {relay + "/udp/443/quic-v1" + p2p(2) + "/p2p-circuit" + t}},
      {"the best transport of a relay wins over an earlier worse one",
       {relay + "/tcp/4001" + p2p(2) + "/p2p-circuit" + t,
        relay + "/tcp/443" + p2p(2) + "/p2p-circuit" + t},
       {relay + "/tcp/443" + p2p(2) + "/p2p-circuit" + t}},
      {"bare, another peer's, loopback, unspecified and link-local addresses go",
       {"/ip4/192.0.2.1/tcp/4001", "/ip4/192.0.2.1/tcp/4001" + p2p(3),
        "/ip4/127.0.0.1/tcp/4001" + t, "/ip4/0.0.0.0/tcp/4001" + t, "/ip6/::1/tcp/4001" + t,
        "/ip6/fe80::1/tcp/4001" + t, "not an address", "/ip4/192.0.2.1/tcp/4002" + t},
       {"/ip4/192.0.2.1/tcp/4002" + t}},
      {"at most three relays",
       {relay + "/tcp/1" + p2p(2) + "/p2p-circuit", relay + "/tcp/2" + p2p(3) + "/p2p-circuit",
        relay + "/tcp/3" + p2p(4) + "/p2p-circuit", relay + "/tcp/4" + p2p(5) + "/p2p-circuit"},
       {relay + "/tcp/1" + p2p(2) + "/p2p-circuit" + t,
        relay + "/tcp/2" + p2p(3) + "/p2p-circuit" + t,
        relay + "/tcp/3" + p2p(4) + "/p2p-circuit" + t}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dial_texts({test_peer(1).to_string(), c.given, std::nullopt}), c.kept);
  }
}

// Twenty direct addresses, six of them private, and two relayed ones: ten direct (at most four
// private) and both relayed, twelve in the order given.
TEST(DialTargetTest, BudgetsOfDirectPrivateAndRelayedAddresses) {
  const std::string t = p2p(1);
  std::vector<std::string> given;
  std::vector<std::string> expected;
  int private_kept = 0;
  int direct_kept = 0;
  for (int i = 0; i < 20; ++i) {
    const bool is_private = i % 3 == 0 && i < 18;  // 0, 3, ..., 15: six
    const std::string addr =
        (is_private ? "/ip4/10.0.0." : "/ip4/192.0.2.") + std::to_string(i + 1) + "/tcp/4001" + t;
    given.push_back(addr);
    if (direct_kept < 10 && (!is_private || private_kept < 4)) {
      expected.push_back(addr);
      ++direct_kept;
      private_kept += is_private ? 1 : 0;
    }
    if (i == 4 || i == 19) {
      const std::string relayed = "/ip4/198.51.100.1/tcp/4001" + p2p(10 + i) + "/p2p-circuit" + t;
      given.push_back(relayed);
    }
  }
  // The relayed ones sit where they were given.
  expected.insert(expected.begin() + 5,
                  "/ip4/198.51.100.1/tcp/4001" + p2p(14) + "/p2p-circuit" + t);
  expected.push_back("/ip4/198.51.100.1/tcp/4001" + p2p(29) + "/p2p-circuit" + t);
  const auto kept = dial_texts({test_peer(1).to_string(), given, std::string("dev-1")});
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(kept.size(), 12u);
  EXPECT_EQ(build_dial_target({test_peer(1).to_string(), given, std::string("dev-1")})->device_id,
            "dev-1");
  EXPECT_FALSE(build_dial_target({"not-a-peer", given, std::nullopt}).has_value());
  EXPECT_TRUE(build_dial_target({test_peer(1).to_string(), {}, std::nullopt})->addrs.empty());
}

class JobCollectionTest : public testing::ProfileStore {
 protected:
  JobCollectionTest()
      : session_{"Ana",
                 "pid-self",
                 "pk-self",
                 "fp-self",
                 crypto::Ed25519KeyPair::generate(),
                 crypto::SecretBytes(32)} {}

  // A direct chat with a contact for `peer`, reachable on one public address.
  void add_chat(const std::string& chat, int peer, const std::string& peer_text = "") {
    const std::string id = "c-" + chat;
    const std::string peer_id = peer_text.empty() ? test_peer(peer).to_string() : peer_text;
    exec(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('" +
        id + "', 'enc', '" + peer_id + "', 'pk-" + id +
        "', 'fp', '[]', 'verified', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
    exec("INSERT INTO chats (id, chat_type, created_at, updated_at) VALUES ('" + chat +
         "', 'direct', 'x', 'x')");
    exec(
        "INSERT INTO chat_members (id, chat_id, contact_id, public_key, role, created_at) "
        "VALUES ('m-" +
        chat + "', '" + chat + "', '" + id + "', 'pk-" + id + "', 'member', 'x')");
    if (peer_text.empty())
      add_route(test_peer(peer), "/ip4/192.0.2." + std::to_string(peer) + "/tcp/4001" + p2p(peer));
  }

  // A row of `chat`; times in seconds from now (updated_at, next_retry_at; none: NULL).
  void add_row(const std::string& id, const std::string& chat, const std::string& status,
               std::int64_t updated, std::optional<std::int64_t> next, std::int64_t created,
               std::int64_t retries = 0) {
    const std::string next_text = next ? "'" + at(*next) + "'" : "NULL";
    exec(
        "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, "
        "status, retry_count, next_retry_at, created_at, updated_at) VALUES ('" +
        id + "', 'msg-" + id + "', '" + chat + "', 'pk-c-" + chat + "', '{\"e\":\"" + id +
        "\"}', '" + status + "', " + std::to_string(retries) + ", " + next_text + ", '" +
        at(created) + "', '" + at(updated) + "')");
  }

  // An active device `device` of the account of chat `chat`'s contact, on peer `peer`.
  void add_device(const std::string& chat, const std::string& device, int peer) {
    exec(
        "INSERT INTO account_devices (id, account_id, device_id, device_signing_public_key, "
        "device_peer_id, descriptor_version, descriptor_expires_at, status, first_seen_at, "
        "last_seen_at) VALUES ('" +
        device + "', 'pk-c-" + chat + "', '" + device + "', 'k', '" + test_peer(peer).to_string() +
        "', 2, '2099-01-01T00:00:00+00:00', 'active', '" + at(-1) + "', '" + at(-1) + "')");
  }

  void add_failed_attempt(const std::string& id, const std::string& message,
                          const std::string& device) {
    exec(
        "INSERT INTO outbox_device_attempts (attempt_id, message_id, device_id, state, "
        "started_at) VALUES ('" +
        id + "', '" + message + "', '" + device + "', 'failed', 'x')");
  }

  std::string at(std::int64_t seconds) const {
    return core::format_rfc3339(clock_.wall_now() + std::chrono::seconds(seconds));
  }

  std::vector<OutboxJob> collect(const OutboxDrainKind& kind, const core::Clock* clock = nullptr) {
    JobCollectionInputs in{dir_,
                           &session_,
                           test_peer(99).to_string(),
                           {"/ip4/192.0.2.99/tcp/1"},
                           kind,
                           clock != nullptr ? clock : &clock_};
    auto jobs = collect_outbox_jobs(in);
    EXPECT_TRUE(jobs.has_value()) << (jobs ? "" : jobs.error().message());
    return jobs ? std::move(*jobs) : std::vector<OutboxJob>{};
  }

  static std::vector<std::string> ids(const std::vector<OutboxJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs)
      out.push_back(j.row_id);
    return out;
  }

  std::string row(const std::string& id) {
    auto db = storage::open_db(dir_);
    auto got = storage::get_outbox_row(*db, id);
    EXPECT_TRUE(got && *got);
    const auto& r = **got;
    return r.status + " " + std::to_string(r.retry_count) + " " + r.next_retry_at.value_or("-");
  }

  storage::UnlockedSession session_;
};

TEST_F(JobCollectionTest, ScheduledDrainTakesDueOpenRowsOldestFirst) {
  add_chat("a", 1);
  add_chat("b", 2);
  add_row("late", "a", "pending", -10, std::nullopt, -5);
  add_row("early", "b", "pending", -10, -1, -50);
  add_row("waiting", "a", "pending", -10, 60, -40);
  add_row("receipt", "b", "mailbox_wait", -10, 0, -30);
  add_row("fresh-sent", "a", "sent", -60, std::nullopt, -20);
  add_row("deferred", "a", "deferred", -10, std::nullopt, -60);
  add_row("done", "a", "delivered", -10, std::nullopt, -70);
  const auto jobs = collect(OutboxDrainKind::scheduled());
  EXPECT_EQ(ids(jobs), (std::vector<std::string>{"early", "receipt", "fresh-sent", "late"}));

  // What the ladder needs of each job: the row, the sender from the session and the node, and
  // the recipient's dial target.
  const OutboxJob& job = jobs.at(0);
  EXPECT_EQ(job.message_id, "msg-early");
  EXPECT_EQ(job.chat_id, "b");
  EXPECT_EQ(job.envelope_json, "{\"e\":\"early\"}");
  EXPECT_EQ(job.sender_display_name, "Ana");
  EXPECT_EQ(job.sender_public_key, "pk-self");
  EXPECT_EQ(job.sender_peer_id, test_peer(99).to_string());
  EXPECT_EQ(job.sender_listen_addresses, std::vector<std::string>{"/ip4/192.0.2.99/tcp/1"});
  EXPECT_EQ(job.recipient_peer, test_peer(2));
  EXPECT_EQ(testing::texts(job.recipient_addresses),
            std::vector<std::string>{"/ip4/192.0.2.2/tcp/4001" + p2p(2)});
  // No message row: the job falls back to now for the message's age.
  EXPECT_EQ(job.created_at, at(0));
}

// A "sent" row not acknowledged for 71 s goes back to pending with its retry delay and is not
// due yet; one left 60 s ago is still attempted.
TEST_F(JobCollectionTest, StaleSentRowsReturnBeforeSelection) {
  add_chat("a", 1);
  add_row("stale", "a", "sent", -71, std::nullopt, -100, 4);
  add_row("recent", "a", "sent", -60, std::nullopt, -90, 4);
  EXPECT_EQ(ids(collect(OutboxDrainKind::scheduled())), std::vector<std::string>{"recent"});
  EXPECT_EQ(row("stale"), "pending 5 " + at(240));
}

TEST_F(JobCollectionTest, PeerWakeDrainTakesTheWokenPeersWakeableRows) {
  add_chat("a", 1);
  add_chat("b", 2);
  add_row("receipt-long", "a", "mailbox_wait", 0, 900, -90);
  add_row("receipt-short", "a", "mailbox_wait", 0, 120, -80);
  add_row("parked", "a", "pending", 0, 1800, -70);
  add_row("backing-off", "a", "pending", 0, 1799, -60);
  add_row("deferred", "a", "deferred", 0, std::nullopt, -50);
  add_row("other-peer", "b", "pending", 0, std::nullopt, -40);
  add_row("done", "a", "failed", 0, std::nullopt, -30);
  const auto jobs = collect(OutboxDrainKind::peer_wake(test_peer(1)));
  EXPECT_EQ(ids(jobs), (std::vector<std::string>{"receipt-short", "backing-off", "deferred"}));
  for (const auto& job : jobs)
    EXPECT_EQ(job.recipient_peer, test_peer(1));
}

// Each recipient's row of a message to a chat of several members goes to that recipient.
TEST_F(JobCollectionTest, EachRecipientsRowGoesToThatRecipient) {
  add_chat("a", 1);
  add_chat("b", 2);
  exec(
      "INSERT INTO chats (id, chat_type, created_at, updated_at) VALUES ('g', 'group', 'x', "
      "'x')");
  exec(
      "INSERT INTO chat_members (id, chat_id, contact_id, public_key, role, created_at) VALUES "
      "('g1', 'g', 'c-a', 'pk-c-a', 'member', 'x'), ('g2', 'g', 'c-b', 'pk-c-b', 'member', "
      "'x')");
  for (const char* member : {"a", "b"}) {
    const std::string id = std::string("to-") + member;
    exec(
        "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, "
        "status, retry_count, next_retry_at, created_at, updated_at) VALUES ('" +
        id + "', 'msg-g', 'g', 'pk-c-" + member + "', '{}', 'pending', 0, NULL, '" + at(-5) +
        "', '" + at(-5) + "')");
  }
  const auto jobs = collect(OutboxDrainKind::scheduled());
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].row_id, "to-a");
  EXPECT_EQ(jobs[0].recipient_peer, test_peer(1));
  EXPECT_EQ(jobs[1].row_id, "to-b");
  EXPECT_EQ(jobs[1].recipient_peer, test_peer(2));
}

// A target whose peer id does not read: a Scheduled drain retries the row later, a PeerWake
// drain leaves it alone.
TEST_F(JobCollectionTest, RowsWithoutATargetAreRetriedOnlyBySchedule) {
  add_chat("a", 1, "not-a-peer-id");
  add_row("lost", "a", "pending", -10, std::nullopt, -10);
  EXPECT_TRUE(collect(OutboxDrainKind::peer_wake(test_peer(1))).empty());
  EXPECT_EQ(row("lost"), "pending 0 -");
  EXPECT_TRUE(collect(OutboxDrainKind::scheduled()).empty());
  EXPECT_EQ(row("lost"), "pending 1 " + at(5));
}

// Devices that failed twice for the message are passed over; when all have, their attempts are
// forgotten and the first device is tried again.
TEST_F(JobCollectionTest, TwiceFailedDevicesArePassedOverUntilAllHaveFailed) {
  add_chat("a", 1);
  // The contact's own peer and two more devices of its account, the more recently seen first
  // (without routes: a target without addresses is still a target).
  for (int d = 1; d <= 3; ++d) {
    const std::string dev = "dev-" + std::to_string(d);
    exec(
        "INSERT INTO account_devices (id, account_id, device_id, device_signing_public_key, "
        "device_peer_id, descriptor_version, descriptor_expires_at, status, first_seen_at, "
        "last_seen_at) VALUES ('" +
        dev + "', 'pk-c-a', '" + dev + "', 'k', '" + test_peer(d).to_string() +
        "', 2, '2099-01-01T00:00:00+00:00', 'active', '" + at(-d) + "', '" + at(-d) + "')");
  }
  add_row("r", "a", "pending", -10, std::nullopt, -10);
  auto fail_twice = [&](const std::string& device) {
    for (int i = 0; i < 2; ++i) {
      exec(
          "INSERT INTO outbox_device_attempts (attempt_id, message_id, device_id, state, "
          "started_at) VALUES ('" +
          device + std::to_string(i) + "', 'msg-r', '" + device + "', 'failed', 'x')");
    }
  };
  auto target = [&] {
    auto jobs = collect(OutboxDrainKind::scheduled());
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? std::string("none") : jobs[0].target_device_id.value_or("none");
  };
  EXPECT_EQ(target(), "dev-1");
  fail_twice("dev-1");
  EXPECT_EQ(target(), "dev-2");
  fail_twice("dev-2");
  EXPECT_EQ(target(), "dev-3");
  fail_twice("dev-3");
  EXPECT_EQ(target(), "dev-1");
  auto db = storage::open_db(dir_);
  for (const char* dev : {"dev-1", "dev-2", "dev-3"})
    EXPECT_EQ(storage::count_failed_device_attempts(*db, "msg-r", dev), 0) << dev;
}

// The fixture's time, with a commit of another connection to the same store at every reading of
// the wall clock: whatever the collection read before such a reading is out of date after it.
class CommittingClock final : public core::Clock {
 public:
  CommittingClock(const core::Clock& time, const std::filesystem::path& dir)
      : time_(time), other_(*storage::open_db(dir)) {}
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    return time_.monotonic_now();
  }
  [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override {
    EXPECT_TRUE(other_.set_app_meta("other-connection", std::to_string(++commits_)));
    return time_.wall_now();
  }

 private:
  const core::Clock& time_;
  mutable storage::Storage other_;
  mutable int commits_ = 0;
};

// The collection's writes land while other connections commit between its reads (its reads share
// one snapshot, which such a commit outdates; a write on an outdated snapshot would fail at once).
TEST_F(JobCollectionTest, WritesLandWhileOtherConnectionsCommitBetweenTheReads) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::size_t jobs;
    std::function<void()> check;
    OutboxDrainKind kind = OutboxDrainKind::scheduled();
  };
  const std::vector<Case> cases = {
      {"a stale sent row, returned before the selection",
       [&] {
         add_chat("s", 4);
         add_row("stale", "s", "sent", -71, std::nullopt, -100, 4);
         add_row("due", "s", "pending", -10, std::nullopt, -90);
       },
       1, [&] { EXPECT_EQ(row("stale"), "pending 5 " + at(240)); }},
      {"a failed attempt of the woken peer's device, forgotten",
       [&] {
         add_chat("w", 5);
         add_device("w", "dev-w", 5);
         add_row("w", "w", "pending", -10, std::nullopt, -10);
         add_failed_attempt("aw", "msg-w", "dev-w");
       },
       1,
       [&] {
         auto db = storage::open_db(dir_);
         EXPECT_EQ(storage::count_failed_device_attempts(*db, "msg-w", "dev-w"), 0);
       },
       OutboxDrainKind::peer_wake(test_peer(5))},
      {"a row without a usable target, after a row with one",
       [&] {
         add_chat("a", 1);
         add_chat("lost", 2, "not-a-peer-id");
         add_row("first", "a", "pending", -10, std::nullopt, -20);
         add_row("lost", "lost", "pending", -10, std::nullopt, -10);
       },
       1, [&] { EXPECT_EQ(row("lost"), "pending 1 " + at(5)); }},
      {"a row whose devices all failed twice",
       [&] {
         add_chat("d", 3);
         add_device("d", "dev", 3);
         add_row("r", "d", "pending", -10, std::nullopt, -10);
         for (int i = 0; i < 2; ++i)
           add_failed_attempt("a" + std::to_string(i), "msg-r", "dev");
       },
       1,
       [&] {
         auto db = storage::open_db(dir_);
         EXPECT_EQ(storage::count_failed_device_attempts(*db, "msg-r", "dev"), 0);
       }},
  };
  CommittingClock committing(clock_, dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM outbox");
    c.setup();
    EXPECT_EQ(collect(c.kind, &committing).size(), c.jobs);
    c.check();
  }
}

}  // namespace
}  // namespace halvo::p2p
