/*
 * Checks the memory of which TURN helpers worked for which remote peer, and the order in which
 * helpers are tried because of it. Outcomes are recorded per remote, helper and epoch; ranking
 * reads them together with a per-remote cursor that rotates helpers of equal standing. A failed
 * session feeds back into both, marking its relays and moving the cursor, so the next ranking
 * starts elsewhere. An answering side puts the helpers named in the offer ahead of that ranking.
 */
#include "turn/route_health.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace halvo::turn {
namespace {

// The tag is the last byte of the id, which lets names() turn a ranking back into letters.
PeerId peer(char tag) {
  return *PeerId::from_bytes(core::Bytes{0x00, 0x03, 'p', 'i', static_cast<std::uint8_t>(tag)});
}

const PeerId kRemote = peer('R');
const PeerId kA = peer('A');
const PeerId kB = peer('B');
const PeerId kC = peer('C');
const PeerId kD = peer('D');

// The order holds indexes into helpers and not ids, so both arguments must belong to the same
// ranking call.
std::string names(const std::vector<PeerId>& helpers, const std::vector<std::size_t>& order) {
  std::string out;
  for (std::size_t i : order) {
    out.push_back(static_cast<char>(helpers[i].bytes().back()));
  }
  return out;
}

TEST(RouteHealth, RanksHealthyThenRotatedUnknownThenRotatedUnhealthy) {
  constexpr std::uint64_t kEpoch = 7;
  const std::vector<PeerId> three{kA, kB, kC};
  struct Row {
    std::uint64_t cursor;
    const char* order;
  };
  TurnRouteHealth empty;
  // With no records all three are unknown and the start is the cursor modulo 3: 4 gives 1 and so
  // "BCA", 5 gives 2 and so "CAB". The largest 64-bit value is divisible by 3 and starts at A
  // again.
  for (const Row& row : {Row{0, "ABC"}, Row{1, "BCA"}, Row{4, "BCA"}, Row{5, "CAB"},
                         Row{std::numeric_limits<std::uint64_t>::max(), "ABC"}}) {
    EXPECT_EQ(
        names(three, rank_turn_candidates_by_health(empty, kRemote, three, row.cursor, kEpoch)),
        row.order)
        << row.cursor;
  }

  TurnRouteHealth health;
  const std::vector<PeerId> four{kA, kB, kC, kD};
  health.record(kRemote, kD, WebRtcTurnOutcome::Open, kEpoch);    // healthy
  health.record(kRemote, kA, WebRtcTurnOutcome::Failed, kEpoch);  // unhealthy
  health.record(kRemote, kB, WebRtcTurnOutcome::Failed, kEpoch);  // unhealthy
  // Each class rotates by its own size. D is alone among the healthy and C among the unknown, so
  // only A and B move: cursor 1 gives "BA", and cursor 2 wraps around to "AB".
  for (const Row& row : {Row{0, "DCAB"}, Row{1, "DCBA"}, Row{2, "DCAB"}}) {
    EXPECT_EQ(
        names(four, rank_turn_candidates_by_health(health, kRemote, four, row.cursor, kEpoch)),
        row.order)
        << row.cursor;
  }
  // Entries of an earlier epoch count as unknown; another peer's entries do not count.
  EXPECT_EQ(names(four, rank_turn_candidates_by_health(health, kRemote, four, 0, kEpoch + 1)),
            "ABCD");
  // Here A is the remote peer, and nothing was recorded for it.
  EXPECT_EQ(names(four, rank_turn_candidates_by_health(health, kA, four, 0, kEpoch)), "ABCD");
}

TEST(RouteHealth, RecordsOutcomesPerEpochAndSaturatesTheCursor) {
  TurnRouteHealth health;
  // The expected values are the epoch, the opened count, the failed count and a flag that the
  // Failed outcome sets.
  EXPECT_EQ(health.record(kRemote, kA, WebRtcTurnOutcome::Open, 1), (TurnHealth{1, 1, 0, false}));
  EXPECT_EQ(health.record(kRemote, kA, WebRtcTurnOutcome::Failed, 1), (TurnHealth{1, 1, 1, true}));
  // A new epoch resets the counts before counting.
  EXPECT_EQ(health.record(kRemote, kA, WebRtcTurnOutcome::Open, 2), (TurnHealth{2, 1, 0, false}));
  EXPECT_EQ(health.classify(kRemote, kA, 2), TurnHealthClass::Healthy);
  // Asking about epoch 3 finds only an entry of epoch 2, which says nothing about the new one.
  EXPECT_EQ(health.classify(kRemote, kA, 3), TurnHealthClass::Unknown);

  EXPECT_EQ(health.cursor(kRemote), 0U);
  EXPECT_EQ(health.advance_cursor(kRemote, 0).cursor, 1U);  // at least one step
  EXPECT_EQ(health.advance_cursor(kRemote, 3).cursor, 4U);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The cursor is 4 here, so adding max - 1 would wrap around to 2. It must stop at the maximum
  // instead, and the next step must leave it there.
  EXPECT_EQ(health.advance_cursor(kRemote, max - 1).cursor, max);
  EXPECT_EQ(health.advance_cursor(kRemote, 1).cursor, max);

  health.clear();
  EXPECT_EQ(health.find(kRemote, kA), nullptr);
  EXPECT_EQ(health.cursor(kRemote), 0U);
}

TEST(RouteHealth, AFailedSessionMarksItsRelaysAndMovesTheWindowPastThem) {
  constexpr std::uint64_t kEpoch = 3;
  TurnRouteHealth health;
  const std::vector<PeerId> helpers{kA, kB, kC};
  // A starts out healthy, so the failure below has to overturn a good record.
  health.record(kRemote, kA, WebRtcTurnOutcome::Open, kEpoch);

  auto pruned = record_failed_session(health, kRemote, {kA, kB}, kEpoch);
  ASSERT_EQ(pruned.updated.size(), 2U);
  // The earlier success stays counted, yet the failure still makes A unhealthy.
  EXPECT_EQ(pruned.updated[0].second, (TurnHealth{kEpoch, 1, 1, true}));
  EXPECT_EQ(pruned.updated[1].second, (TurnHealth{kEpoch, 0, 1, true}));
  EXPECT_EQ(pruned.step.attempted, 2U);
  EXPECT_EQ(pruned.step.cursor, 2U);
  // C is the only unknown helper now; A and B follow, rotated by the cursor.
  EXPECT_EQ(names(helpers, rank_turn_candidates_by_health(health, kRemote, helpers,
                                                          health.cursor(kRemote), kEpoch)),
            "CAB");

  // A session that used no relay still moves the window by one.
  auto none = record_failed_session(health, kRemote, {}, kEpoch);
  EXPECT_TRUE(none.updated.empty());
  // Without this minimum step a session that had no relay would leave the next one with the same
  // order.
  EXPECT_EQ(none.step.cursor, 3U);
}

TEST(RouteHealth, TheTableIsBoundedAndForgetsTheOldestEntry) {
  // The two limits are for health entries and for cursors, each reached separately below.
  TurnRouteHealth health(2, 2);
  health.record(kRemote, kA, WebRtcTurnOutcome::Failed, 1);
  health.record(kRemote, kB, WebRtcTurnOutcome::Failed, 1);
  health.record(kRemote, kA, WebRtcTurnOutcome::Failed, 1);  // an update, not a new entry
  health.record(kRemote, kC, WebRtcTurnOutcome::Failed, 1);
  EXPECT_EQ(health.entry_count(), 2U);
  // A was updated last but inserted first, and it is the one dropped: updating an entry does not
  // renew its age.
  EXPECT_EQ(health.find(kRemote, kA), nullptr);
  EXPECT_NE(health.find(kRemote, kB), nullptr);
  EXPECT_NE(health.find(kRemote, kC), nullptr);

  health.advance_cursor(kA, 1);
  health.advance_cursor(kB, 1);
  health.advance_cursor(kC, 1);
  // A third remote pushed out the cursor of the first, and a forgotten cursor reads as 0, like one
  // that was never moved.
  EXPECT_EQ(health.cursor(kA), 0U);
  EXPECT_EQ(health.cursor(kC), 1U);
}

TEST(RouteHealth, AnAnswerAsksTheOffersNamedHelpersFirst) {
  constexpr std::uint64_t kEpoch = 1;
  const std::string sdp =
      "v=0\r\n"
      "a=x-halvo-turn-peer: " +
      kC.to_string() +
      " \r\n"
      "a=x-halvo-turn-peer:not-a-peer-id\r\n"
      "a=x-halvo-turn-peer:" +
      kD.to_string() +
      "\n"
      "a=x-halvo-turn-peer:" +
      kC.to_string() +
      "\r\n"
      "a=x-halvo-turn-peer:";
  // Spaces around an id and a bare "\n" line end are accepted, while the unreadable and the empty
  // value are skipped. C appears twice but counts once, in its first place, and the hint goes
  // after the ids from the SDP.
  auto named = offer_turn_peers(sdp, kA.to_string());
  ASSERT_EQ(named.size(), 3U);
  EXPECT_EQ(named[0], kC);
  EXPECT_EQ(named[1], kD);                                      // not a stored helper below
  EXPECT_EQ(named[2], kA);                                      // from the hint
  EXPECT_EQ(offer_turn_peers(sdp, kC.to_string()).size(), 2U);  // already named
  EXPECT_EQ(offer_turn_peers(sdp, std::string("garbage")).size(), 2U);

  TurnRouteHealth health;
  health.record(kRemote, kC, WebRtcTurnOutcome::Failed, kEpoch);  // named although unhealthy
  health.record(kRemote, kB, WebRtcTurnOutcome::Open, kEpoch);
  const std::vector<PeerId> helpers{peer('E'), kA, kB, kC, peer('F')};
  // C and A come first in the offer's order, and D is dropped because it is not among the helpers.
  // The rest is ranked as usual: B is healthy, then the unknown E and F rotated by 1 become F, E.
  EXPECT_EQ(
      names(helpers, order_answer_turn_candidates(health, kRemote, helpers, named, 1, kEpoch)),
      "CABFE");
  // Nothing named: the plain ranking.
  EXPECT_EQ(names(helpers, order_answer_turn_candidates(health, kRemote, helpers, {}, 1, kEpoch)),
            "BAFEC");
}

}  // namespace
}  // namespace halvo::turn
