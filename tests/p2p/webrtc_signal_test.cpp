// Inbound WebRTC signals over a fixture node: a real (unconnected) swarm's strand, a real profile
// database, the blocking pool and virtual time. Signals are built and signed as a contact's node
// would; the test reads back the response and the node's data sessions.

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/active_proxy.h"
#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "libp2p/swarm.h"
#include "p2p/base/ice_servers.h"
#include "p2p/base/session_events.h"
#include "p2p/captured_log.h"
#include "p2p/dispatch/webrtc_commands.h"
#include "p2p/handler_fixture.h"
#include "p2p/handlers/webrtc_signal.h"
#include "p2p/node/runtime.h"
#include "p2p/node/webrtc_session_events.h"
#include "p2p/node_fixture.h"
#include "p2p/webrtc/data_channel_handlers.h"
#include "p2p/webrtc/data_route.h"
#include "p2p/webrtc/data_sessions.h"
#include "p2p/webrtc/session_upkeep.h"
#include "p2p/webrtc/signal_admission.h"
#include "p2p/webrtc/signal_cache.h"
#include "p2p/webrtc/signal_deposit.h"
#include "p2p/webrtc/signal_submission.h"
#include "p2p/webrtc/turn_requests.h"
#include "p2p/webrtc/webrtc_workers.h"
#include "records/signal_signing.h"
#include "records/webrtc_signal_response.h"
#include "storage/db.h"
#include "storage/identity.h"
#include "storage/outbox.h"
#include "turn/route_health.h"
#include "webrtc/dtls_fingerprint_signature.h"
#include "webrtc/net/turn_server_fixture.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;

struct Remote {
  explicit Remote(PeerId p) : peer(std::move(p)) {}
  crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
  PeerId peer;
  [[nodiscard]] std::string key_text() const { return core::base64_encode(key.public_key()); }
};

// A description with a sha-256 fingerprint line, enough for the fingerprint signature.
constexpr const char* kSdp =
    "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
    "88:99\r\n";

class WebRtcSignalTest : public HandlerFixture {
 public:
  WebRtcSignalTest() {
    add_remote_contact("c-alice", alice_, "verified");
    add_remote_contact("c-carol", carol_, "verified");
    add_remote_contact("c-mallory", mallory_, "pending");
  }

  // The node state goes before the swarm closes.
  ~WebRtcSignalTest() override {
    ctx_.reset();
    state_.reset();
  }

  // Runs a coroutine to its end on the swarm's strand.
  void run_to_end(const std::function<Task<void>()>& make) {
    (void)run<bool>([&]() -> Task<bool> {
      auto task = make();
      co_await std::move(task);
      co_return true;
    });
  }

  void add_remote_contact(const std::string& id, const Remote& r, const std::string& trust) {
    exec(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('" +
        id + "', 'enc', '" + r.peer.to_string() + "', '" + r.key_text() + "', 'fp', '[]', '" +
        trust + "', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
  }

  std::optional<records::WebRtcSignalResponse> deliver(const PeerId& from,
                                                       const records::WebRtcSignal& signal,
                                                       bool with_channel = true) {
    std::optional<libp2p::ResponseChannel> channel;
    if (with_channel) {
      channel = libp2p::ResponseChannel{0, 1};
    }
    return run<std::optional<records::WebRtcSignalResponse>>(
        [&] { return evaluate_inbound_webrtc_signal(*ctx_, from, signal, channel); });
  }

  static records::WebRtcSignal offer(const Remote& from, const core::Uuid& id,
                                     std::string sdp = kSdp, std::uint16_t version = 1) {
    auto sig = webrtc::sign_webrtc_dtls_fingerprint(id, sdp, from.key);
    core::Bytes bytes = sig ? core::Bytes(sig->begin(), sig->end()) : core::Bytes(64, 0);
    return records::sign_webrtc_signal(
        from.key_text(), from.key,
        records::WebRtcSignalOffer{id, std::move(sdp), std::move(bytes), version});
  }
  static records::WebRtcSignal answer(const Remote& from, const core::Uuid& id) {
    auto sig = webrtc::sign_webrtc_dtls_fingerprint(id, kSdp, from.key);
    return records::sign_webrtc_signal(
        from.key_text(), from.key,
        records::WebRtcSignalAnswer{id, kSdp, core::Bytes(sig->begin(), sig->end())});
  }
  static records::WebRtcSignal close(const Remote& from, const core::Uuid& id) {
    return records::sign_webrtc_signal(from.key_text(), from.key,
                                       records::WebRtcSignalClose{id, {}});
  }

  // An offered session of this node to `to`, whose answer has arrived already (so applying a
  // further answer starts nothing).
  void add_offered_session(const Remote& to, const core::Uuid& id) {
    DataSession session;
    session.shared = std::make_shared<DataSessionShared>(id, to.peer);
    session.created_at = clock_.monotonic_now();
    session.role = SessionRole::Offerer;
    session.remote_answer_applied = true;
    webrtc_route(*ctx_).sessions[id] = std::move(session);
  }
  bool has_session(const core::Uuid& id) { return webrtc_route(*ctx_).session(id) != nullptr; }

  Remote alice_{test_peer(1)};
  Remote carol_{test_peer(3)};
  Remote mallory_{test_peer(5)};
};

// Every way a signal is refused before it touches a session, and the sessions it may touch only
// when the sender owns them.
TEST_F(WebRtcSignalTest, AdmissionTable) {
  const core::Uuid alices = core::Uuid::random_v4();
  const core::Uuid carols = core::Uuid::random_v4();
  add_offered_session(alice_, alices);
  add_offered_session(carol_, carols);

  auto tampered = offer(alice_, core::Uuid::random_v4());
  std::get<records::WebRtcSignalOffer>(tampered.body).sdp += "a=x\r\n";

  struct Row {
    const char* name;
    PeerId from;
    records::WebRtcSignal signal;
    bool accepted;
    std::string reason;
  };
  const std::vector<Row> rows{
      {"bad signature", alice_.peer, tampered, false, "invalid_signature"},
      {"key of no contact", test_peer(7), offer(Remote(test_peer(7)), core::Uuid::random_v4()),
       false, "unverified"},
      {"contact not verified", mallory_.peer, offer(mallory_, core::Uuid::random_v4()), false,
       "unverified"},
      {"verified key from another peer", carol_.peer, offer(alice_, core::Uuid::random_v4()), false,
       "unverified"},
      {"answer to another peer's session", alice_.peer, answer(alice_, carols), false,
       "session_not_found"},
      {"answer to an unknown session", alice_.peer, answer(alice_, core::Uuid::random_v4()), false,
       "session_not_found"},
      {"answer to the own session", alice_.peer, answer(alice_, alices), true, ""},
      {"offer of another protocol version", alice_.peer,
       offer(alice_, core::Uuid::random_v4(), kSdp, 2), false, "unsupported_version"},
      {"offer whose description has no fingerprint", alice_.peer,
       offer(alice_, core::Uuid::random_v4(), "v=0\r\ns=-\r\n"), false, "invalid_media_identity"},
      {"offer reusing another peer's session id", alice_.peer, offer(alice_, carols), false,
       "session_exists"},
      {"close of another peer's session", alice_.peer, close(alice_, carols), true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto response = deliver(row.from, row.signal);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->session_id, records::webrtc_signal_session(row.signal.body));
    EXPECT_EQ(response->accepted, row.accepted);
    EXPECT_EQ(response->reason.value_or(""), row.reason);
    EXPECT_FALSE(response->signal.has_value());
  }
  // Carol's session survived Alice's close and offer; Alice's own close ends hers.
  EXPECT_TRUE(has_session(carols));
  EXPECT_TRUE(has_session(alices));
  EXPECT_TRUE(deliver(alice_.peer, close(alice_, alices))->accepted);
  EXPECT_FALSE(has_session(alices));
}

// One peer holds a bounded number of sessions: its further offers are refused.
TEST_F(WebRtcSignalTest, OffersPastThePeersSessionLimitAreRefused) {
  for (std::size_t i = 0; i < kMaxWebRtcSessionsPerPeer; ++i) {
    add_offered_session(alice_, core::Uuid::random_v4());
  }
  auto response = deliver(alice_.peer, offer(alice_, core::Uuid::random_v4()));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->reason.value_or(""), "data_channel_unavailable");
  EXPECT_EQ(webrtc_route(*ctx_).session_count(), kMaxWebRtcSessionsPerPeer);
}

TEST_F(WebRtcSignalTest, LockedProfileRefusesEveryKind) {
  profile_->locked_ = true;
  const core::Uuid id = core::Uuid::random_v4();
  for (const auto& signal : {offer(alice_, id), answer(alice_, id), close(alice_, id)}) {
    auto response = deliver(alice_.peer, signal);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->reason.value_or(""), "profile_locked");
  }
}

