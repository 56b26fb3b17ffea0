/*
 * Exercises a one-call state machine whose state sits in a CallSlot that the test owns. Starting
 * fills the slot, connecting or answering moves the call to connected, and rejecting, finishing or
 * expiring takes it out again as a FinishedCall. Time comes from a manual clock, so a test fills
 * the slot, moves the clock by hand, then checks both the returned result and the slot. Refused
 * operations are mostly checked against a copy of the slot taken beforehand. The two tests without
 * the fixture cover the duration derived from a finished call's times and the texts of the end
 * reasons.
 */
#include "p2p/base/call_manager.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/time.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using Kind = core::AppError::Kind;

// Lower case matters here: TransitionTable passes the same id in upper case and expects it not to
// match.
constexpr std::string_view kId = "5b0c6f1e-8d2a-4c1b-9e3f-0a1b2c3d4e5f";
// Calls made by start() carry this key as their peer. kOtherKey below only has to differ from it,
// to stand for a sender who is not part of the call.
constexpr std::string_view kPeerKey = "cGVlci1rZXk=";
constexpr std::string_view kOtherKey = "b3RoZXIta2V5";

class CallManagerTest : public ::testing::Test {
 protected:
  // A fixed start instant lets the tests compare timestamps with literal text. The clock moves
  // only when a test advances or sets it.
  CallManagerTest() : clock_(*core::parse_rfc3339("2026-03-01T10:00:00+00:00")) {}

  // The slot must be empty, or the start is refused with AlreadyInCall and the assertion fails.
  // Any direction other than kCallOutbound is taken as inbound. A failed ASSERT here ends this
  // helper, not the test that called it.
  void start(std::string_view direction) {
    if (direction == kCallOutbound) {
      ASSERT_TRUE(start_outbound_call(slot_, clock_, std::string(kId), "chat-1",
                                      std::string(kPeerKey), "12D3KooWdevA"));
    } else {
      ASSERT_TRUE(start_inbound_ringing_call(slot_, clock_, std::string(kId), "chat-1",
                                             std::string(kPeerKey), "12D3KooWdevA", "offer-sdp"));
    }
  }

  // The clock does not move between the two steps, so the call is answered at the same instant it
  // started.
  void start_connected(std::string_view direction) {
    start(direction);
    if (direction == kCallOutbound) {
      ASSERT_TRUE(connect_outbound_call(slot_, clock_, kId, "answer-sdp"));
    } else {
      ASSERT_TRUE(answer_inbound_call(slot_, clock_, kId));
    }
  }

  core::ManualClock clock_;
  // An empty slot means there is no call, and a filled one blocks a further start until it is
  // reset or the call ends.
  CallSlot slot_;
};

TEST_F(CallManagerTest, StartsBuildCallsAndRefuseASecondCall) {
  start(kCallOutbound);
  EXPECT_EQ(slot_->direction, "outbound");
  EXPECT_EQ(slot_->state, "calling");
  EXPECT_EQ(slot_->started_at, "2026-03-01T10:00:00+00:00");
  // Passes only if none of the three optional members is set, since one engaged member makes the
  // whole condition true.
  EXPECT_FALSE(slot_->answered_at || slot_->remote_sdp || slot_->error);

  // Comparing the whole slot with this copy shows that the refused start changed no field of the
  // running call.
  CallSlot before = slot_;
  auto again =
      start_inbound_ringing_call(slot_, clock_, "other-id", "chat-2", "a2V5", "dev", "sdp");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::AlreadyInCall);
  EXPECT_EQ(slot_, before);

  slot_.reset();
  start(kCallInbound);
  EXPECT_EQ(slot_->direction, "inbound");
  EXPECT_EQ(slot_->state, "ringing");
  EXPECT_EQ(slot_->remote_sdp, "offer-sdp");
  auto out = start_outbound_call(slot_, clock_, "x", "c", "k", "d");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), Kind::AlreadyInCall);
}

// Every operation that names a call, from each starting situation, with the error it must give
// (or none) and the state it leaves.
struct TransitionCase {
  const char* name;
  const char* from;  // "empty", "outbound", "inbound", "outbound_connected", "inbound_connected"
  // One signature for the whole table. The repin operations ignore the clock, because
  // repin_call_device takes none.
  std::function<core::Result<void>(CallSlot&, const core::Clock&)> op;
  std::optional<Kind> error;
  const char* state_after;  // "" when the slot must be empty afterwards
};

