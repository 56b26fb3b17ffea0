// The ICE servers of a call's media: the order the TURN helper nodes are tried in for a peer,
// the health the page's outcome reports leave behind, the collection on virtual time with
// scripted nodes, and the whole question against real loopback TURN helpers.
#include <gtest/gtest.h>

#include <map>

#include "core/base64.h"
#include "crypto/random.h"
#include "p2p/calls/call_ice_servers.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/loopback_turn_helper.h"
#include "storage/db.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;

TurnCandidate candidate(int n) {
  return TurnCandidate{test_peer(n), {ma("/ip4/192.0.2." + std::to_string(n) + "/tcp/4001")}};
}

std::vector<int> numbers(const std::deque<TurnCandidate>& list) {
  std::vector<int> out;
  for (const auto& c : list) {
    for (int n = 1; n < 20; ++n) {
      if (c.peer == test_peer(n)) {
        out.push_back(n);
      }
    }
  }
  return out;
}

TEST(CallTurnOrder, WorkedNodesFirstThenUntriedThenFailedEachRotatedByTheCursor) {
  const PeerId peer = test_peer(100);
  using turn::WebRtcTurnOutcome;
  turn::TurnRouteHealth health;
  health.record(peer, test_peer(2), WebRtcTurnOutcome::Open, 5);    // worked
  health.record(peer, test_peer(4), WebRtcTurnOutcome::Failed, 5);  // failed
  health.record(peer, test_peer(6), WebRtcTurnOutcome::Failed, 5);  // failed twice
  health.record(peer, test_peer(6), WebRtcTurnOutcome::Failed, 5);
  health.record(peer, test_peer(7), WebRtcTurnOutcome::Open, 4);  // old epoch
  // Another peer's records do not count for this one.
  health.record(test_peer(101), test_peer(1), WebRtcTurnOutcome::Failed, 5);
  struct Row {
    std::uint64_t cursor;
    std::uint64_t epoch;
    std::vector<int> order;
  };
  const Row rows[] = {
      {0, 5, {2, 1, 3, 5, 7, 4, 6}},
      {1, 5, {2, 3, 5, 7, 1, 6, 4}},
      {6, 5, {2, 5, 7, 1, 3, 4, 6}},  // 6 mod 4 untried, 6 mod 2 failed
      {0, 6, {1, 2, 3, 4, 5, 6, 7}},  // a new network: every record is out of date
  };
  for (const Row& row : rows) {
    std::deque<TurnCandidate> list;
    for (int n = 1; n <= 7; ++n) {
      list.push_back(candidate(n));
    }
    EXPECT_EQ(numbers(order_turn_candidates(list, peer, row.cursor, health, row.epoch)), row.order)
        << "cursor " << row.cursor << " epoch " << row.epoch;
  }
  EXPECT_TRUE(order_turn_candidates({}, peer, 3, health, 5).empty());
}

class CallMediaArms : public DispatchHarness {
 protected:
  void done(int peer, std::vector<int> nodes) {
    std::vector<PeerId> list;
    for (int n : nodes) {
      list.push_back(test_peer(n));
    }
    dispatch(CallMediaTurnCredentialsDone{std::move(list), test_peer(peer)});
  }
  void report(int peer, bool connected) {
    dispatch(ReportCallMediaIceOutcome{test_peer(peer), core::Uuid::random_v4(), connected});
  }
  std::uint64_t cursor(int peer) {
    return state_->webrtc.turn_route_health.cursor(test_peer(peer));
  }
  std::optional<turn::TurnHealth> record(int peer, int node) {
    const auto* found = state_->webrtc.turn_route_health.find(test_peer(peer), test_peer(node));
    return found == nullptr ? std::nullopt : std::optional<turn::TurnHealth>(*found);
  }
  std::vector<int> next_order(int peer) {
    std::deque<TurnCandidate> list;
    for (int n = 1; n <= 5; ++n) {
      list.push_back(candidate(n));
    }
    return numbers(order_turn_candidates(list, test_peer(peer), cursor(peer),
                                         state_->webrtc.turn_route_health, state_->network_epoch));
  }
};