// While an outbound proxy is in force no signal is taken and no data session is opened: ICE
// and TURN would send around the proxy.
TEST_F(WebRtcSignalTest, AProxyInForceRefusesSignalsAndOpensNoSession) {
  auto proxy = std::make_shared<core::ProxyConfig>();
  proxy->id = "p";
  proxy->host = "127.0.0.1";
  proxy->port = 1080;
  core::ActiveProxy::instance().set(proxy);
  const core::Uuid id = core::Uuid::random_v4();
  for (const auto& signal : {offer(alice_, id), answer(alice_, id), close(alice_, id)}) {
    auto response = deliver(alice_.peer, signal);
    ASSERT_TRUE(response.has_value());
    EXPECT_FALSE(response->accepted);
    EXPECT_EQ(response->reason.value_or(""), kWebRtcRefusedUnderProxy);
  }
  EXPECT_FALSE(has_session(id));

  auto [sender, slot] = core::make_reply_slot<WebRtcDirectOutcome>();
  SendWebRtcDirect command{std::move(sender), {}, records::DirectRequest{}, alice_.peer, false};
  run_to_end([&] { return send_webrtc_direct(*ctx_, std::move(command)); });
  auto outcome = slot.try_take();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<WebRtcDirectOutcome::NotAttempted>(outcome->value));
  EXPECT_TRUE(webrtc_route(*ctx_).sessions.empty());
  EXPECT_TRUE(webrtc_route(*ctx_).queued.empty());
  core::ActiveProxy::instance().set(nullptr);
}

// An offer starts an answer (the response follows once gathered); the same offer again changes
// nothing, another offer for the same session is refused, and after 90 s an offer for the pair
// is stale.
TEST_F(WebRtcSignalTest, RepeatedAndStaleOffers) {
  exec(
      "INSERT INTO app_meta (key, value, updated_at) VALUES ('webrtc_stun_server', "
      "'stun:127.0.0.1:9', '2026-03-01T10:00:00+00:00')");
  const core::Uuid id = core::Uuid::random_v4();
  const auto first = offer(alice_, id);
  EXPECT_FALSE(deliver(alice_.peer, first).has_value());  // answered once gathered
  ASSERT_TRUE(has_session(id));

  auto again = deliver(alice_.peer, first);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->accepted);
  EXPECT_FALSE(again->signal.has_value());

  // The same session offered afresh (new signature) while it exists.
  auto fresh = offer(alice_, id, std::string(kSdp) + "a=setup:actpass\r\n");
  EXPECT_EQ(deliver(alice_.peer, fresh)->reason.value_or(""), "session_exists");

  clock_.advance(91s);
  auto late = offer(alice_, id, std::string(kSdp) + "a=late\r\n");
  EXPECT_EQ(deliver(alice_.peer, late)->reason.value_or(""), kStaleSignal);
  // An offer without a channel to answer on (embedded in a response) is never taken.
  EXPECT_EQ(
      deliver(alice_.peer, offer(alice_, core::Uuid::random_v4()), false)->reason.value_or(""),
      "data_channel_unavailable");
}

// The open policy of SendWebRtcDirect, with sessions placed in the route by hand.
TEST_F(WebRtcSignalTest, DirectSendPolicy) {
  auto& route = webrtc_route(*ctx_);
  auto post = [&](const Remote& to, std::string message_id, bool existing_only) {
    auto [sender, slot] = core::make_reply_slot<WebRtcDirectOutcome>();
    records::DirectRequest request;
    request.message_id = std::move(message_id);
    SendWebRtcDirect command{std::move(sender), {}, request, to.peer, existing_only};
    run_to_end([&] { return send_webrtc_direct(*ctx_, std::move(command)); });
    return std::move(slot);
  };
  auto deferred = [](core::ReplySlot<WebRtcDirectOutcome>& slot) {
    auto answer = slot.try_take();
    EXPECT_TRUE(answer.has_value());
    auto* d = answer ? std::get_if<WebRtcDirectOutcome::Deferred>(&answer->value) : nullptr;
    return d ? std::optional<WebRtcDirectOutcome::Deferred>(*d) : std::nullopt;
  };

  // Nothing open and only an open channel allowed: not attempted, nothing queued.
  auto only = post(alice_, "m0", true);
  auto only_answer = only.try_take();
  ASSERT_TRUE(only_answer.has_value());
  EXPECT_TRUE(std::holds_alternative<WebRtcDirectOutcome::NotAttempted>(only_answer->value));
  EXPECT_TRUE(route.queued.empty());

  // A session still opening: sends queue behind it, and the same message replaces its older
  // copy, whose asker sees its slot closed.
  const core::Uuid opening = core::Uuid::random_v4();
  add_offered_session(alice_, opening);
  auto first = post(alice_, "m1", false);
  auto second = post(alice_, "m1", false);
  auto third = post(alice_, "m2", false);
  EXPECT_EQ(first.try_take().error(), core::ReplyError::SenderDropped);
  EXPECT_EQ(route.queued[alice_.peer].size(), 2u);

  // Its ICE fails: the next send prunes it, cools Alice down and defers what was queued.
  route.session(opening)->shared->ice_state.store(webrtc::IceState::Failed);
  auto after = post(alice_, "m3", false);
  EXPECT_FALSE(has_session(opening));
  for (auto* slot : {&second, &third}) {
    auto d = deferred(*slot);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->reason, WebRtcDeferReason::Cooldown);
    EXPECT_EQ(d->retry_wait_seconds, 90u);
  }
  auto cooled = deferred(after);
  ASSERT_TRUE(cooled.has_value());
  EXPECT_EQ(cooled->reason, WebRtcDeferReason::Cooldown);
  EXPECT_GE(cooled->retry_wait_seconds, 89u);

  // The same cool-down 60 s later leaves its remaining whole seconds; three opens that never
  // opened a channel exhaust the budget.
  clock_.advance(60s);
  auto later_slot = post(alice_, "m4", false);
  auto later = deferred(later_slot);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->retry_wait_seconds, 30u);
  route.open_attempts[carol_.peer] = kWebRtcOpenBudget;
  auto budget = post(carol_, "m5", false);
  auto spent = deferred(budget);
  ASSERT_TRUE(spent.has_value());
  EXPECT_EQ(spent->reason, WebRtcDeferReason::BudgetExhausted);
  EXPECT_EQ(spent->retry_wait_seconds, 0u);

  // A new network epoch (the return from the background) starts the budgets, the cool-downs and
  // the bridge-recovery kick's spacing again, as the refusal's retry condition says.
  ASSERT_TRUE(route.cooldowns.contains(alice_.peer));
  state_->bridge.last_recovery_kick = clock_.monotonic_now();
  state_->backgrounded = true;
  state_->return_to_foreground();
  EXPECT_TRUE(route.cooldowns.empty());
  EXPECT_TRUE(route.open_attempts.empty());
  EXPECT_FALSE(state_->bridge.last_recovery_kick.has_value());
  auto renewed = post(carol_, "m6", false);
  if (auto answer = renewed.try_take()) {
    const auto* d = std::get_if<WebRtcDirectOutcome::Deferred>(&answer->value);
    EXPECT_TRUE(d == nullptr || d->reason != WebRtcDeferReason::BudgetExhausted);
  }
  EXPECT_EQ(route.open_attempts[carol_.peer], 1u) << "counted again from the start";
}

