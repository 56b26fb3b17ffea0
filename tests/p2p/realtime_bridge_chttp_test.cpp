// The realtime-bridge client over C-HTTP, for bridge nodes this node has no libp2p connection
// to. A fake carrier stands in for the exchange: it runs on the blocking pool like the real one,
// records each request document and answers with a scripted bridge answer; the outcome comes
// back as a command that the test hands to the dispatcher. One test speaks to the helper-node
// fixture's real bridge over C-HTTP on loopback instead (bridge_fixture_chttp_test.cpp).
//
// The bridge nodes are known by a secure-websocket address on port 443, which names their C-HTTP
// endpoint; the node's side runs its real commands on virtual time.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "core/time.h"
#include "p2p/bridge/bridge_chttp.h"
#include "p2p/bridge/bridge_recovery.h"
#include "p2p/bridge/bridge_requests.h"
#include "p2p/bridge/bridge_standby.h"
#include "p2p/dispatch_fixture.h"
#include "records/realtime_bridge.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using records::BridgeDeliveryError;
using records::RealtimeBridgeResponse;
using testing::ask;
using testing::ma;

// What a C-HTTP exchange carried, and the answer the test scripts for it (JSON text, or an error).
struct FakeChttp {
  struct Seen {
    PeerId bridge;
    std::string body;
  };
  using Answer = std::function<core::Result<std::string>(const PeerId&, const std::string&)>;

  std::mutex mutex;  // guards seen and answer: the carrier runs on the blocking pool
  std::vector<Seen> seen;
  Answer answer;

  std::vector<Seen> taken() {
    std::lock_guard lock(mutex);
    return seen;
  }
  void set(Answer a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
  }
  void clear() {
    std::lock_guard lock(mutex);
    seen.clear();
  }
};

// A member of the request document ("" when absent).
std::string member(const std::string& body, const std::string& name) {
  std::smatch m;
  if (std::regex_search(body, m, std::regex("\"" + name + "\":\"([^\"]*)\"")))
    return m[1];
  return "";
}
// The request's variant: "Register", "Submit", "Drain", "Withdraw".
std::string variant_of(const std::string& body) {
  std::smatch m;
  if (std::regex_search(body, m, std::regex(R"re("request":\{"(\w+)")re")))
    return m[1];
  return "";
}

std::string json(const RealtimeBridgeResponse& response) {
  return response.to_json();
}
// Registered, with the requested expiry moved by `shift`.
std::string registered(const std::string& body, std::chrono::seconds shift = 0s) {
  return json({records::BridgeRegistered{
      core::format_rfc3339(*core::parse_rfc3339(member(body, "expires_at")) + shift)}});
}
std::string queued() {
  return json({records::BridgeQueued{"2026-03-01T10:01:00Z"}});
}
core::Result<std::string> failed() {
  return std::unexpected(core::AppError::internal("C-HTTP request failed: connection refused"));
}

class BridgeOverChttp : public testing::DispatchHarness {
 protected:
  BridgeOverChttp() {
    add_bridge(bridge_, "bridge-a");
    add_bridge(standby_, "bridge-b");
    ctx_->bridge_chttp = [fake = fake_](const std::vector<Multiaddr>& addrs, const PeerId& bridge,
                                        core::ByteView body,
                                        std::chrono::milliseconds) -> core::Result<core::Bytes> {
      std::string text(core::as_text(body));
      FakeChttp::Answer answer;
      {
        std::lock_guard lock(fake->mutex);
        fake->seen.push_back({bridge, text});
        answer = fake->answer;
      }
      // The road the node chose is the endpoint its addresses name.
      EXPECT_EQ(addrs.size(), 1U);
      auto out = answer ? answer(bridge, text) : failed();
      if (!out)
        return std::unexpected(out.error());
      return core::Bytes(out->begin(), out->end());
    };
    profile_->is_unlocked = true;
  }