TEST_F(CallMediaArms, OutcomeReportsKeepHealthAndMoveThePeersCursorPastFailedNodes) {
  // No list recorded: a connected call changes nothing, a failed one still moves on by one.
  report(50, true);
  EXPECT_EQ(cursor(50), 0u);
  EXPECT_EQ(state_->webrtc.turn_route_health.entry_count(), 0u);
  report(50, false);
  EXPECT_EQ(cursor(50), 1u);

  // A failed call over nodes 2 and 3: the cursor moves by two, both rank after every untried
  // node, and the list is used up by the report.
  done(60, {2, 3});
  report(60, false);
  EXPECT_EQ(cursor(60), 2u);
  EXPECT_EQ(record(60, 2), (turn::TurnHealth{state_->network_epoch, 0, 1, true}));
  EXPECT_EQ(next_order(60), (std::vector<int>{5, 1, 4, 2, 3}));
  EXPECT_FALSE(state_->calls.media_turn_nodes.contains(test_peer(60)));
  report(60, true);
  EXPECT_EQ(record(60, 2)->open_count, 0u) << "a report without a list counts for no node";

  // A later connected call over node 3 brings it to the front; a second list for the same peer
  // replaces the first before any report.
  done(60, {1});
  done(60, {3});
  report(60, true);
  EXPECT_EQ(record(60, 3), (turn::TurnHealth{state_->network_epoch, 1, 1, false}));
  EXPECT_FALSE(record(60, 1).has_value());
  EXPECT_EQ(next_order(60).front(), 3);

  // Another network: the old records count as absent and restart from zero when next written.
  ++state_->network_epoch;
  EXPECT_EQ(next_order(60), (std::vector<int>{3, 4, 5, 1, 2}));
  done(60, {3});
  report(60, false);
  EXPECT_EQ(record(60, 3), (turn::TurnHealth{state_->network_epoch, 0, 1, true}));

  // The cursor saturates (the counters' saturation is the route health's own, tested there).
  (void)state_->webrtc.turn_route_health.advance_cursor(test_peer(70), ~std::uint64_t{0} - 1);
  done(70, {1, 2, 3});
  report(70, false);
  EXPECT_EQ(record(70, 1), (turn::TurnHealth{state_->network_epoch, 0, 1, true}));
  EXPECT_EQ(cursor(70), ~std::uint64_t{0});
}

// Scripted nodes on a virtual clock: each answer takes the time the row gives it.
struct ScriptedNode {
  std::chrono::milliseconds https_takes{0};
  std::optional<records::TurnCredentialsResponse> https;  // none: fails
  std::chrono::milliseconds direct_takes{0};
  std::optional<records::TurnCredentialsResponse> direct;
};

records::TurnCredentialsResponse grant(const std::string& url) {
  return {true, std::nullopt, "u", "c", {url}, 300};
}
records::TurnCredentialsResponse refusal(std::optional<std::string> reason) {
  records::TurnCredentialsResponse r;
  r.reason = std::move(reason);
  return r;
}

struct CollectionRun {
  CallTurnCollection result;
  std::vector<std::string> asked;  // "https 3" / "direct 3" with the limit in ms
};