// The node's idle pacing and its in-flight check read the route's own tables: a session being
// set up, a send queued behind it and an own signal in a mailbox each keep the node busy.
TEST_F(WebRtcSignalTest, TheRoutesWorkKeepsTheNodeFromIdlePacing) {
  state_->backgrounded = true;
  EXPECT_TRUE(state_->idle_round_due(false)) << "no route made yet";
  auto& route = webrtc_route(*ctx_);
  EXPECT_TRUE(state_->idle_round_due(false)) << "an empty route";
  EXPECT_TRUE(state_->has_no_work_in_flight());

  struct Row {
    const char* what;
    std::function<void()> start;
    std::function<void()> end;
    bool in_flight;
  };
  const core::Uuid id = core::Uuid::random_v4();
  const std::vector<Row> rows = {
      {"a session being set up", [&] { add_offered_session(alice_, id); },
       [&] { route.sessions.clear(); }, false},
      {"a target waiting for its TURN credentials", [&] { route.preparing.insert(alice_.peer); },
       [&] { route.preparing.clear(); }, false},
      {"an answer waiting for TURN credentials",
       [&] { route.answers_awaiting_turn.emplace(id, alice_.peer); },
       [&] { route.answers_awaiting_turn.clear(); }, false},
      {"an own signal sent", [&] { route.signal_requests.emplace(7, id); },
       [&] { route.signal_requests.clear(); }, true},
      {"an own signal put into a mailbox", [&] { route.signal_deposits.emplace(8, id); },
       [&] { route.signal_deposits.clear(); }, true},
  };
  for (const auto& row : rows) {
    row.start();
    EXPECT_FALSE(state_->idle_round_due(false)) << row.what;
    EXPECT_EQ(state_->has_no_work_in_flight(), !row.in_flight) << row.what;
    row.end();
    EXPECT_TRUE(state_->idle_round_due(false)) << row.what << " ended";
    EXPECT_TRUE(state_->has_no_work_in_flight()) << row.what << " ended";
  }
}

// The maintenance tick prunes a session whose channel has not opened 390 s after its start, but
// never one whose channel is open while its ICE lives; the pruned peer cools down.
// The node handle lists a peer while one of its data channels is open: a second channel keeps
// it listed when the first closes, and it leaves the list with its last one.
TEST_F(WebRtcSignalTest, HandleListsPeersWithAnOpenChannel) {
  P2pRuntime handle(dir_, keypair_.peer_id(), *commands_, *wakes_, std::make_shared<StoppedFlag>(),
                    {}, clock_, state_->published);
  auto event = [&](const Remote& of, const core::Uuid& id, auto what) {
    auto box = WebRtcSessionEventBox{
        std::make_shared<WebRtcSessionEvent>(WebRtcSessionEvent{id, of.peer, std::move(what)})};
    run_to_end([&] { return handle_webrtc_session_event(*ctx_, std::move(box)); });
  };
  using Opened = WebRtcSessionEvent::ChannelOpened;
  using Closed = WebRtcSessionEvent::ChannelClosed;
  const core::Uuid a1 = core::Uuid::random_v4();
  const core::Uuid a2 = core::Uuid::random_v4();
  const core::Uuid c1 = core::Uuid::random_v4();
  add_offered_session(alice_, a1);
  add_offered_session(alice_, a2);
  add_offered_session(carol_, c1);
  EXPECT_TRUE(handle.webrtc_peers().empty());
  event(alice_, a1, Opened{});
  event(carol_, c1, Opened{});
  event(alice_, a2, Opened{});
  std::vector<std::string> both = {alice_.peer.to_string(), carol_.peer.to_string()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(handle.webrtc_peers(), both);
  event(alice_, a1, Closed{});
  EXPECT_EQ(handle.webrtc_peers(), both);
  // The presence registry holds Alice's WebRTC route, live since her newest channel opened.
  {
    auto registry = state_->published->presence->lock();
    ASSERT_TRUE(registry);
    auto routes = (*registry)->routes(alice_.peer.to_string());
    ASSERT_TRUE(routes.has_value());
    ASSERT_TRUE(routes->routes.contains(kPresenceRouteWebRtc));
    EXPECT_EQ(routes->routes.at(kPresenceRouteWebRtc).state, kPresenceRouteStateLive);
    ASSERT_TRUE(routes->webrtc_session.has_value());
    EXPECT_EQ(routes->webrtc_session->first, a2.to_string());
    EXPECT_EQ(routes->last_seen, clock_.wall_now());
  }
  event(alice_, a2, Closed{});
  EXPECT_EQ(handle.webrtc_peers(), std::vector<std::string>{carol_.peer.to_string()});
  {
    // Her route is gone with her last channel; when she was last seen stays.
    auto registry = state_->published->presence->lock();
    ASSERT_TRUE(registry);
    auto routes = (*registry)->routes(alice_.peer.to_string());
    ASSERT_TRUE(routes.has_value());
    EXPECT_FALSE(routes->routes.contains(kPresenceRouteWebRtc));
    EXPECT_TRUE(routes->last_seen.has_value());
  }
  // A session that never opened its channel lists nothing.
  const core::Uuid m1 = core::Uuid::random_v4();
  add_offered_session(mallory_, m1);
  event(mallory_, m1, Closed{});
  EXPECT_EQ(handle.webrtc_peers(), std::vector<std::string>{carol_.peer.to_string()});
}

TEST_F(WebRtcSignalTest, UpkeepPrunesSessionsThatNeverOpened) {
  auto& route = webrtc_route(*ctx_);
  const core::Uuid opening = core::Uuid::random_v4();
  const core::Uuid open = core::Uuid::random_v4();
  add_offered_session(alice_, opening);
  add_offered_session(carol_, open);
  route.session(open)->shared->channel_open.store(true);
  auto tick = [&] { run_to_end([&] { return prune_webrtc_sessions(*ctx_); }); };
  clock_.advance(389s);
  tick();
  EXPECT_TRUE(has_session(opening));
  clock_.advance(1s);
  tick();
  EXPECT_FALSE(has_session(opening));
  EXPECT_TRUE(has_session(open));
  EXPECT_TRUE(route.cooldowns.contains(alice_.peer));
  EXPECT_FALSE(route.cooldowns.contains(carol_.peer));
  route.session(open)->shared->ice_state.store(webrtc::IceState::Closed);
  tick();
  EXPECT_FALSE(has_session(open));
}

// A terminal ICE event prunes the session it names and no other: a second failed session of the
// same peer stays for the maintenance tick to prune.
TEST_F(WebRtcSignalTest, ATerminalIceEventPrunesTheNamedSessionOnly) {
  auto& route = webrtc_route(*ctx_);
  const core::Uuid named = core::Uuid::random_v4();
  const core::Uuid other = core::Uuid::random_v4();
  for (const auto& id : {named, other}) {
    add_offered_session(alice_, id);
    route.session(id)->shared->ice_state.store(webrtc::IceState::Failed);
  }
  auto box = WebRtcSessionEventBox{std::make_shared<WebRtcSessionEvent>(WebRtcSessionEvent{
      named, alice_.peer, WebRtcSessionEvent::IceChanged{webrtc::IceState::Failed}})};
  run_to_end([&] { return handle_webrtc_session_event(*ctx_, std::move(box)); });
  EXPECT_FALSE(has_session(named));
  EXPECT_TRUE(has_session(other));
  EXPECT_TRUE(route.cooldowns.contains(alice_.peer));
  run_to_end([&] { return prune_webrtc_sessions(*ctx_); });
  EXPECT_FALSE(has_session(other));
}

// A failed ICE connection closes the session's channel; the closed channel may reach the node
// before the ICE event does. The session is then still a failed one: its relay is recorded
// failed, the peer's cursor moves, the peer cools down and the send queued behind it is deferred.
// A channel closed over a working connection only ends its session.
TEST_F(WebRtcSignalTest, AChannelClosedByAFailedIceConnectionIsAFailedSession) {
  auto& route = webrtc_route(*ctx_);
  auto& health = ctx_->state.webrtc.turn_route_health;
  const std::uint64_t epoch = ctx_->state.network_epoch;
  struct Row {
    const char* name;
    webrtc::IceState ice;
    bool failed;
  };
  for (const Row& row : {Row{"ICE failed", webrtc::IceState::Failed, true},
                         Row{"ICE closed", webrtc::IceState::Closed, true},
                         Row{"ICE connected", webrtc::IceState::Connected, false}}) {
    SCOPED_TRACE(row.name);
    route.cooldowns.clear();
    health.clear();
    const core::Uuid id = core::Uuid::random_v4();
    add_offered_session(alice_, id);
    route.session(id)->relay_peers = {test_peer(40)};
    route.session(id)->shared->ice_state.store(row.ice);
    auto [sender, slot] = core::make_reply_slot<WebRtcDirectOutcome>();
    route.queued[alice_.peer].push_back(QueuedWebRtcSend{std::move(sender), {}});
    auto box = WebRtcSessionEventBox{std::make_shared<WebRtcSessionEvent>(
        WebRtcSessionEvent{id, alice_.peer, WebRtcSessionEvent::ChannelClosed{}})};
    run_to_end([&] { return handle_webrtc_session_event(*ctx_, std::move(box)); });
    EXPECT_FALSE(has_session(id));
    EXPECT_EQ(route.cooldowns.contains(alice_.peer), row.failed);
    EXPECT_EQ(health.cursor(alice_.peer), row.failed ? 1u : 0u);
    const turn::TurnHealth* found = health.find(alice_.peer, test_peer(40));
    if (row.failed) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, (turn::TurnHealth{epoch, 0, 1, true}));
      auto answer = slot.try_take();
      ASSERT_TRUE(answer.has_value());
      const auto* deferred = std::get_if<WebRtcDirectOutcome::Deferred>(&answer->value);
      ASSERT_NE(deferred, nullptr);
      EXPECT_EQ(deferred->reason, WebRtcDeferReason::Cooldown);
    } else {
      EXPECT_EQ(found, nullptr);
    }
    // The ICE event that follows finds nothing left to prune.
    auto late = WebRtcSessionEventBox{std::make_shared<WebRtcSessionEvent>(
        WebRtcSessionEvent{id, alice_.peer, WebRtcSessionEvent::IceChanged{row.ice}})};
    run_to_end([&] { return handle_webrtc_session_event(*ctx_, std::move(late)); });
    EXPECT_EQ(health.cursor(alice_.peer), row.failed ? 1u : 0u);
    route.queued.erase(alice_.peer);
  }
}