  void add_bridge(const PeerId& bridge, const std::string& host) {
    state_->helpers.add_bootstrap_peer(bridge);
    state_->bridge.nodes.insert(bridge);
    (void)state_->peer_dial_addrs.insert_or_assign(bridge, AddrSet(kMaxAddrsPerPeer));
    state_->peer_dial_addrs.find(bridge)->insert(ma("/dns4/" + host + ".test/tcp/443/tls/ws"));
  }
  // Starts a case afresh: no registrations, requests, drains or cool-downs.
  void reset_bridge_tables() {
    auto& t = state_->bridge;
    t.registrations.clear();
    t.pending_registrations.clear();
    t.pending_requests.clear();
    t.queues.clear();
    t.retry_after.clear();
    t.drain_requests.clear();
    t.drains_in_flight.clear();
    t.drain_follow_ups.clear();
    t.chttp_in_flight.clear();
    t.chttp_registrations.clear();
    state_->bridge.registration_retry_at.clear();
    state_->bridge.registration_retries.clear();
  }
  void make_live(const PeerId& bridge, std::chrono::seconds left = 80s,
                 const std::string& id = "reg-old") {
    state_->bridge.registrations[bridge] = BridgeRegistration{id, clock_.wall_now() + left, true};
  }

  // One bridge tick's recovery, run on the strand to its end.
  void run_task_recover() {
    bool done = false;
    boost::asio::co_spawn(
        swarm_->executor(),
        [&]() -> Task<void> {
          auto recovering = recover_realtime_bridge(*ctx_);
          co_await std::move(recovering);
          done = true;
        },
        [](std::exception_ptr error) { EXPECT_FALSE(error) << "node task threw"; });
    EXPECT_TRUE(run_until([&] { return done; }));
  }

  // The next C-HTTP outcome the node was posted (other commands are kept aside).
  std::optional<BridgeChttpDone> next_done() {
    std::optional<BridgeChttpDone> got;
    EXPECT_TRUE(run_until([&] {
      while (auto command = receiver_->try_recv()) {
        if (auto* done = std::get_if<BridgeChttpDone>(&*command)) {
          got = std::move(*done);
          return true;
        }
        others_.push_back(std::move(*command));
      }
      return false;
    }));
    return got;
  }
  void apply_next(std::size_t n = 1) {
    for (std::size_t i = 0; i < n; ++i) {
      auto done = next_done();
      ASSERT_TRUE(done.has_value());
      dispatch(std::move(*done));
    }
  }
  void drop_next(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(next_done().has_value());
  }
  // The variants the exchanges to `bridge` carried, in order.
  std::vector<std::string> sent_to(const PeerId& bridge) {
    std::vector<std::string> out;
    for (const auto& seen : fake_->taken()) {
      if (seen.bridge == bridge)
        out.push_back(variant_of(seen.body));
    }
    return out;
  }
  bool wait_for_exchanges(std::size_t count) {
    return run_until([&] { return fake_->taken().size() >= count; });
  }

  SendViaRealtimeBridge bridge_send(core::ReplySender<BridgeSendOutcome> reply) {
    records::DirectRequest request;
    request.protocol_version = "halvo-p2pmsg/1.3";
    request.message_id = "m-1";
    request.envelope_json = "{}";
    return SendViaRealtimeBridge{std::move(reply), std::move(request), target_.peer_id()};
  }
  // The target's signed answer to the frame in a Submit document.
  std::string target_answer(const std::string& body) {
    records::BridgeEnvelopeParams params;
    params.payload_kind = records::BridgePayloadKind::DirectResponse;
    records::DirectResponse::received("m-1").serialize_cbor(params.payload);
    params.recipient_peer_id = keypair_.peer_id().to_string();
    params.reply_to = member(body, "frame_id");
    auto envelope = records::build_bridge_envelope(target_.ed25519(), params, clock_.wall_now());
    return json({records::BridgeApplication{std::move(envelope).value()}});
  }

  std::shared_ptr<FakeChttp> fake_ = std::make_shared<FakeChttp>();
  PeerId bridge_ = libp2p::Keypair::generate().peer_id();
  PeerId standby_ = libp2p::Keypair::generate().peer_id();
  libp2p::Keypair target_ = libp2p::Keypair::generate();
  std::vector<NodeCommand> others_;
};

using Outcome = std::expected<BridgeSendOutcome, core::ReplyError>;

