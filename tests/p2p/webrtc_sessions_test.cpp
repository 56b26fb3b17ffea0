// The pieces of the WebRTC data route that need no node: the bounded workers its blocking work
// runs on, the connection set-up of each side, the waiters of chunks sent again, and one TURN
// node's answer (a refusal included) on its way into the credential collection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "crypto/signature.h"
#include "p2p/base/node_state.h"
#include "p2p/base/turn_collection.h"
#include "p2p/calls/call_ice_servers.h"
#include "p2p/captured_log.h"
#include "p2p/loopback_turn_helper.h"
#include "p2p/node_fixture.h"
#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/session_config.h"
#include "p2p/webrtc/turn_credentials_fetch.h"
#include "p2p/webrtc/webrtc_workers.h"
#include "records/turn_credentials.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;

// A job that holds its worker thread until it is let go.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// One thread, one waiting place: a second waiting job is refused with an error value at once,
// and stopping with a job still waiting drops it unrun (its captures go) and joins the thread.
TEST(WebRtcWorkers, AFullKitRefusesAndAStopDropsWhatWaits) {
  auto kit = make_webrtc_workers(1, 1);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(post_webrtc_work(*kit, [&] {
                gate.wait();
                ++ran;
              }).has_value());
  gate.wait_entered();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watched = held;
  ASSERT_TRUE(post_webrtc_work(*kit, [&ran, held = std::move(held)] { ran += *held; }).has_value());

  auto refused_capture = std::make_shared<int>(1);
  std::weak_ptr<int> refused_watch = refused_capture;
  auto full = post_webrtc_work(*kit, [c = std::move(refused_capture)] { (void)c; });
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().detail(), kWebRtcWorkQueueFull);
  EXPECT_TRUE(refused_watch.expired());  // the refused job is gone, not kept

  kit->stop();
  EXPECT_TRUE(watched.expired());  // the waiting job went with the stop, unrun
  gate.open();
  kit->join();
  EXPECT_EQ(ran.load(), 1);
  auto stopped = post_webrtc_work(*kit, [] {});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().detail(), kWebRtcWorkersStopped);
}

// The answering side waits 205 s in "disconnected" before ICE reports "failed"; the offering side
// keeps the stack's default. Both carry the ICE servers in their order.
TEST(WebRtcSessionConfig, TheAnsweringSideWaitsLongerForIce) {
  const std::vector<IceServerEntry> servers{{{"stun:192.0.2.1:3478"}, std::nullopt, std::nullopt},
                                            {{"turn:192.0.2.2:3478"}, "u", "c"}};
  const auto offerer = data_session_config(SessionRole::Offerer, servers);
  const auto answerer = data_session_config(SessionRole::Answerer, servers);
  EXPECT_EQ(answerer.ice_failed_timeout, std::chrono::milliseconds(205'000));
  EXPECT_EQ(offerer.ice_failed_timeout, webrtc::PeerConnectionConfig{}.ice_failed_timeout);
  for (const auto* config : {&offerer, &answerer}) {
    ASSERT_EQ(config->ice_servers.size(), 2u);
    EXPECT_EQ(config->ice_servers[1].urls, std::vector<std::string>{"turn:192.0.2.2:3478"});
  }
  EXPECT_EQ(configured_relays_text({}), "");
  EXPECT_EQ(configured_relays_text({test_peer(1), test_peer(2)}),
            test_peer(1).to_string() + "," + test_peer(2).to_string());
}

// A chunk sent again on the same session (its stream rewound) replaces the waiter of the first
// send, whose caller sees a closed slot; the answer goes to the second send. A direct request
// repeated within the waiter's life is still refused.
TEST(WebRtcWaiters, AChunkSentAgainReplacesItsOlderWaiter) {
  WebRtcWaiters waiters;
  const core::Uuid session = core::Uuid::random_v4();
  const auto now = Instant{} + 100s;
  auto [first_sender, first_slot] = core::make_reply_slot<core::Result<FileChunkSent>>();
  auto [second_sender, second_slot] = core::make_reply_slot<core::Result<FileChunkSent>>();
  WebRtcWaiters::ChunkWaiter first{std::move(first_sender), FileChunkRouteLease{1, 4, {}}};
  WebRtcWaiters::ChunkWaiter second{std::move(second_sender), FileChunkRouteLease{2, 4, {}}};
  ASSERT_TRUE(waiters.add_chunk(session, "t1", 3, first, now));
  ASSERT_TRUE(waiters.add_chunk(session, "t1", 3, second, now + 5s));
  EXPECT_EQ(waiters.size(), 1u);
  auto dropped = first_slot.try_take();
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), core::ReplyError::SenderDropped);

  auto taken = waiters.take_chunk(session, "t1", 3);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->lease.network_epoch, 2u);
  records::FileChunkResponse response;
  response.transfer_id = "t1";
  response.chunk_index = 3;
  (void)taken->reply.send(FileChunkSent{response, taken->lease});
  auto answered = second_slot.try_take();
  ASSERT_TRUE(answered.has_value());
  ASSERT_TRUE(answered->has_value());
  EXPECT_EQ((*answered)->response.chunk_index, 3);

  auto [d1, s1] = core::make_reply_slot<WebRtcDirectOutcome>();
  auto [d2, s2] = core::make_reply_slot<WebRtcDirectOutcome>();
  ASSERT_TRUE(waiters.add_direct(session, "m1", d1, now));
  EXPECT_FALSE(waiters.add_direct(session, "m1", d2, now + 1s));
}