// The operations return different value types. Dropping the value and keeping the error lets one
// table column hold them all as Result<void>.
core::Result<void> drop(auto result) {
  if (!result) {
    return core::fail(result.error());
  }
  return {};
}

TEST_F(CallManagerTest, TransitionTable) {
  // Each factory binds an id and returns the operation for a row. The id is captured as a
  // string_view, so its text must outlive the table: kId and the literals do, and the upper-case
  // id is a named local for the same reason.
  auto repin = [](std::string_view id) {
    return [id](CallSlot& s, const core::Clock&) { return drop(repin_call_device(s, id, "devB")); };
  };
  auto connect = [](std::string_view id) {
    return [id](CallSlot& s, const core::Clock& c) {
      return drop(connect_outbound_call(s, c, id, "answer-2"));
    };
  };
  auto answer = [](std::string_view id) {
    return [id](CallSlot& s, const core::Clock& c) { return drop(answer_inbound_call(s, c, id)); };
  };
  auto reject = [](std::string_view id) {
    return [id](CallSlot& s, const core::Clock& c) { return drop(reject_inbound_call(s, c, id)); };
  };
  auto finish = [](std::string_view id) {
    return [id](CallSlot& s, const core::Clock& c) {
      return drop(finish_call(s, c, id, CallEndReason::HangupLocal));
    };
  };
  const std::string upper = "5B0C6F1E-8D2A-4C1B-9E3F-0A1B2C3D4E5F";
  const TransitionCase cases[] = {
      {"repin outbound calling", "outbound", repin(kId), std::nullopt, "calling"},
      {"repin connected outbound", "outbound_connected", repin(kId), Kind::IllegalState,
       "connected"},
      {"repin inbound", "inbound", repin(kId), Kind::IllegalState, "ringing"},
      {"repin no call", "empty", repin(kId), Kind::CallNotFound, ""},
      {"connect outbound", "outbound", connect(kId), std::nullopt, "connected"},
      {"connect inbound", "inbound", connect(kId), Kind::IllegalState, "ringing"},
      {"connect twice", "outbound_connected", connect(kId), Kind::IllegalState, "connected"},
      {"connect other id", "outbound", connect("other"), Kind::CallNotFound, "calling"},
      {"answer inbound", "inbound", answer(kId), std::nullopt, "connected"},
      {"answer outbound", "outbound", answer(kId), Kind::IllegalState, "calling"},
      {"answer id in other case", "inbound", answer(upper), Kind::CallNotFound, "ringing"},
      {"reject inbound", "inbound", reject(kId), std::nullopt, ""},
      {"reject connected inbound", "inbound_connected", reject(kId), Kind::IllegalState,
       "connected"},
      {"reject outbound", "outbound", reject(kId), Kind::IllegalState, "calling"},
      {"finish connected", "outbound_connected", finish(kId), std::nullopt, ""},
      {"finish ringing", "inbound", finish(kId), std::nullopt, ""},
      {"finish other id", "inbound_connected", finish("stale"), Kind::CallNotFound, "connected"},
      {"finish no call", "empty", finish(kId), Kind::CallNotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows must not depend on each other, so each begins with an empty slot. A row from "empty"
    // matches none of the branches below and stays that way.
    slot_.reset();
    std::string_view from = c.from;
    if (from == "outbound" || from == "inbound") {
      start(from);
    } else if (from == "outbound_connected") {
      start_connected(kCallOutbound);
    } else if (from == "inbound_connected") {
      start_connected(kCallInbound);
    }
    CallSlot before = slot_;
    auto result = c.op(slot_, clock_);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *c.error);
      // Equality of the whole slot is a stronger check than the state name, so state_after is not
      // read for rows that expect an error.
      EXPECT_EQ(slot_, before) << "a failed operation changed the slot";
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    if (std::string_view(c.state_after).empty()) {
      EXPECT_FALSE(slot_);
    } else {
      ASSERT_TRUE(slot_);
      EXPECT_EQ(slot_->state, c.state_after);
    }
  }
}

TEST_F(CallManagerTest, ConnectAndAnswerStampTimesAndSdp) {
  start(kCallOutbound);
  // The 2,500 ms show up as the fraction in 10:00:02.500, while whole seconds are written without
  // a fraction, as in the start time checked above.
  clock_.advance(2500ms);
  auto connected = connect_outbound_call(slot_, clock_, kId, "answer-sdp");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->answered_at, "2026-03-01T10:00:02.500+00:00");
  EXPECT_EQ(connected->remote_sdp, "answer-sdp");
  EXPECT_EQ(*slot_, *connected);

  slot_.reset();
  start(kCallInbound);
  auto answered = answer_inbound_call(slot_, clock_, kId);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->remote_sdp, "offer-sdp") << "answering keeps the offer";
  EXPECT_TRUE(answered->answered_at);
}