bool is_queued(const Outcome& outcome) {
  return outcome && std::holds_alternative<BridgeSendOutcome::Queued>(outcome->value);
}
std::optional<BridgeDeliveryError> unavailable_reason(const Outcome& outcome) {
  if (!outcome)
    return std::nullopt;
  const auto* unavailable = std::get_if<BridgeSendOutcome::Unavailable>(&outcome->value);
  if (unavailable == nullptr)
    return std::nullopt;
  return unavailable->reason;
}

// A bridge node known only by its C-HTTP endpoint is registered there, its Registered answer makes
// the registration live (a route for frames without any connection), and the frames that waited
// are drained there; while a registration is in flight no second one goes out, and the renewal
// takes the same road.
TEST_F(BridgeOverChttp, RegistrationOverChttpMakesALiveRouteAndDrainsThere) {
  state_->bridge.nodes.erase(standby_);
  fake_->set([](const PeerId&, const std::string& body) -> core::Result<std::string> {
    if (variant_of(body) == "Register")
      return registered(body);
    return json({records::BridgeDrained{}});
  });
  run_task_recover();
  ASSERT_TRUE(wait_for_exchanges(1));
  const std::string body = fake_->taken().at(0).body;
  EXPECT_EQ(variant_of(body), "Register");
  EXPECT_EQ(member(body, "node_peer_id"), bridge_.to_string());
  EXPECT_EQ(member(body, "client_peer_id"), keypair_.peer_id().to_string());
  EXPECT_EQ(core::parse_rfc3339(member(body, "expires_at")), clock_.wall_now() + 90s);
  EXPECT_TRUE(body.starts_with(R"({"kind":"realtime_bridge","request":{"Register":)"));
  EXPECT_TRUE(state_->bridge.chttp_registrations.contains(bridge_));
  EXPECT_FALSE(has_bridge_route(*ctx_, bridge_));

  run_task_recover();  // still in flight: nothing more
  pump();
  EXPECT_EQ(fake_->taken().size(), 1U);
  apply_next();
  const auto& registration = state_->bridge.registrations.at(bridge_);
  EXPECT_TRUE(registration.active);
  EXPECT_EQ(registration.registration_id, member(body, "registration_id"));
  EXPECT_TRUE(state_->bridge.chttp_registrations.empty());
  EXPECT_FALSE(swarm_->is_connected(bridge_));
  EXPECT_TRUE(has_bridge_route(*ctx_, bridge_));
  EXPECT_EQ(pick_live_bridge_node(*ctx_), bridge_);

  // The drain that followed at once.
  EXPECT_TRUE(state_->bridge.drains_in_flight.contains(bridge_));
  apply_next();
  EXPECT_TRUE(state_->bridge.drains_in_flight.empty());
  EXPECT_EQ(sent_to(bridge_), (std::vector<std::string>{"Register", "Drain"}));

  // 45 s before expiry the tick renews it over C-HTTP.
  clock_.advance(45s);
  run_task_recover();
  ASSERT_TRUE(wait_for_exchanges(3));
  EXPECT_EQ(sent_to(bridge_).back(), "Register");
  apply_next(2);  // the renewal and its drain
  EXPECT_EQ(state_->bridge.registrations.at(bridge_).expires_at, clock_.wall_now() + 90s);
}