// The ICE lines of a session name the TURN nodes it was configured with. Closing the session's
// connection (on the route's workers) reports ICE "closed" through the same callback.
TEST_F(WebRtcSignalTest, TheIceLinesNameTheSessionsTurnNodes) {
  CapturedLog log;
  const std::vector<TurnNodeUrls> turn_nodes{{test_peer(40).to_string(), {"turn:127.0.0.1:9"}},
                                             {test_peer(41).to_string(), {"turn:127.0.0.1:8"}}};
  auto opened = open_webrtc_data_session(*ctx_, alice_.peer, {},
                                         stun_ice_servers_from_setting("stun:127.0.0.1:9"),
                                         std::nullopt, turn_nodes);
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  auto& route = webrtc_route(*ctx_);
  ASSERT_EQ(route.session_count(), 1u);
  const core::Uuid id = route.sessions.begin()->first;
  // Held, so that the callbacks still find the session's record once it has left the route.
  const auto shared = route.sessions.begin()->second.shared;
  close_webrtc_session(*ctx_, id);
  // Both jobs report back: the interrupted gathering and the close's ICE state.
  bool gathered = false;
  bool closed = false;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!(gathered && closed) && std::chrono::steady_clock::now() < limit) {
    auto command = command_receiver_->recv_for(100ms);
    auto* box = command ? std::get_if<WebRtcSessionEventBox>(&*command) : nullptr;
    if (box == nullptr || !box->event)
      continue;
    gathered =
        gathered || std::holds_alternative<WebRtcSessionEvent::OfferGathered>(box->event->what);
    closed = closed || std::holds_alternative<WebRtcSessionEvent::IceChanged>(box->event->what);
  }
  ASSERT_TRUE(gathered && closed);
  const std::string line = log.line_with("native webrtc ICE state changed");
  ASSERT_FALSE(line.empty()) << log.text();
  EXPECT_NE(line.find("ice_state=closed"), std::string::npos) << line;
  EXPECT_NE(line.find(test_peer(40).to_string() + "," + test_peer(41).to_string()),
            std::string::npos)
      << line;
}

// The maintenance tick hands the parked outbox rows of a peer with an open channel to the
// channel: a mailbox wait 15 minutes ahead becomes due now and the peer gets a strong wake. A
// peer with a row due already gets a plain wake and keeps its rows as they are; a peer whose
// channel is still opening is left alone.
TEST_F(WebRtcSignalTest, AnOpenChannelUnparksThePeersOutboxRows) {
  auto& route = webrtc_route(*ctx_);
  const std::string now = core::format_rfc3339(clock_.wall_now());
  const std::string ahead = core::format_rfc3339(clock_.wall_now() + 15min);
  auto add_row = [&](const Remote& to, const std::string& row, const std::string& status,
                     const std::string& retry) {
    const std::string chat = "chat-" + to.peer.to_string();
    exec("INSERT OR IGNORE INTO chats (id, chat_type, created_at, updated_at) VALUES ('" + chat +
         "', 'direct', 'x', 'x')");
    exec(
        "INSERT OR IGNORE INTO chat_members (id, chat_id, contact_id, public_key, role, "
        "created_at) SELECT 'm-' || id, '" +
        chat + "', id, public_key, 'member', 'x' FROM contacts WHERE peer_id = '" +
        to.peer.to_string() + "'");
    exec(
        "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, "
        "status, retry_count, next_retry_at, created_at, updated_at) VALUES ('" +
        row + "', 'msg-" + row + "', '" + chat + "', '" + to.key_text() + "', '{}', '" + status +
        "', 1, " + retry + ", '" + now + "', '" + now + "')");
  };
  auto row_state = [&](const std::string& row) {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db.has_value());
    auto found = storage::get_outbox_row(*db, row);
    EXPECT_TRUE(found.has_value() && found->has_value());
    return std::make_pair((*found)->status, (*found)->next_retry_at);
  };
  add_row(alice_, "parked", "mailbox_wait", "'" + ahead + "'");
  add_row(carol_, "due", "pending", "NULL");
  add_row(carol_, "held", "mailbox_wait", "'" + ahead + "'");
  add_row(mallory_, "opening", "mailbox_wait", "'" + ahead + "'");
  for (const Remote* peer : {&alice_, &carol_, &mallory_}) {
    const core::Uuid id = core::Uuid::random_v4();
    add_offered_session(*peer, id);
    route.session(id)->shared->channel_open.store(peer != &mallory_);
  }
  run_to_end([&] { return unpark_outbox_over_webrtc(*ctx_); });

  EXPECT_EQ(row_state("parked"),
            std::make_pair(std::string("pending"), std::optional<std::string>{}));
  EXPECT_EQ(row_state("held"),
            std::make_pair(std::string("mailbox_wait"), std::optional<std::string>(ahead)));
  EXPECT_EQ(row_state("opening").first, "mailbox_wait");
  std::map<PeerId, bool> wakes;  // peer -> strong
  while (auto wake = wake_receiver_->try_recv()) {
    wakes[wake->peer] = wake->strong;
  }
  const std::map<PeerId, bool> expected{{alice_.peer, true}, {carol_.peer, false}};
  EXPECT_EQ(wakes, expected);
}