records::TurnCredentialsRequest signed_turn_request() {
  const auto account = crypto::Ed25519KeyPair::generate();
  return records::sign_turn_credentials_request(core::base64_encode(account.public_key()), account,
                                                std::chrono::system_clock::now());
}

TurnCredentialsResponse refusal(std::string reason) {
  TurnCredentialsResponse answer;
  answer.reason = std::move(reason);
  return answer;
}

// One ask of a TURN node: HTTPS first; the direct request only when HTTPS brought no answer. A
// refusal is an answer, with its reason, wherever it came from.
TEST(TurnAsk, ARefusalIsAnAnswerAndIsNotAskedAgain) {
  using Answer = core::Result<TurnCredentialsResponse>;
  const TurnCredentialsResponse grant{true, std::nullopt, "u", "c", {"turn:192.0.2.9:3478"}, 60};
  const Answer unreachable = core::fail(core::AppError(core::AppErrorKind::PeerNotReachable));
  const Answer timed_out =
      core::fail(core::AppError::internal("direct TURN credentials request timed out"));
  struct Row {
    const char* name;
    Answer https;
    Answer direct;
    int direct_calls;
    std::variant<TurnCredentialsResponse, std::string> outcome;
  };
  const std::vector<Row> rows{
      {"granted over HTTPS", grant, grant, 0, grant},
      {"refused over HTTPS", refusal("quota"), grant, 0, refusal("quota")},
      {"no HTTPS endpoint, granted directly", unreachable, grant, 1, grant},
      {"no HTTPS endpoint, refused directly", unreachable, refusal("quota"), 1, refusal("quota")},
      {"neither answers", unreachable, timed_out, 1,
       std::string("direct TURN credentials request timed out")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int https_calls = 0;
    int direct_calls = 0;
    TurnAskSteps steps{[&] {
                         ++https_calls;
                         return row.https;
                       },
                       [&] {
                         ++direct_calls;
                         return row.direct;
                       }};
    const auto outcome = ask_turn_node_with(steps, TurnAskParty{false, test_peer(1)}, test_peer(9));
    EXPECT_EQ(https_calls, 1);
    EXPECT_EQ(direct_calls, row.direct_calls);
    EXPECT_EQ(outcome, row.outcome);
  }
}

// A real TURN node refusing with "quota" over the direct request: it is asked once, and the
// collection goes on with "quota" as the reason, not as a failed request.
TEST(TurnAsk, ADirectRefusalKeepsItsReasonInTheCollection) {
  LoopbackTurnHelper helper(LoopbackTurnHelper::Mode::Refuse);
  ASSERT_TRUE(helper.address().has_value());
  const auto request = signed_turn_request();
  const auto outcome = ask_turn_node(helper.peer(), {*helper.address()}, request, HttpsSettings{},
                                     TurnAskParty{false, test_peer(1)});
  EXPECT_EQ(helper.signed_requests(), 1);
  ASSERT_TRUE(std::holds_alternative<TurnCredentialsResponse>(outcome));
  EXPECT_EQ(std::get<TurnCredentialsResponse>(outcome), refusal("quota"));

  for (const bool inbound : {false, true}) {
    SCOPED_TRACE(inbound ? "answer's collection" : "offer's collection");
    TurnCollectionContext context{
        inbound, test_peer(1), {},      std::nullopt, {}, default_stun_ice_servers(),
        {},      std::nullopt, request, std::nullopt};
    ASSERT_TRUE(start_turn_collection(context, {TurnCandidate{helper.peer(), {*helper.address()}}})
                    .ask_next);
    const auto step =
        apply_turn_credentials_result(context, outcome, std::chrono::system_clock::now());
    EXPECT_FALSE(step.ask_next);
    EXPECT_EQ(step.reason, "quota");
  }
}

// The debug line of a failed HTTPS request names the side the collection works for, as the
// offer's and the answer's collections each log it.
TEST(TurnAsk, TheFailedHttpsLineNamesTheCollectionsSide) {
  struct Row {
    bool inbound;
    std::string message;
    std::string field;
  };
  const std::vector<Row> rows{
      {false, "webrtc HTTPS TURN credentials failed; trying direct probe", "target_peer_id="},
      {true, "inbound webrtc answer HTTPS TURN credentials failed; trying direct probe",
       "offer_sender_peer_id="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    CapturedLog log;
    TurnAskSteps steps{[] {
                         return core::Result<TurnCredentialsResponse>(
                             core::fail(core::AppError::internal("connect failed")));
                       },
                       [] { return core::Result<TurnCredentialsResponse>(refusal("quota")); }};
    (void)ask_turn_node_with(steps, TurnAskParty{row.inbound, test_peer(1)}, test_peer(9));
    const std::string line = log.line_with(row.message);
    ASSERT_FALSE(line.empty()) << log.text();
    EXPECT_NE(line.find(" DEBUG "), std::string::npos) << line;
    EXPECT_NE(line.find(row.field + test_peer(1).to_string()), std::string::npos) << line;
    EXPECT_NE(line.find("turn_peer_id=" + test_peer(9).to_string()), std::string::npos) << line;
    EXPECT_NE(line.find("https_err=\"connect failed\""), std::string::npos) << line;
    if (row.inbound) {  // the offer's text is not written for an answer
      EXPECT_TRUE(log.line_with(rows[0].message).empty()) << log.text();
    }
  }
}

// The TURN health line names each outcome by its diagnostic name.
TEST(TurnHealth, TheLineNamesTheOutcomeOpenOrFailed) {
  core::ManualClock clock{test_time()};
  NodeState state(clock, {});
  for (const bool success : {true, false}) {
    SCOPED_TRACE(success ? "opened" : "failed");
    CapturedLog log;
    update_webrtc_turn_health(state, test_peer(1), {test_peer(40)}, success);
    const std::string line = log.line_with("connection manager updated WebRTC TURN health");
    ASSERT_FALSE(line.empty()) << log.text();
    EXPECT_NE(line.find(success ? "outcome=Open" : "outcome=Failed"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace halvo::p2p::testing
