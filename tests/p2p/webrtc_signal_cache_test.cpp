// The cache of the node's own offers and answers on virtual time: which entries the maintenance
// tick drops, which it re-deposits (once, 20 s after the send), and the earlier re-deposit when
// a direct request waits behind the session.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "crypto/signature.h"
#include "p2p/node_fixture.h"
#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/signal_cache.h"
#include "records/signal_signing.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;

// Picks the body that signal_of signs. Candidate stands for a signal that is neither an offer nor
// an answer, which the tick must never hand back for a re-deposit.
enum class Kind { Offer, Answer, Candidate };

// Signs a minimal signal for the session id. The key pair is made on the first call and shared by
// all later ones; Candidate breaks out of the switch to the last return, so each kind yields a
// signal.
records::WebRtcSignal signal_of(Kind kind, const core::Uuid& id) {
  static const auto key = crypto::Ed25519KeyPair::generate();
  switch (kind) {
    case Kind::Offer:
      return records::sign_webrtc_signal("k", key, records::WebRtcSignalOffer{id, "o", {}, 1});
    case Kind::Answer:
      return records::sign_webrtc_signal("k", key, records::WebRtcSignalAnswer{id, "a", {}});
    case Kind::Candidate:
      break;
  }
  return records::sign_webrtc_signal("k", key,
                                     records::WebRtcSignalIceCandidate{id, "candidate:1", {}, {}});
}

class SignalCache : public ::testing::Test {
 protected:
  SignalCache() : route_(make_route()) {}

  // The receiving end of the command channel dies when this returns, so the route is only good for
  // tests that read its tables and never wait for a posted command.
  static WebRtcRoute make_route() {
    auto [commands, receiver] = core::make_channel<NodeCommand>();
    return WebRtcRoute(commands);
  }
  // Puts a session into the route directly, without any connection behind it. Its start is the
  // clock's present time, so advance the clock first if the session must begin later.
  core::Uuid add_session(const PeerId& peer, bool open) {
    const core::Uuid id = core::Uuid::random_v4();
    DataSession session;
    session.shared = std::make_shared<DataSessionShared>(id, peer);
    session.shared->channel_open.store(open);
    session.created_at = clock_.monotonic_now();
    route_.sessions[id] = std::move(session);
    return id;
  }

  core::ManualClock clock_{test_time()};
  WebRtcRoute route_;
};

TEST_F(SignalCache, TickDropsSettledEntriesAndRedepositsOnceAfterTwentySeconds) {
  const PeerId alice = test_peer(1);
  struct Row {
    const char* name;
    Kind kind;
    bool session = true;
    bool open = false;
    std::chrono::seconds age{};
    std::uint8_t retries = 0;
    bool kept = true;
    bool redeposited = false;
    // Compared only for rows that are kept; in dropped rows the value has no effect.
    std::uint8_t retries_after = 0;
  };
  // The 19 s answer must stay the first row, because the end of the test looks it up as ids[0].
  const std::vector<Row> rows{
      {"answer 19 s old", Kind::Answer, true, false, 19s, 0, true, false, 0},
      {"answer 20 s old", Kind::Answer, true, false, 20s, 0, true, true, 1},
      {"offer 45 s old", Kind::Offer, true, false, 45s, 0, true, true, 1},
      {"offer re-deposited before", Kind::Offer, true, false, 45s, 1, true, false, 1},
      {"session gone", Kind::Offer, false, false, 45s, 0, false, false, 0},
      {"channel open", Kind::Answer, true, true, 45s, 0, false, false, 0},
      {"no offer or answer", Kind::Candidate, true, false, 45s, 0, true, false, 1},
  };
  // Moves past the largest age in the table, so that now - 45s still lies 15 s after the clock's
  // start.
  clock_.advance(60s);
  const Instant now = clock_.monotonic_now();
  std::vector<core::Uuid> ids;
  for (const auto& row : rows) {
    const core::Uuid id = row.session ? add_session(alice, row.open) : core::Uuid::random_v4();
    ids.push_back(id);
    route_.pending_signals.insert_or_assign(
        id, PendingWebRtcSignal{signal_of(row.kind, id), std::nullopt, now - row.age, alice,
                                row.retries});
  }
  // One call judges all rows together and changes the route, so the loop below reads both the
  // returned list and the entries left behind.
  auto due = take_due_redeposits(route_, now);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto entry = route_.pending_signals.find(ids[i]);
    // Must be an ASSERT: it ends the test on a mismatch, before a missing entry could be
    // dereferenced below.
    ASSERT_EQ(entry != route_.pending_signals.end(), rows[i].kept);
    // Searches by session id, so the order of the returned list does not matter.
    const bool returned = std::any_of(
        due.begin(), due.end(), [&](const SignalRedeposit& d) { return d.session_id == ids[i]; });
    EXPECT_EQ(returned, rows[i].redeposited);
    if (rows[i].kept) {
      EXPECT_EQ(entry->second.retries, rows[i].retries_after);
      // A changed retry count means the tick marked the entry and reset its send time. The
      // candidate row goes from 0 to 1 and gets sent_at = now although it is not returned.
      const bool marked = rows[i].retries_after != rows[i].retries;
      EXPECT_EQ(entry->second.sent_at, marked ? now : now - rows[i].age);
    }
  }
  // A re-deposited entry is never due again, however old it grows.
  clock_.advance(600s);
  // The first answer is now 619 s old with no retry used; the other kept entries already stand at
  // 1.
  const auto later = take_due_redeposits(route_, clock_.monotonic_now());
  ASSERT_EQ(later.size(), 1u);  // only the answer that was 19 s old
  EXPECT_EQ(later[0].session_id, ids[0]);
  EXPECT_TRUE(take_due_redeposits(route_, clock_.monotonic_now()).empty());
}

TEST_F(SignalCache, QueuedRequestRedepositsThePeersFirstDueEntryOnly) {
  const PeerId alice = test_peer(1);
  const PeerId carol = test_peer(3);
  const core::Uuid young = add_session(alice, false);
  const core::Uuid carols = add_session(carol, false);
  const Instant t0 = clock_.monotonic_now();
  cache_sent_signal(route_, alice, signal_of(Kind::Offer, young), std::nullopt, t0);
  cache_sent_signal(route_, carol, signal_of(Kind::Answer, carols), std::nullopt, t0);
  clock_.advance(19s);
  EXPECT_FALSE(take_peer_redeposit(route_, alice, clock_.monotonic_now()));
  clock_.advance(1s);
  // Exactly 20 s after the send, so the limit itself counts as due.
  auto copy = take_peer_redeposit(route_, alice, clock_.monotonic_now());
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->session_id, young);
  EXPECT_EQ(copy->peer, alice);
  EXPECT_EQ(route_.pending_signals.at(young).retries, 1);
  EXPECT_FALSE(take_peer_redeposit(route_, alice, clock_.monotonic_now()));
  EXPECT_EQ(route_.pending_signals.at(carols).retries, 0);  // another peer's entry waits

  // A new signal for the session replaces the entry with a fresh one; settling removes it.
  cache_sent_signal(route_, alice, signal_of(Kind::Offer, young), std::nullopt,
                    clock_.monotonic_now());
  // The count was 1 after the re-deposit above, so 0 proves that the entry was replaced and may be
  // re-deposited once more.
  EXPECT_EQ(route_.pending_signals.at(young).retries, 0);
  settle_cached_signal(route_, young);
  EXPECT_FALSE(route_.pending_signals.contains(young));
}

}  // namespace
}  // namespace halvo::p2p::testing