// A channel that opens hands its peer's parked rows to it at once, without the maintenance tick:
// a mailbox wait 15 minutes ahead becomes due now and the peer gets a strong wake. That holds too
// when the peer has a row due already (the send that opened the channel, still in flight), which
// keeps its state; a row in a back-off keeps it as well.
TEST_F(WebRtcSignalTest, AChannelThatOpensUnparksItsPeersRowsAtOnce) {
  const std::string now = core::format_rfc3339(clock_.wall_now());
  const std::string ahead = core::format_rfc3339(clock_.wall_now() + 15min);
  const std::string backoff = core::format_rfc3339(clock_.wall_now() + 10min);
  using State = std::pair<std::string, std::optional<std::string>>;
  struct Row {
    const char* id;
    const char* status;
    std::optional<std::string> retry;
    State after;
  };
  struct Case {
    const char* name;
    const Remote* peer;
    std::vector<Row> rows;
  };
  const State due_now{"pending", std::nullopt};
  const std::vector<Case> cases{
      {"only a parked row", &alice_, {{"a-parked", "mailbox_wait", ahead, due_now}}},
      {"a parked row behind the send that opened the channel",
       &carol_,
       {{"c-opener", "pending", std::nullopt, due_now},
        {"c-parked", "mailbox_wait", ahead, due_now},
        {"c-backoff", "pending", backoff, State{"pending", backoff}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "chat-" + c.peer->peer.to_string();
    exec("INSERT INTO chats (id, chat_type, created_at, updated_at) VALUES ('" + chat +
         "', 'direct', 'x', 'x')");
    exec(
        "INSERT INTO chat_members (id, chat_id, contact_id, public_key, role, created_at) SELECT "
        "'m-' || id, '" +
        chat + "', id, public_key, 'member', 'x' FROM contacts WHERE peer_id = '" +
        c.peer->peer.to_string() + "'");
    for (const Row& row : c.rows) {
      exec(
          "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, "
          "status, retry_count, next_retry_at, created_at, updated_at) VALUES ('" +
          std::string(row.id) + "', 'msg-" + row.id + "', '" + chat + "', '" + c.peer->key_text() +
          "', '{}', '" + row.status + "', 1, " +
          (row.retry ? "'" + *row.retry + "'" : std::string("NULL")) + ", '" + now + "', '" + now +
          "')");
    }
    const core::Uuid id = core::Uuid::random_v4();
    add_offered_session(*c.peer, id);
    auto box = WebRtcSessionEventBox{std::make_shared<WebRtcSessionEvent>(
        WebRtcSessionEvent{id, c.peer->peer, WebRtcSessionEvent::ChannelOpened{}})};
    run_to_end([&] { return handle_webrtc_session_event(*ctx_, std::move(box)); });

    auto db = storage::open_db(dir_);
    ASSERT_TRUE(db.has_value());
    for (const Row& row : c.rows) {
      auto found = storage::get_outbox_row(*db, row.id);
      ASSERT_TRUE(found.has_value() && found->has_value()) << row.id;
      EXPECT_EQ(State((*found)->status, (*found)->next_retry_at), row.after) << row.id;
    }
    auto wake = wake_receiver_->try_recv();
    ASSERT_TRUE(wake.has_value());
    EXPECT_EQ(wake->peer, c.peer->peer);
    EXPECT_TRUE(wake->strong);
    EXPECT_FALSE(wake_receiver_->try_recv().has_value());
  }
}

// A dial that an own signal waited for failed: a session whose signal waits in the peer's mailbox
// stays (the peer may drain it); any other ends, and the sends queued behind it fail. A closed
// session leaves no cached signal behind, and a mailbox host's acceptance of a deposit settles
// the cache while a refusal keeps the entry for its re-deposit.
TEST_F(WebRtcSignalTest, UndeliveredSignalsAndSettledDeposits) {
  auto& route = webrtc_route(*ctx_);
  auto run = [&](auto make_task) { run_to_end(make_task); };
  struct Row {
    const char* name;
    bool deposited;
    bool kept;
  };
  for (const Row& row :
       {Row{"signal in a mailbox", true, true}, Row{"signal nowhere", false, false}}) {
    SCOPED_TRACE(row.name);
    const core::Uuid id = core::Uuid::random_v4();
    add_offered_session(alice_, id);
    route.session(id)->signal_deposited = row.deposited;
    cache_sent_signal(route, alice_.peer, offer(alice_, id), std::nullopt, clock_.monotonic_now());
    auto [sender, slot] = core::make_reply_slot<WebRtcDirectOutcome>();
    route.queued[alice_.peer].push_back(QueuedWebRtcSend{std::move(sender), {}});
    // Another peer naming the session changes nothing.
    for (const Remote* who : {&carol_, &alice_}) {
      auto box = WebRtcSessionEventBox{std::make_shared<WebRtcSessionEvent>(
          WebRtcSessionEvent{id, who->peer, WebRtcSessionEvent::SignalUndelivered{"dial failed"}})};
      run([&] { return handle_webrtc_session_event(*ctx_, std::move(box)); });
    }
    EXPECT_EQ(has_session(id), row.kept);
    EXPECT_EQ(route.pending_signals.contains(id), row.kept);
    auto answer = slot.try_take();
    EXPECT_EQ(answer.has_value(), !row.kept);
    if (answer) {
      ASSERT_TRUE(std::holds_alternative<WebRtcDirectOutcome::Failed>(answer->value));
      EXPECT_EQ(std::get<WebRtcDirectOutcome::Failed>(answer->value).error, "dial failed");
    }
    route.queued.clear();
  }

  const core::Uuid a = core::Uuid::random_v4();
  const core::Uuid b = core::Uuid::random_v4();
  for (const auto& id : {a, b}) {
    add_offered_session(alice_, id);
    cache_sent_signal(route, alice_.peer, offer(alice_, id), std::nullopt, clock_.monotonic_now());
  }
  route.signal_deposits[7] = a;
  route.signal_deposits[8] = b;
  EXPECT_TRUE(settle_signal_deposit(*ctx_, 7, true));
  EXPECT_TRUE(settle_signal_deposit(*ctx_, 8, false));
  EXPECT_FALSE(settle_signal_deposit(*ctx_, 9, true));
  EXPECT_FALSE(route.pending_signals.contains(a));
  EXPECT_TRUE(route.pending_signals.contains(b));
  EXPECT_TRUE(route.signal_deposits.empty());
  close_webrtc_session(*ctx_, b);
  EXPECT_FALSE(route.pending_signals.contains(b));
}

// A TURN node's answer moves the outbound collection on: granted credentials with no candidate
// left start the session with the STUN entry and the TURN server, and its offer carries the
// node's hints; a failure with a candidate left asks that one and starts nothing yet.
TEST_F(WebRtcSignalTest, TurnCredentialsEndTheCollectionOrAskTheNextNode) {
  exec(
      "INSERT INTO app_meta (key, value, updated_at) VALUES ('webrtc_stun_server', "
      "'stun:127.0.0.1:9', '2026-03-01T10:00:00+00:00')");
  auto& route = webrtc_route(*ctx_);
  auto deliver_result = [&](std::shared_ptr<TurnCollectionContext> context, auto result) {
    auto box = WebRtcSessionEventBox{std::make_shared<WebRtcSessionEvent>(
        WebRtcSessionEvent{core::Uuid{}, context->target,
                           WebRtcSessionEvent::TurnCredentialsDone{context, std::move(result)}})};
    run_to_end([&] { return handle_webrtc_session_event(*ctx_, std::move(box)); });
  };
  const auto request = records::sign_turn_credentials_request(alice_.key_text(), own_,
                                                              std::chrono::system_clock::now());
  auto collection = [&](const Remote& target, std::deque<TurnCandidate> remaining) {
    return std::make_shared<TurnCollectionContext>(
        TurnCollectionContext{false,
                              target.peer,
                              {},
                              TurnCandidate{test_peer(40), {ma("/ip4/127.0.0.1/tcp/9")}},
                              std::move(remaining),
                              stun_ice_servers_from_setting("stun:127.0.0.1:9"),
                              {},
                              std::nullopt,
                              request,
                              std::nullopt});
  };

  route.preparing.insert(alice_.peer);
  deliver_result(collection(alice_, {}),
                 TurnCredentialsResponse{
                     true, std::nullopt, "u", "c", {"turn:127.0.0.1:9?transport=udp"}, 3600});
  EXPECT_FALSE(route.preparing.contains(alice_.peer));
  ASSERT_EQ(route.session_count(), 1u);
  const DataSession& opened = route.sessions.begin()->second;
  EXPECT_EQ(opened.shared->peer, alice_.peer);
  EXPECT_EQ(opened.ice_server_count, 2u);
  ASSERT_TRUE(opened.transport_hints.has_value());
  EXPECT_EQ(opened.transport_hints->turn_peer_id, test_peer(40).to_string());
  EXPECT_EQ(opened.transport_hints->turn_urls,
            std::vector<std::string>{"turn:127.0.0.1:9?transport=udp"});

  route.preparing.insert(carol_.peer);
  deliver_result(collection(carol_, {TurnCandidate{test_peer(41), {ma("/ip4/127.0.0.1/tcp/9")}}}),
                 std::string("turn credentials rejected: quota"));
  EXPECT_TRUE(route.preparing.contains(carol_.peer));
  EXPECT_EQ(route.session_count(), 1u);
  EXPECT_TRUE(route.has_opening_session(carol_.peer));  // sends queue behind the collection

  // The next node is asked on a thread of its own, and its answer (a failure: nothing listens
  // there) comes back as a command. Waiting for it keeps that thread from still building its
  // TLS context while the test program exits.
  bool answered = false;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!answered && std::chrono::steady_clock::now() < limit) {
    auto command = command_receiver_->recv_for(100ms);
    answered = command && std::holds_alternative<WebRtcSessionEventBox>(*command);
  }
  EXPECT_TRUE(answered);
}

// While the answer to an offer waits for TURN credentials, a fresh offer of the same sender for
// that session is acknowledged without an answer and starts nothing; another peer naming the
// session is refused.
TEST_F(WebRtcSignalTest, OffersWhoseAnswerWaitsForTurnCredentials) {
  auto& route = webrtc_route(*ctx_);
  const core::Uuid id = core::Uuid::random_v4();
  route.answers_awaiting_turn.insert_or_assign(id, alice_.peer);
  auto again = deliver(alice_.peer, offer(alice_, id));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->accepted);
  EXPECT_FALSE(again->signal.has_value());
  EXPECT_FALSE(has_session(id));
  auto other = deliver(carol_.peer, offer(carol_, id));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->reason.value_or(""), "session_exists");
  EXPECT_FALSE(has_session(id));
  EXPECT_EQ(route.answers_awaiting_turn.at(id), alice_.peer);
}