TEST_F(CallManagerTest, RepinChangesOnlyTheDevice) {
  start(kCallOutbound);
  CallSlot before = slot_;
  // Repinning to the device the call already has succeeds and leaves the slot as it was.
  auto same = repin_call_device(slot_, kId, "12D3KooWdevA");
  ASSERT_TRUE(same);
  EXPECT_EQ(slot_, before);
  auto moved = repin_call_device(slot_, kId, "12D3KooWdevB");
  ASSERT_TRUE(moved);
  EXPECT_EQ(slot_->peer_device_peer_id, "12D3KooWdevB");
  // The same edit is made to the old copy, so the comparison fails if the repin touched any other
  // field.
  before->peer_device_peer_id = "12D3KooWdevB";
  EXPECT_EQ(slot_, before);
}

TEST_F(CallManagerTest, FinishedCallKeepsTheCallAsItStoodAndFreesTheSlot) {
  start_connected(kCallInbound);
  ActiveCall held = *slot_;
  clock_.advance(10s);
  auto finished = finish_call(slot_, clock_, kId, CallEndReason::HangupRemote);
  ASSERT_TRUE(finished);
  // The record keeps the call in its last state, here connected. The end is told by ended_at and
  // reason, not by a changed state.
  EXPECT_EQ(finished->call, held);
  EXPECT_EQ(finished->ended_at, "2026-03-01T10:00:10+00:00");
  EXPECT_EQ(finished->reason, CallEndReason::HangupRemote);
  // The first finish emptied the slot, so a repeated hangup finds no call and cannot end a later
  // one by accident.
  auto second = finish_call(slot_, clock_, kId, CallEndReason::HangupRemote);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Kind::CallNotFound);
  start(kCallOutbound);  // a new call at once

  // The outbound call started just above still fills the slot, so it has to be cleared before an
  // inbound one can ring.
  auto rejected = [&] {
    slot_.reset();
    start(kCallInbound);
    return reject_inbound_call(slot_, clock_, kId);
  }();
  ASSERT_TRUE(rejected);
  // reject_inbound_call takes no reason argument; it sets this one itself.
  EXPECT_EQ(rejected->reason, CallEndReason::RejectLocal);
}

TEST_F(CallManagerTest, ExpiryOnVirtualTime) {
  struct Case {
    const char* name;
    const char* from;
    std::chrono::milliseconds after;
    bool expires;
  };
  // The limit is inclusive: 89,900 ms after the start the call still rings, at 90,000 ms it
  // expires. Both unanswered states, calling and ringing, are subject to it.
  const Case cases[] = {
      {"ringing at 89.9 s", "inbound", 89900ms, false},
      {"ringing at exactly 90 s", "inbound", 90s, true},
      {"calling at 90 s", "outbound", 90s, true},
      {"calling long after", "outbound", 3600s, true},
      {"connected never", "inbound_connected", 3600s, false},
      {"no call", "empty", 3600s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.reset();
    // Undoes the advance made by the row before, so the rows share one start instant.
    clock_.set_wall(*core::parse_rfc3339("2026-03-01T10:00:00+00:00"));
    std::string_view from = c.from;
    if (from == "inbound_connected") {
      start_connected(kCallInbound);
    } else if (from != "empty") {
      start(from);
    }
    clock_.advance(c.after);
    auto expired = expire_unanswered_call(slot_, clock_, clock_.wall_now());
    EXPECT_EQ(expired.has_value(), c.expires);
    if (expired) {
      EXPECT_EQ(expired->reason, CallEndReason::NoAnswer);
      EXPECT_EQ(call_log_entry(*expired).end_reason, "no_answer");
      EXPECT_FALSE(slot_);
    } else if (from != "empty") {
      EXPECT_TRUE(slot_);
    }
  }
}

TEST_F(CallManagerTest, UnparsableStartNeverExpiresButCanBeFinished) {
  start(kCallInbound);
  // No age can be worked out from this text, so the call does not expire even an hour later.
  // Finishing it by id does not depend on the start time and still works.
  slot_->started_at = "yesterday";
  clock_.advance(3600s);
  EXPECT_FALSE(expire_unanswered_call(slot_, clock_, clock_.wall_now()));
  EXPECT_TRUE(finish_call(slot_, clock_, kId, CallEndReason::Error));
}

TEST_F(CallManagerTest, SignalsFromPeerMustComeFromTheCallsPeer) {
  // Another account that learnt the call id cannot answer, re-pin or end the call.
  start(kCallOutbound);
  CallSlot before = slot_;
  // The _from_peer forms also check the sender's key. A wrong key gives CallNotFound, the same
  // error as an unknown id.
  auto hijack = connect_outbound_call_from_peer(slot_, clock_, kOtherKey, kId, "evil-sdp");
  ASSERT_FALSE(hijack);
  EXPECT_EQ(hijack.error().kind(), Kind::CallNotFound);
  auto repin = repin_call_device_from_peer(slot_, kOtherKey, kId, "12D3KooWevil");
  ASSERT_FALSE(repin);
  auto end = finish_call_from_peer(slot_, clock_, kOtherKey, kId, CallEndReason::HangupRemote);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), Kind::CallNotFound);
  EXPECT_EQ(slot_, before);

  ASSERT_TRUE(repin_call_device_from_peer(slot_, kPeerKey, kId, "12D3KooWdevB"));
  auto ok = connect_outbound_call_from_peer(slot_, clock_, kPeerKey, kId, "answer-sdp");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->state, "connected");
  // The right key is not enough either: an id left over from an earlier call is refused and the
  // current call stays.
  auto stale =
      finish_call_from_peer(slot_, clock_, kPeerKey, "old-call", CallEndReason::RejectRemote);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(finish_call_from_peer(slot_, clock_, kPeerKey, kId, CallEndReason::HangupRemote));
  EXPECT_FALSE(slot_);
}