CollectionRun run_collection(const std::vector<ScriptedNode>& nodes) {
  core::ManualClock clock{std::chrono::system_clock::time_point(1'800'000'000s)};
  std::map<PeerId, ScriptedNode> by_peer;
  std::deque<TurnCandidate> candidates;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    candidates.push_back(candidate(static_cast<int>(i) + 1));
    by_peer[test_peer(static_cast<int>(i) + 1)] = nodes[i];
  }
  CollectionRun run;
  auto answer = [&](const TurnCandidate& node, std::chrono::milliseconds limit, bool https) {
    const ScriptedNode& script = by_peer.at(node.peer);
    run.asked.push_back(std::string(https ? "https " : "direct ") +
                        std::to_string(numbers({node}).front()) + " " +
                        std::to_string(limit.count()));
    const auto takes = https ? script.https_takes : script.direct_takes;
    clock.advance(std::min(takes, limit));
    const auto& value = https ? script.https : script.direct;
    if (!value || takes > limit) {
      return core::Result<records::TurnCredentialsResponse>(
          core::fail(core::AppError::internal("no answer")));
    }
    return core::Result<records::TurnCredentialsResponse>(*value);
  };
  CallTurnAskers askers{[&](const TurnCandidate& n, const records::TurnCredentialsRequest&,
                            std::chrono::milliseconds limit) { return answer(n, limit, true); },
                        [&](const TurnCandidate& n, const records::TurnCredentialsRequest&,
                            std::chrono::milliseconds limit) { return answer(n, limit, false); }};
  const auto key = crypto::Ed25519KeyPair::generate();
  const auto request = records::sign_turn_credentials_request(core::base64_encode(key.public_key()),
                                                              key, clock.wall_now());
  run.result = collect_call_media_turn_credentials(
      {IceServerEntry{{"stun:192.0.2.12:3478"}, std::nullopt, std::nullopt}}, candidates, request,
      askers, clock);
  return run;
}

TEST(CallTurnCollect, AsksInOrderUnderItsDeadlineAndKeepsOnlyNewTurnServers) {
  const auto fail = std::nullopt;
  struct Row {
    const char* name;
    std::vector<ScriptedNode> nodes;
    std::vector<std::string> asked;
    std::vector<int> used;
    std::size_t entries;  // STUN included
  };
  const std::vector<Row> rows{
      {"no helper: the STUN list alone", {}, {}, {}, 1},
      {"HTTPS, else direct; a refusal over HTTPS is an answer, not a failure",
       {{0ms, fail, 0ms, grant("turn:a")},
        {0ms, refusal("quota"), 0ms, grant("turn:never")},
        {0ms, refusal(std::nullopt), 0ms, fail},
        {0ms, grant("turn:a"), 0ms, fail},  // the same URLs: not added, node not used
        {0ms, grant("turn:b"), 0ms, fail}},
       {"https 1 3000", "direct 1 3000", "https 2 3000", "https 3 3000", "https 4 3000",
        "https 5 3000"},
       {1, 5},
       3},
      {"three TURN servers end it",
       {{0ms, grant("turn:a"), 0ms, fail},
        {0ms, grant("turn:b"), 0ms, fail},
        {0ms, grant("turn:c"), 0ms, fail},
        {0ms, grant("turn:d"), 0ms, fail}},
       {"https 1 3000", "https 2 3000", "https 3 3000"},
       {1, 2, 3},
       4},
      {"each try gets at most what is left of the 10 s; the direct try is skipped once it is gone",
       {{3000ms, fail, 3000ms, fail},
        {2500ms, fail, 1000ms, grant("turn:b")},
        {1000ms, fail, 0ms, grant("turn:never")},
        {0ms, grant("turn:never"), 0ms, fail}},
       {"https 1 3000", "direct 1 3000", "https 2 3000", "direct 2 1500", "https 3 500"},
       {2},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = run_collection(row.nodes);
    EXPECT_EQ(run.asked, row.asked);
    std::vector<int> used;
    for (const auto& p : run.result.turn_nodes) {
      used.push_back(numbers({TurnCandidate{p, {}}}).front());
    }
    EXPECT_EQ(used, row.used);
    ASSERT_EQ(run.result.ice_servers.size(), row.entries);
    EXPECT_EQ(run.result.ice_servers.front().urls,
              std::vector<std::string>{"stun:192.0.2.12:3478"});
  }
}

// The unlocked profile whose identity signs the credentials requests.
class SignedProfile : public ProfileRuntimeView {
 public:
  core::Result<bool> unlocked() const override { return true; }
  core::Result<bool> in_call() const override { return false; }
  core::Result<std::optional<storage::UnlockedSession>> session() const override {
    return std::optional<storage::UnlockedSession>(
        storage::UnlockedSession{"Me", "pid", core::base64_encode(own_.public_key()), "fp",
                                 own_.clone(), crypto::SecretBytes(crypto::random_bytes(32))});
  }

 private:
  crypto::Ed25519KeyPair own_ = crypto::Ed25519KeyPair::generate();
};

class CallIceServerQuestion : public DispatchHarness {
 protected:
  using Answer = core::Result<std::vector<IceServerEntry>>;

  // The next command the node posted to itself, within a real-time bound.
  std::optional<NodeCommand> posted() {
    auto got = receiver_->recv_for(10s);
    return got ? std::optional<NodeCommand>(std::move(*got)) : std::nullopt;
  }
};

TEST_F(CallIceServerQuestion, ALockedProfileIsRefusedAndNoHelperGivesTheStunListAlone) {
  auto locked = ask<Answer>();
  dispatch(GetCallIceServers{std::move(locked.sender), test_peer(9)});
  auto refused = locked.answer();
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().kind(), core::AppErrorKind::ProfileLocked);

  ctx_->profile = std::make_shared<SignedProfile>();
  {
    auto db = storage::open_db(dir_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->set_app_meta(kStunServerSetting, "stun:192.0.2.12:3478"));
  }
  auto asked = ask<Answer>();
  dispatch(GetCallIceServers{std::move(asked.sender), test_peer(9)});
  auto list = asked.slot.wait_for(10s);
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(list->has_value());
  EXPECT_EQ(**list,
            (std::vector<IceServerEntry>{{{"stun:192.0.2.12:3478"}, std::nullopt, std::nullopt}}));
  auto reported = posted();
  ASSERT_TRUE(reported.has_value());
  auto* done = std::get_if<CallMediaTurnCredentialsDone>(&*reported);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->peer, test_peer(9));
  EXPECT_TRUE(done->turn_nodes.empty());
}