// The TURN node each collection of a data session asks first, as its waiting line names it.
std::string first_asked(CapturedLog& log, const std::string& message) {
  const std::string line = log.line_with(message);
  const auto at = line.find("turn_peer_id=");
  if (at == std::string::npos) {
    return "none: " + log.text();
  }
  const auto begin = at + std::string("turn_peer_id=").size();
  return line.substr(begin, line.find(' ', begin) - begin);
}

std::deque<TurnCandidate> turn_helpers(std::initializer_list<int> peers) {
  std::deque<TurnCandidate> out;
  for (int n : peers) {
    // Nothing listens there: each ask fails at once on the route's workers.
    out.push_back(TurnCandidate{test_peer(n), {ma("/ip4/127.0.0.1/tcp/9")}});
  }
  return out;
}

// An outbound session asks the TURN helpers in the order of the peer's route health: a helper
// whose last session with the peer opened goes first, one whose last session failed goes last,
// and a failed session's cursor rotates the unknown ones; the other peer's health counts not.
TEST_F(WebRtcSignalTest, AnOutboundSessionAsksTheTurnHelpersByTheirHealth) {
  using turn::WebRtcTurnOutcome;
  struct Row {
    const char* name;
    std::vector<std::pair<int, WebRtcTurnOutcome>> health;  // helper, outcome with the peer
    std::uint64_t cursor;
    int first;
  };
  const Row rows[] = {
      {"no health: stored order", {}, 0, 40},
      {"the first failed", {{40, WebRtcTurnOutcome::Failed}}, 0, 41},
      {"the last opened", {{42, WebRtcTurnOutcome::Open}}, 0, 42},
      {"cursor 4 over three unknown", {}, 4, 41},
      {"every helper failed, cursor 2",
       {{40, WebRtcTurnOutcome::Failed},
        {41, WebRtcTurnOutcome::Failed},
        {42, WebRtcTurnOutcome::Failed}},
       2,
       42},
  };
  auto& route = webrtc_route(*ctx_);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PeerId peer = test_peer(60 + n++);
    // Another peer's record for the expected helper does not move it.
    (void)ctx_->state.webrtc.turn_route_health.record(
        test_peer(99), test_peer(row.first), WebRtcTurnOutcome::Failed, ctx_->state.network_epoch);
    for (const auto& [helper, outcome] : row.health) {
      (void)ctx_->state.webrtc.turn_route_health.record(peer, test_peer(helper), outcome,
                                                        ctx_->state.network_epoch);
    }
    if (row.cursor > 0) {
      (void)ctx_->state.webrtc.turn_route_health.advance_cursor(peer, row.cursor);
    }
    CapturedLog log;
    auto opened = open_outbound_data_session(*ctx_, peer, {}, stun_ice_servers_from_setting(""),
                                             turn_helpers({40, 41, 42}));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    EXPECT_TRUE(route.preparing.contains(peer));
    EXPECT_EQ(first_asked(log, "webrtc data-channel session waiting for HTTPS TURN credentials"),
              test_peer(row.first).to_string());
    webrtc_route(*ctx_).workers->join();  // the asks have ended before the log goes
  }
}

// The answer to an offer asks the helpers its TURN-peer lines name first, then the one its hints
// name, then the rest by the offering peer's health.
TEST_F(WebRtcSignalTest, AnAnswerAsksTheOffersHelpersFirstThenByHealth) {
  struct Row {
    const char* name;
    std::string sdp_lines;
    std::optional<int> hint;
    int first;
  };
  const Row rows[] = {
      {"named in the offer", "a=x-halvo-turn-peer:" + test_peer(42).to_string() + "\r\n",
       std::nullopt, 42},
      {"named by the hints", "", 41, 41},
      {"both: the offer's first", "a=x-halvo-turn-peer:" + test_peer(42).to_string() + "\r\n", 41,
       42},
      {"none: the failed one last", "", std::nullopt, 41},
  };
  (void)ctx_->state.webrtc.turn_route_health.record(
      alice_.peer, test_peer(40), turn::WebRtcTurnOutcome::Failed, ctx_->state.network_epoch);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::Uuid id = core::Uuid::random_v4();
    const records::WebRtcSignalOffer offer{id, std::string(kSdp) + row.sdp_lines, {}, 1};
    std::optional<std::string> hint;
    if (row.hint) {
      hint = test_peer(*row.hint).to_string();
    }
    CapturedLog log;
    auto refused =
        collect_turn_for_answer(*ctx_, alice_.peer, offer, stun_ice_servers_from_setting(""),
                                turn_helpers({40, 41, 42}), hint);
    EXPECT_FALSE(refused.has_value()) << refused.value_or("");
    EXPECT_EQ(first_asked(log, "inbound webrtc answer waiting for HTTPS TURN credentials"),
              test_peer(row.first).to_string());
    webrtc_route(*ctx_).workers->join();
  }
}

// A pruned session leaves its relays recorded as failed for its peer and the peer's cursor moved
// past them (at least one step); an opened channel records its relays as working. Each change
// has its line.
TEST_F(WebRtcSignalTest, SessionOutcomesFeedTheTurnRouteHealth) {
  auto& route = webrtc_route(*ctx_);
  auto& health = ctx_->state.webrtc.turn_route_health;
  const std::uint64_t epoch = ctx_->state.network_epoch;
  struct Row {
    const char* name;
    std::vector<int> relays;
    std::uint64_t cursor;
  };
  const Row rows[] = {
      {"two relays", {40, 41}, 2},
      {"no relay: the cursor still moves", {}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::Uuid id = core::Uuid::random_v4();
    add_offered_session(alice_, id);
    for (int relay : row.relays) {
      route.session(id)->relay_peers.push_back(test_peer(relay));
    }
    route.session(id)->shared->ice_state.store(webrtc::IceState::Failed);
    CapturedLog log;
    auto box = WebRtcSessionEventBox{std::make_shared<WebRtcSessionEvent>(WebRtcSessionEvent{
        id, alice_.peer, WebRtcSessionEvent::IceChanged{webrtc::IceState::Failed}})};
    run_to_end([&] { return handle_webrtc_session_event(*ctx_, std::move(box)); });
    EXPECT_FALSE(has_session(id));
    for (int relay : row.relays) {
      const turn::TurnHealth* found = health.find(alice_.peer, test_peer(relay));
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, (turn::TurnHealth{epoch, 0, 1, true}));
    }
    EXPECT_EQ(health.cursor(alice_.peer), row.cursor);
    const std::string rotated =
        log.line_with("connection manager rotated WebRTC TURN candidate window");
    EXPECT_NE(rotated.find("next_turn_candidate_cursor=" + std::to_string(row.cursor)),
              std::string::npos)
        << log.text();
    const std::string updated = log.line_with("connection manager updated WebRTC TURN health");
    EXPECT_EQ(updated.empty(), row.relays.empty()) << log.text();
    if (!row.relays.empty()) {
      EXPECT_NE(updated.find("outcome=Failed"), std::string::npos) << updated;
    }
  }
  EXPECT_EQ(health.classify(alice_.peer, test_peer(40), epoch), turn::TurnHealthClass::Unhealthy);

  // A channel that opens over relay 40 makes it healthy again for this peer, and only for it.
  const core::Uuid id = core::Uuid::random_v4();
  add_offered_session(alice_, id);
  route.session(id)->relay_peers = {test_peer(40)};
  CapturedLog log;
  auto box = WebRtcSessionEventBox{std::make_shared<WebRtcSessionEvent>(
      WebRtcSessionEvent{id, alice_.peer, WebRtcSessionEvent::ChannelOpened{}})};
  run_to_end([&] { return handle_webrtc_session_event(*ctx_, std::move(box)); });
  EXPECT_EQ(*health.find(alice_.peer, test_peer(40)), (turn::TurnHealth{epoch, 1, 1, false}));
  EXPECT_EQ(health.classify(alice_.peer, test_peer(40), epoch), turn::TurnHealthClass::Healthy);
  EXPECT_EQ(health.find(carol_.peer, test_peer(40)), nullptr);
  EXPECT_NE(log.line_with("connection manager updated WebRTC TURN health").find("outcome=Open"),
            std::string::npos)
      << log.text();

  // The return to the foreground and a lifecycle change forget it.
  ctx_->state.return_to_foreground();
  EXPECT_EQ(health.entry_count(), 0u);
  EXPECT_EQ(health.cursor(alice_.peer), 0u);
}