// What a registration over C-HTTP comes to. The primary (a live registration 45 s from its end)
// is renewed: only Registered with the requested expiry makes the new one active; a refusal or a
// failure cools the primary down and warms a standby registration at the other bridge node,
// except that a failure waits while the same registration is still in flight over the protocol.
// A registration kept at a bridge node that lost its connection is no standby. An outcome for a
// registration that is no longer the one in flight changes nothing.
TEST_F(BridgeOverChttp, RegistrationOutcomesOverChttp) {
  enum class Answer { Echo, OneSecondLater, Unavailable, Error };
  struct Case {
    const char* what;
    Answer answer;
    bool protocol_in_flight;
    bool superseded;
    bool active;  // the new registration
    bool retry;   // the primary cools down
    bool standby;
    bool kept_elsewhere = false;  // a live registration at a node with no road to it
  };
  const Case cases[] = {
      {"echoed expiry", Answer::Echo, false, false, true, false, false},
      {"echoed expiry beside the protocol", Answer::Echo, true, false, true, false, false},
      {"expiry one second later", Answer::OneSecondLater, false, false, false, true, true},
      {"unavailable", Answer::Unavailable, false, false, false, true, true},
      {"failed", Answer::Error, false, false, false, true, true},
      {"failed while the protocol decides", Answer::Error, true, false, false, false, false},
      {"superseded", Answer::Echo, false, true, false, false, false},
      {"unavailable beside a kept registration", Answer::Unavailable, false, false, false, true,
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_bridge_tables();
    const std::size_t before = fake_->taken().size();
    fake_->set([&](const PeerId& bridge, const std::string& body) -> core::Result<std::string> {
      if (bridge == standby_ || variant_of(body) == "Drain")
        return variant_of(body) == "Register" ? registered(body) : json({records::BridgeDrained{}});
      switch (c.answer) {
        case Answer::Echo:
          return registered(body);
        case Answer::OneSecondLater:
          return registered(body, 1s);
        case Answer::Unavailable:
          return json({records::BridgeUnavailable{BridgeDeliveryError::Backpressure, 15}});
        case Answer::Error:
          break;
      }
      return failed();
    });
    make_live(bridge_, 45s);
    if (c.kept_elsewhere)
      state_->bridge.registrations[testing::test_peer(77)] =
          BridgeRegistration{"reg-kept", clock_.wall_now() + 80s, true};
    register_realtime_bridge(*ctx_, bridge_);
    ASSERT_TRUE(wait_for_exchanges(before + 1));
    const std::string sent_id = state_->bridge.chttp_registrations.at(bridge_).registration_id;
    if (c.protocol_in_flight) {
      state_->bridge.pending_registrations.insert_or_assign(
          77, PendingBridgeRegistration{sent_id, bridge_, clock_.wall_now() + 90s});
    }
    if (c.superseded)
      state_->bridge.chttp_registrations.at(bridge_).registration_id = "a-newer-one";

    apply_next();
    const auto& registration = state_->bridge.registrations.at(bridge_);
    EXPECT_EQ(registration.registration_id, c.active ? sent_id : "reg-old");
    EXPECT_TRUE(registration.active);  // the old one stays usable until it ends
    EXPECT_EQ(state_->bridge.registration_retry_at.contains(bridge_), c.retry);
    EXPECT_EQ(state_->bridge.chttp_registrations.contains(standby_), c.standby);
    if (c.active) {
      EXPECT_FALSE(state_->bridge.pending_registrations.contains(77));
      EXPECT_TRUE(state_->bridge.drains_in_flight.contains(bridge_));
    } else {
      EXPECT_EQ(state_->bridge.pending_registrations.contains(77), c.protocol_in_flight);
      EXPECT_FALSE(state_->bridge.drains_in_flight.contains(bridge_));
    }
    if (c.superseded) {
      EXPECT_EQ(state_->bridge.chttp_registrations.at(bridge_).registration_id, "a-newer-one");
    }
    drop_next((c.active ? 1 : 0) + (c.standby ? 1 : 0));  // the drain, the standby's registration
  }
}

// Frames to a bridge node reached over C-HTTP count against its three slots until their outcome
// is applied; a fourth waits in the queue and goes out when the first outcome frees a slot, and
// the count's entry goes when the last one ends.
TEST_F(BridgeOverChttp, FramesOverChttpHoldTheBridgesSlotsUntilTheirOutcome) {
  make_live(bridge_);
  fake_->set(
      [](const PeerId&, const std::string&) -> core::Result<std::string> { return queued(); });
  std::vector<testing::Asked<BridgeSendOutcome>> asked;
  for (int i = 0; i < 4; ++i) {
    asked.push_back(ask<BridgeSendOutcome>());
    dispatch(bridge_send(std::move(asked.back().sender)));
  }
  ASSERT_TRUE(wait_for_exchanges(3));
  EXPECT_EQ(state_->bridge.chttp_in_flight.at(bridge_), 3U);
  EXPECT_EQ(state_->bridge.in_flight(bridge_), 3U);
  EXPECT_EQ(state_->bridge.queues.at(bridge_).size(), 1U);
  EXPECT_EQ(sent_to(bridge_), std::vector<std::string>(3, "Submit"));

  apply_next();
  EXPECT_TRUE(is_queued(asked.at(0).answer()));
  ASSERT_TRUE(wait_for_exchanges(4));
  EXPECT_EQ(state_->bridge.chttp_in_flight.at(bridge_), 3U);
  EXPECT_FALSE(state_->bridge.queues.contains(bridge_));

  apply_next(3);
  for (std::size_t i = 1; i < asked.size(); ++i)
    EXPECT_TRUE(is_queued(asked[i].answer())) << i;
  EXPECT_FALSE(state_->bridge.chttp_in_flight.contains(bridge_));
  EXPECT_EQ(state_->bridge.in_flight(bridge_), 0U);
}

// What a frame over C-HTTP comes to: the bridge's answers settle it as they would over the
// protocol; a failed exchange never goes to the same bridge again but to the next one with a
// route, else it ends as "federation_unavailable", and it warms a standby registration when the
// failed bridge held the only live registration.
TEST_F(BridgeOverChttp, FrameOutcomesOverChttp) {
  enum class Answer { Queued, TargetAnswer, NotRegistered, Error };
  struct Case {
    const char* what;
    Answer answer;
    bool alternate;  // the standby node also holds a live registration
    std::optional<BridgeDeliveryError> reason;
    bool response;
    std::vector<std::string> to_standby;
  };
  const Case cases[] = {
      {"queued", Answer::Queued, false, std::nullopt, false, {}},
      {"the target's answer", Answer::TargetAnswer, false, std::nullopt, true, {}},
      {"not registered, no other bridge",
       Answer::NotRegistered,
       false,
       BridgeDeliveryError::TargetNotRegistered,
       false,
       {}},
      {"not registered, another bridge",
       Answer::NotRegistered,
       true,
       std::nullopt,
       false,
       {"Submit"}},
      {"failed, no other bridge",
       Answer::Error,
       false,
       BridgeDeliveryError::FederationUnavailable,
       false,
       {"Register"}},
      {"failed, another bridge", Answer::Error, true, std::nullopt, false, {"Submit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_bridge_tables();
    fake_->clear();
    fake_->set([&](const PeerId& bridge, const std::string& body) -> core::Result<std::string> {
      if (bridge == standby_)
        return variant_of(body) == "Register" ? registered(body) : queued();
      switch (c.answer) {
        case Answer::Queued:
          return queued();
        case Answer::TargetAnswer:
          return target_answer(body);
        case Answer::NotRegistered:
          return json({records::BridgeUnavailable{BridgeDeliveryError::TargetNotRegistered, {}}});
        case Answer::Error:
          break;
      }
      return failed();
    });
    make_live(bridge_);
    if (c.alternate)
      make_live(standby_, 70s);
    state_->bridge.pick_cursor = 0;  // bridge_ first when both are live
    if (c.alternate && standby_.to_string() < bridge_.to_string())
      state_->bridge.pick_cursor = 1;
    auto asked = ask<BridgeSendOutcome>();
    dispatch(bridge_send(std::move(asked.sender)));
    apply_next();
    if (!c.to_standby.empty() && c.to_standby.front() == "Submit")
      apply_next();  // the frame's outcome at the standby node
    const auto outcome = asked.answer();
    if (c.reason) {
      EXPECT_EQ(unavailable_reason(outcome), c.reason);
    } else if (c.response) {
      ASSERT_TRUE(outcome.has_value());
      const auto* response = std::get_if<BridgeSendOutcome::Response>(&outcome->value);
      ASSERT_NE(response, nullptr);
      EXPECT_EQ(response->outcome.status, "received");
    } else {
      EXPECT_TRUE(is_queued(outcome));
    }
    ASSERT_TRUE(wait_for_exchanges(1 + c.to_standby.size()));
    EXPECT_EQ(sent_to(bridge_), std::vector<std::string>{"Submit"});
    EXPECT_EQ(sent_to(standby_), c.to_standby);
    EXPECT_TRUE(state_->bridge.chttp_in_flight.empty());
    if (!c.to_standby.empty() && c.to_standby.front() == "Register")
      drop_next(1);
  }
}

// Which bridge node a degraded primary warms as its standby: only while the primary holds the
// only live registration and no registration is in flight, never the primary, only a node that
// is reachable and out of its cool-down, and of those the first in peer-id text order.
TEST_F(BridgeOverChttp, AStandbyIsWarmedOnlyForTheOnlyLiveRegistration) {
  const PeerId third = libp2p::Keypair::generate().peer_id();
  add_bridge(third, "bridge-c");
  const bool standby_first = standby_.to_string() < third.to_string();
  const PeerId first = standby_first ? standby_ : third;
  const PeerId second = standby_first ? third : standby_;
  fake_->set([](const PeerId&, const std::string& body) -> core::Result<std::string> {
    return registered(body);
  });
  struct Case {
    const char* what;
    std::function<void()> setup;
    PeerId degraded;
    std::optional<PeerId> standby;
  };
  const Case cases[] = {
      {"the only live registration degrades", [] {}, bridge_, first},
      {"the first candidate cools down",
       [&] {
         state_->bridge.registration_retry_at.insert_or_assign(first, clock_.monotonic_now() + 10s);
       },
       bridge_, second},
      {"another registration is live", [&] { make_live(first, 70s); }, bridge_, std::nullopt},
      {"a registration is in flight",
       [&] {
         state_->bridge.pending_registrations.insert_or_assign(
             5, PendingBridgeRegistration{"r", bridge_, clock_.wall_now() + 90s});
       },
       bridge_, std::nullopt},
      {"the degraded node holds no live registration", [] {}, first, std::nullopt},
      {"no other node is reachable",
       [&] {
         state_->peer_dial_addrs.erase(standby_);
         state_->peer_dial_addrs.erase(third);
       },
       bridge_, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_bridge_tables();
    add_bridge(standby_, "bridge-b");
    add_bridge(third, "bridge-c");
    make_live(bridge_);
    c.setup();
    warm_standby_bridge(*ctx_, c.degraded);
    std::vector<PeerId> registering;
    for (const auto& [bridge, pending] : state_->bridge.chttp_registrations)
      registering.push_back(bridge);
    EXPECT_EQ(registering, c.standby ? std::vector<PeerId>{*c.standby} : std::vector<PeerId>{});
    drop_next(registering.size());
  }
}

// The lock withdraws every registration at a bridge node reached over C-HTTP (the withdrawal's
// answer is only logged) and forgets them all; a registration answer that arrives afterwards is
// not taken.
TEST_F(BridgeOverChttp, LockWithdrawsOverChttpAndALaterRegistrationAnswerIsDropped) {
  fake_->set([](const PeerId&, const std::string& body) -> core::Result<std::string> {
    if (variant_of(body) == "Register")
      return registered(body);
    return json({records::BridgeWithdrawn{}});
  });
  make_live(bridge_, 80s, "reg-live");
  register_realtime_bridge(*ctx_, standby_);  // in flight, its entry not yet active
  ASSERT_TRUE(wait_for_exchanges(1));
  const std::string standby_id = state_->bridge.registrations.at(standby_).registration_id;

  dispatch(WithdrawBridgeRegistrations{});
  EXPECT_TRUE(state_->bridge.registrations.empty());
  EXPECT_TRUE(state_->bridge.chttp_registrations.empty());
  ASSERT_TRUE(wait_for_exchanges(3));
  std::vector<std::string> withdrawn;
  for (const auto& seen : fake_->taken()) {
    if (variant_of(seen.body) == "Withdraw")
      withdrawn.push_back(member(seen.body, "registration_id"));
  }
  std::ranges::sort(withdrawn);
  std::vector<std::string> expected{"reg-live", standby_id};
  std::ranges::sort(expected);
  EXPECT_EQ(withdrawn, expected);

  apply_next();  // the standby's Registered, after the lock
  EXPECT_TRUE(state_->bridge.registrations.empty());
  EXPECT_FALSE(has_bridge_route(*ctx_, standby_));
}

}  // namespace
}  // namespace halvo::p2p