TEST(CallLogEntryTest, DurationTable) {
  struct Case {
    const char* name;
    const char* started;
    std::optional<const char*> answered;
    const char* ended;
    std::int64_t seconds;
  };
  // The duration runs from answer to end in whole seconds, rounded down: 10:00:05.300 to 10:00:36
  // is 30.7 s and gives 30. An answer later than the end makes the start count instead, so 60.9 s
  // gives 60, and a negative span gives 0. Offsets are honoured: 12:00:10+02:00 is 10:00:10 UTC,
  // 10 s before the end.
  const Case cases[] = {
      {"answered 30.7 s before the end", "2026-03-01T10:00:00+00:00",
       "2026-03-01T10:00:05.300+00:00", "2026-03-01T10:00:36+00:00", 30},
      {"never answered", "2026-03-01T10:00:00+00:00", std::nullopt, "2026-03-01T10:01:00+00:00", 0},
      {"answer after end: whole call", "2026-03-01T10:00:00+00:00", "2026-03-01T10:02:00+00:00",
       "2026-03-01T10:01:00.900+00:00", 60},
      {"answer after end, end before start", "2026-03-01T10:00:00+00:00",
       "2026-03-01T10:02:00+00:00", "2026-03-01T09:59:00+00:00", 0},
      {"unparsable answer", "2026-03-01T10:00:00+00:00", "soon", "2026-03-01T10:01:00+00:00", 0},
      {"other offset", "2026-03-01T10:00:00+00:00", "2026-03-01T12:00:10+02:00",
       "2026-03-01T10:00:20+00:00", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FinishedCall f;
    f.call.call_id = "id";
    f.call.started_at = c.started;
    if (c.answered) {
      f.call.answered_at = *c.answered;
    }
    f.ended_at = c.ended;
    f.reason = CallEndReason::HangupLocal;
    EXPECT_EQ(call_log_entry(f).duration_seconds, c.seconds);
  }
}

TEST(CallEndReasonTest, TextsRoundTripInOrder) {
  // The position in this array is the enumerator's numeric value, counted from 0. A new or moved
  // enumerator needs its text at the same position here.
  const char* texts[] = {
      "hangup_local",        "hangup_remote",        "reject_local", "reject_remote", "busy_remote",
      "no_microphone_local", "no_microphone_remote", "peer_offline", "unverified",    "no_answer",
      "identity_mismatch",   "dtls_timeout",         "network_drop", "lock_local",    "error"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto reason = static_cast<CallEndReason>(i);
    EXPECT_EQ(call_end_reason_text(reason), texts[i]);
    EXPECT_EQ(parse_call_end_reason(texts[i]), reason);
  }
  // Parsing is case-sensitive, and an unknown text gives no reason instead of a default.
  EXPECT_FALSE(parse_call_end_reason("Hangup_local"));
}

}  // namespace
}  // namespace halvo::p2p