// Accepted TURN credentials start that node's relay probe once, against coturn on loopback; its
// outcome is logged: Relayed with the right credential, AuthRejected with a wrong one. A refusal
// keeps the helper's reason in the collection's line and starts no probe.
TEST_F(WebRtcSignalTest, AcceptedTurnCredentialsProbeEachTurnNodeOnce) {
  if (!webrtc::testing::TurnServer::available()) {
    GTEST_SKIP() << "turnserver (coturn) is not installed";
  }
  webrtc::testing::TurnServer coturn;
  ASSERT_TRUE(coturn.ready());
  const std::string url = "turn:127.0.0.1:" + std::to_string(coturn.port()) + "?transport=udp";
  const auto request = records::sign_turn_credentials_request(alice_.key_text(), own_,
                                                              std::chrono::system_clock::now());
  auto deliver_result = [&](int node, std::variant<TurnCredentialsResponse, std::string> result) {
    // An inbound collection without its offer: the result moves it and nothing starts after.
    auto context = std::make_shared<TurnCollectionContext>(
        TurnCollectionContext{true,
                              alice_.peer,
                              {},
                              TurnCandidate{test_peer(node), {ma("/ip4/127.0.0.1/tcp/9")}},
                              {},
                              stun_ice_servers_from_setting(""),
                              {},
                              std::nullopt,
                              request,
                              std::nullopt});
    auto box = WebRtcSessionEventBox{std::make_shared<WebRtcSessionEvent>(
        WebRtcSessionEvent{core::Uuid{}, alice_.peer,
                           WebRtcSessionEvent::TurnCredentialsDone{context, std::move(result)}})};
    run_to_end([&] { return handle_webrtc_session_event(*ctx_, std::move(box)); });
  };
  auto grant = [&](const std::string& credential) {
    return TurnCredentialsResponse{true, std::nullopt, coturn.username(), credential, {url}, 600};
  };
  CapturedLog log;
  deliver_result(40, grant(coturn.credential()));
  deliver_result(40, grant(coturn.credential()));  // the same node again: no second probe
  deliver_result(41, grant("not-the-secret"));
  deliver_result(42, TurnCredentialsResponse{
                         false, std::string("quota_exceeded"), std::nullopt, std::nullopt, {}, 0});
  EXPECT_TRUE(ctx_->state.webrtc.turn_probes_started.contains(test_peer(40)));
  EXPECT_TRUE(ctx_->state.webrtc.turn_probes_started.contains(test_peer(41)));
  EXPECT_FALSE(ctx_->state.webrtc.turn_probes_started.contains(test_peer(42)));
  // Joining the workers ends the jobs no thread has taken yet, and on a loaded machine a probe
  // may still wait for its thread: a job queued after both is taken only once they have been,
  // so the join waits for both probes (8 s at most each).
  auto taken = std::make_shared<std::promise<void>>();
  auto after_probes = taken->get_future();
  ASSERT_TRUE(post_webrtc_work(*webrtc_route(*ctx_).workers, [taken] { taken->set_value(); }));
  ASSERT_EQ(after_probes.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  webrtc_route(*ctx_).workers->join();

  const std::string all = log.text();
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("webrtc TURN relay probe started"), 2u) << all;
  EXPECT_EQ(count("webrtc TURN relay probe finished"), 2u) << all;
  EXPECT_EQ(all.find(coturn.credential()), std::string::npos) << "the credential is never logged";
  struct Expect {
    int node;
    const char* outcome;
  };
  for (const Expect& e : {Expect{40, "outcome=Relayed"}, Expect{41, "outcome=AuthRejected"}}) {
    bool found = false;
    for (std::size_t at = all.find("webrtc TURN relay probe finished"); at != std::string::npos;
         at = all.find("webrtc TURN relay probe finished", at + 1)) {
      const std::string line = all.substr(at, all.find('\n', at) - at);
      if (line.find(test_peer(e.node).to_string()) != std::string::npos) {
        found = true;
        EXPECT_NE(line.find(e.outcome), std::string::npos) << line;
        EXPECT_NE(line.find("server=127.0.0.1:" + std::to_string(coturn.port())), std::string::npos)
            << line;
      }
    }
    EXPECT_TRUE(found) << "node " << e.node << ": " << all;
  }
  // Only the refusal ends a collection with a line of its own, and it names the helper's reason.
  const std::string finished = log.line_with("inbound webrtc answer TURN collection finished");
  EXPECT_NE(finished.find("reason=quota_exceeded"), std::string::npos) << all;

  // A lifecycle change forgets which nodes were probed.
  ctx_->state.forget_turn_routes();
  EXPECT_FALSE(ctx_->state.webrtc.turn_probes_started.contains(test_peer(40)));
}