// The node's own collection thread against real helpers on loopback (the stored-helper listing
// leaves loopback addresses out, so the test hands the helpers in after the store was read).
TEST_F(CallIceServerQuestion, RealHelpersGrantRefuseAndTheReportFeedsTheNextCall) {
  using Mode = LoopbackTurnHelper::Mode;
  LoopbackTurnHelper refusing(Mode::Refuse);
  LoopbackTurnHelper granting(Mode::Grant, "turn:192.0.2.40:3478?transport=udp");
  LoopbackTurnHelper same_urls(Mode::Grant, "turn:192.0.2.40:3478?transport=udp");
  LoopbackTurnHelper other(Mode::Grant, "turns:192.0.2.41:5349");
  std::deque<TurnCandidate> helpers;
  for (auto* helper : {&refusing, &granting, &same_urls, &other}) {
    ASSERT_TRUE(helper->address().has_value());
    helpers.push_back(TurnCandidate{helper->peer(), {*helper->address()}});
  }
  ctx_->profile = std::make_shared<SignedProfile>();
  const PeerId peer = test_peer(9);
  const std::vector<IceServerEntry> stun{{{"stun:192.0.2.12:3478"}, std::nullopt, std::nullopt}};

  auto asked = ask<Answer>();
  begin_call_media_turn_collection(*ctx_, GetCallIceServers{std::move(asked.sender), peer}, stun,
                                   helpers, thread_call_turn_collector(ctx_->helper_https));
  auto list = asked.slot.wait_for(20s);
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(list->has_value()) << (*list).error().debug();
  ASSERT_EQ((*list)->size(), 3u);
  EXPECT_EQ((**list)[1], (IceServerEntry{{"turn:192.0.2.40:3478?transport=udp"}, "u", "c"}));
  EXPECT_EQ((**list)[2].urls, std::vector<std::string>{"turns:192.0.2.41:5349"});
  for (auto* helper : {&refusing, &granting, &same_urls, &other}) {
    EXPECT_EQ(helper->signed_requests(), 1) << "each helper checked one signed request";
  }
  auto reported = posted();
  ASSERT_TRUE(reported.has_value());
  ASSERT_TRUE(std::holds_alternative<CallMediaTurnCredentialsDone>(*reported));
  EXPECT_EQ(std::get<CallMediaTurnCredentialsDone>(*reported).turn_nodes,
            (std::vector<PeerId>{granting.peer(), other.peer()}));

  // The call's media failed: the next question for this peer tries the two untried helpers
  // first (rotated by the new cursor, 2) and the failed ones last.
  dispatch(std::move(*reported));
  dispatch(ReportCallMediaIceOutcome{peer, core::Uuid::random_v4(), false});
  EXPECT_EQ(state_->webrtc.turn_route_health.cursor(peer), 2u);
  auto next = order_turn_candidates(helpers, peer, 2, state_->webrtc.turn_route_health,
                                    state_->network_epoch);
  std::vector<PeerId> order;
  for (const auto& c : next) {
    order.push_back(c.peer);
  }
  EXPECT_EQ(order, (std::vector<PeerId>{refusing.peer(), same_urls.peer(), granting.peer(),
                                        other.peer()}));
}

}  // namespace
}  // namespace halvo::p2p::testing