// The channel's message handler: answers go to their waiters by (session, message id), requests
// to the node, fragments are reassembled within their bounds, and frames of another session or
// that do not decode are dropped.
TEST(WebRtcFrames, ChannelMessagesReachTheirWaitersOrTheNode) {
  auto [commands, receiver] = core::make_channel<NodeCommand>();
  auto poster = std::make_shared<EventPoster>(commands);
  WebRtcWaiters waiters;
  const core::Uuid id = core::Uuid::random_v4();
  DataSessionShared session(id, test_peer(1));
  const auto now = std::chrono::steady_clock::time_point{} + 1h;

  auto [reply, slot] = core::make_reply_slot<WebRtcDirectOutcome>();
  ASSERT_TRUE(waiters.add_direct(id, "m1", reply, now));
  auto response_on = [&](const core::Uuid& session_id) {
    records::WebRtcDataEnvelope envelope{
        1, session_id, core::Uuid::random_v4(),
        records::WebRtcDirectResponseFrame{records::DirectResponse::received("m1")}};
    return *records::encode_webrtc_data_envelope(envelope);
  };
  // Another session's answer for the same message id does not reach this waiter.
  handle_data_channel_message(session, *poster, waiters, response_on(core::Uuid::random_v4()), now);
  handle_data_channel_message(session, *poster, waiters, core::Bytes{0, 0, 0, 2, '{', '}'}, now);
  EXPECT_EQ(waiters.size(), 1u);
  handle_data_channel_message(session, *poster, waiters, response_on(id), now);
  auto answer = slot.try_take();
  ASSERT_TRUE(answer.has_value());
  auto* sent = std::get_if<WebRtcDirectOutcome::Sent>(&answer->value);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->outcome.status, "received");
  EXPECT_EQ(waiters.size(), 0u);

  // A large request, fragmented, delivered in reverse order: one request for the node.
  records::DirectRequest big;
  big.message_id = "big";
  big.envelope_json = std::string(300'000, 'A');
  records::WebRtcDataEnvelope request{1, id, core::Uuid::random_v4(),
                                      records::WebRtcDirectRequestFrame{big}};
  auto pieces = records::encode_webrtc_frame_messages(request);
  ASSERT_TRUE(pieces.has_value());
  ASSERT_GT(pieces->size(), 2u);
  for (auto it = pieces->rbegin(); it != pieces->rend(); ++it) {
    handle_data_channel_message(session, *poster, waiters, *it, now);
  }
  auto posted = receiver.try_recv();
  ASSERT_TRUE(posted.has_value());
  auto* box = std::get_if<WebRtcSessionEventBox>(&*posted);
  ASSERT_NE(box, nullptr);
  auto* frame = std::get_if<WebRtcSessionEvent::FrameReceived>(&box->event->what);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->envelope, request);
  EXPECT_FALSE(receiver.try_recv().has_value());

  // A peer that starts many groups and finishes none holds at most eight of them.
  for (int group = 0; group < 20; ++group) {
    records::WebRtcDataEnvelope partial{1, id, core::Uuid::random_v4(),
                                        records::WebRtcDirectRequestFrame{big}};
    auto parts = records::encode_webrtc_frame_messages(partial);
    ASSERT_TRUE(parts.has_value());
    handle_data_channel_message(session, *poster, waiters, parts->front(), now);
  }
  EXPECT_EQ(session.reassembler.group_count(), records::kWebRtcReassemblerMaxGroups);
  EXPECT_FALSE(receiver.try_recv().has_value());

  // Requests the node has not answered yet are capped per channel; the one above still counts.
  records::DirectRequest small;
  small.message_id = "s";
  for (int i = 0; i < kMaxWebRtcRequestsInFlight + 10; ++i) {
    records::WebRtcDataEnvelope one{1, id, core::Uuid::random_v4(),
                                    records::WebRtcDirectRequestFrame{small}};
    handle_data_channel_message(session, *poster, waiters,
                                *records::encode_webrtc_data_envelope(one), now);
  }
  int posted_count = 0;
  while (receiver.try_recv().has_value()) {
    ++posted_count;
  }
  EXPECT_EQ(posted_count, kMaxWebRtcRequestsInFlight - 1);
}

TEST(WebRtcSignalSubmission, AdmissionTable) {
  auto [commands, receiver] = core::make_channel<NodeCommand>();
  WebRtcRoute route(commands);
  const PeerId alice = test_peer(1);
  const PeerId carol = test_peer(3);
  const core::Uuid id = core::Uuid::random_v4();
  DataSession session;
  session.shared = std::make_shared<DataSessionShared>(id, alice);
  route.sessions[id] = std::move(session);
  route.open_attempts[alice] = 1;
  const auto key = crypto::Ed25519KeyPair::generate();
  const auto offer =
      records::sign_webrtc_signal("k", key, records::WebRtcSignalOffer{id, "o", {}, 1});
  const auto answer =
      records::sign_webrtc_signal("k", key, records::WebRtcSignalAnswer{id, "a", {}});
  const auto close = records::sign_webrtc_signal("k", key, records::WebRtcSignalClose{id, {}});
  const auto other = records::sign_webrtc_signal(
      "k", key, records::WebRtcSignalOffer{core::Uuid::random_v4(), "o", {}, 1});
  using I = WebRtcSignalIntent;
  struct Row {
    const char* name;
    const PeerId* peer;
    const records::WebRtcSignal* signal;
    SignalIntent intent;
    std::optional<std::string_view> refused;
  };
  const std::vector<Row> rows{
      {"first offer", &alice, &offer, {I::InitialOffer, 0}, std::nullopt},
      {"answer as an offer", &alice, &answer, {I::InitialOffer, 0}, "kind_mismatch"},
      {"close is never submitted", &alice, &close, {I::InitialAnswer, 0}, "kind_mismatch"},
      {"offer for an unknown session", &alice, &other, {I::InitialOffer, 0}, "missing_session"},
      {"offer to another peer's session", &carol, &offer, {I::InitialOffer, 0}, "missing_session"},
      {"first retry", &alice, &offer, {I::RetryOffer, 1}, std::nullopt},
      {"second retry", &alice, &offer, {I::RetryOffer, 2}, "retry_budget_exhausted"},
      {"answer", &alice, &answer, {I::InitialAnswer, 0}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(admit_webrtc_signal(route, *row.peer, *row.signal, row.intent), row.refused);
  }
  route.open_attempts.erase(alice);
  EXPECT_EQ(admit_webrtc_signal(route, alice, offer, {I::InitialOffer, 0}),
            std::optional<std::string_view>("missing_start_budget"));
}

TEST(SignalReplayGuard, JudgesBySenderAndSession) {
  using T = SignalReplayGuard::TimePoint;
  const T t0{};
  const PeerId a = test_peer(1);
  const PeerId b = test_peer(2);
  const core::Uuid s1 = core::Uuid::random_v4();
  const auto key = crypto::Ed25519KeyPair::generate();
  auto sig = [&](records::WebRtcSignalBody body) {
    return records::sign_webrtc_signal("k", key, std::move(body));
  };
  const auto offer1 = sig(records::WebRtcSignalOffer{s1, "x", {}, 1});
  const auto offer2 = sig(records::WebRtcSignalOffer{s1, "y", {}, 1});
  const auto close1 = sig(records::WebRtcSignalClose{s1, {}});

  SignalReplayGuard guard;
  struct Row {
    const char* name;
    const PeerId* from;
    const records::WebRtcSignal* signal;
    std::chrono::seconds at;
    SignalFreshness expected;
  };
  const std::vector<Row> rows{
      {"first offer", &a, &offer1, 0s, SignalFreshness::Fresh},
      {"same offer again", &a, &offer1, 1s, SignalFreshness::Repeated},
      {"same offer from another peer", &b, &offer1, 2s, SignalFreshness::Fresh},
      {"new offer of the pair", &a, &offer2, 89s, SignalFreshness::Fresh},
      {"close of the pair", &a, &close1, 95s, SignalFreshness::Fresh},
      {"close repeated", &a, &close1, 96s, SignalFreshness::Repeated},
      {"offer 90 s or more after the pair began", &a, &offer2, 97s, SignalFreshness::Stale},
      {"pair forgotten after 10 minutes", &a, &offer1, 601s, SignalFreshness::Fresh},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(guard.check(*row.from, *row.signal, t0 + row.at), row.expected);
  }
}

TEST(SignalReplayGuard, KeepsABoundedNumberOfPairs) {
  SignalReplayGuard guard;
  const auto key = crypto::Ed25519KeyPair::generate();
  const SignalReplayGuard::TimePoint t0{};
  for (std::size_t i = 0; i < SignalReplayGuard::kMaxPairs + 10; ++i) {
    auto signal =
        records::sign_webrtc_signal("k", key, records::WebRtcSignalBusy{core::Uuid::random_v4()});
    (void)guard.check(test_peer(1), signal, t0);
  }
  EXPECT_EQ(guard.size(), SignalReplayGuard::kMaxPairs);
}

TEST(IceServers, StunSettingTable) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::vector<std::string> urls;
  };
  const std::vector<Row> rows{
      {"no setting", std::nullopt, {"stun:stun.l.google.com:19302"}},
      {"one server", "stun:198.51.100.7:3478", {"stun:198.51.100.7:3478"}},
      {"two, spaced",
       " stun:a.example , stuns:b.example:5349",
       {"stun:a.example", "stuns:b.example:5349"}},
      {"turn and junk left out", "turn:x.example,bogus,stun:c.example", {"stun:c.example"}},
      {"nothing usable", "bogus", {"stun:stun.l.google.com:19302"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto entries = stun_ice_servers_from_setting(row.value);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].urls, row.urls);
    EXPECT_FALSE(entries[0].username.has_value());
    EXPECT_FALSE(entries[0].credential.has_value());
  }
  auto rtc = to_rtc_ice_servers(default_stun_ice_servers());
  ASSERT_EQ(rtc.size(), 1u);
  EXPECT_EQ(rtc[0].urls.size(), 1u);
  EXPECT_TRUE(rtc[0].username.empty());
  EXPECT_TRUE(rtc[0].credential.empty());
}

}  // namespace
}  // namespace halvo::p2p::testing
