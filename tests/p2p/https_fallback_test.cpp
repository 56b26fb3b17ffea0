// The node's signed HTTPS fallback: the outcome arms of the helper requests (pacing, the checks
// before anything of an answer is kept, the notify pacing), the isolated-presence pass's
// decisions, and a helper's answer from a real https server carrying another node's signed
// presence into this node's store.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "p2p/base/published_tables.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/https_server_fixture.h"
#include "p2p/link/helper_https.h"
#include "p2p/link/helper_https_workers.h"
#include "p2p/node/runtime.h"
#include "p2p/presence/https_fallback.h"
#include "p2p/presence/inbound_announcement.h"
#include "p2p/presence/presence_announcement.h"
#include "p2p/presence/presence_round.h"
#include "p2p/presence/route_query.h"
#include "p2p/presence/route_query_pacing.h"
#include "storage/db.h"
#include "storage/detail/query.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;

class SessionProfile : public ProfileRuntimeView {
 public:
  core::Result<bool> unlocked() const override { return !locked; }
  core::Result<bool> in_call() const override { return false; }
  core::Result<std::optional<storage::UnlockedSession>> session() const override {
    if (locked)
      return std::optional<storage::UnlockedSession>{};
    return std::optional<storage::UnlockedSession>(
        storage::UnlockedSession{"Me", "pid", core::base64_encode(own_.public_key()), "fp",
                                 own_.clone(), crypto::SecretBytes(crypto::random_bytes(32))});
  }
  bool locked = false;

 private:
  crypto::Ed25519KeyPair own_ = crypto::Ed25519KeyPair::generate();
};

class HttpsFallback : public DispatchHarness {
 protected:
  HttpsFallback() { ctx_->profile = profile_; }

  // A verified contact `peer` whose account key is `key`, with a direct chat; with
  // `waiting`, one outbox row waits for it.
  void add_contact_of(const PeerId& peer, const crypto::Ed25519KeyPair& key, bool waiting) {
    const std::string id = "c-" + peer.to_string().substr(0, 12);
    const std::string pk = core::base64_encode(key.public_key());
    exec(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('" +
        id + "', 'enc', '" + peer.to_string() + "', '" + pk +
        "', 'fp', '[]', 'verified', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
    exec("INSERT INTO chats (id, chat_type, created_at, updated_at) VALUES ('chat-" + id +
         "', 'direct', 'x', 'x')");
    exec(
        "INSERT INTO chat_members (id, chat_id, contact_id, public_key, role, created_at) "
        "VALUES ('m-" +
        id + "', 'chat-" + id + "', '" + id + "', '" + pk + "', 'member', 'x')");
    if (waiting) {
      const std::string at = core::format_rfc3339(clock_.wall_now() - 1s);
      exec(
          "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, "
          "status, retry_count, next_retry_at, created_at, updated_at) VALUES ('o-" +
          id + "', 'msg-" + id + "', 'chat-" + id + "', '" + pk + "', '{}', 'pending', 0, NULL, '" +
          at + "', '" + at + "')");
    }
  }

  // A helper node known from the store, with an HTTPS endpoint when `https`.
  void add_helper(const PeerId& helper, bool https = true) {
    std::vector<std::string> addrs{"/ip4/192.0.2.50/tcp/4001/p2p/" + helper.to_string()};
    if (https)
      addrs.push_back("/dns4/localhost/tcp/443/wss/p2p/" + helper.to_string());
    add_bootstrap("b-" + helper.to_string().substr(0, 12), helper, addrs);
    state_->helpers.add_bootstrap_peer(helper);
  }

  records::PresenceAnnouncementRequest announcement_of(const PeerId& peer,
                                                       const crypto::Ed25519KeyPair& key,
                                                       std::vector<std::string> routes = {},
                                                       std::chrono::seconds ttl = 1200s) {
    if (routes.empty())
      routes.push_back(circuit_to(peer));
    auto built = build_presence_announcement(core::base64_encode(key.public_key()), key, peer,
                                             routes, ttl, std::nullopt, clock_.wall_now());
    EXPECT_TRUE(built.has_value());
    return *built;
  }

  static std::string circuit_to(const PeerId& peer, const std::string& relay_ip = "198.51.100.1") {
    return "/ip4/" + relay_ip + "/tcp/4001/p2p/" + test_peer(701).to_string() +
           "/p2p-circuit/p2p/" + peer.to_string();
  }

  static records::RouteQueryResponse answer_for(
      const PeerId& target, std::string status = "ok",
      std::optional<records::PresenceAnnouncementRequest> presence = std::nullopt) {
    records::RouteQueryResponse answer;
    answer.protocol_version = std::string(records::kRouteQueryProtocol);
    answer.request_id = "11111111-2222-4333-8444-555555555555";
    answer.target_peer_id = target.to_string();
    answer.status = std::move(status);
    answer.signed_presence = std::move(presence);
    answer.created_at = "2026-03-01T10:00:00+00:00";
    return answer;
  }

  void fallback_pass() {
    run_task([this] { return https_presence_fallback(*ctx_); });
  }

  // The helper request outcomes posted so far and within a few seconds up to `n` of them.
  std::vector<NodeCommand> take_outcomes(std::size_t n) {
    std::vector<NodeCommand> out;
    while (out.size() < n) {
      auto next = receiver_->recv_for(10s);
      if (!next)
        break;
      out.push_back(std::move(*next));
    }
    return out;
  }

  std::size_t stored_routes(const PeerId& peer) {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db.has_value());
    auto rows = storage::detail::query_rows(
        *db, "SELECT multiaddr FROM contact_peer_routes WHERE peer_id = ?1",
        {storage::SqlParam(peer.to_string())}, storage::detail::text_at_0);
    EXPECT_TRUE(rows.has_value());
    return rows ? rows->size() : 0;
  }

  std::size_t transport_events() const {
    std::size_t n = 0;
    for (const auto& [name, payload] : ui_events_)
      n += name == "chat-transport-changed" ? 1 : 0;
    return n;
  }

  std::shared_ptr<SessionProfile> profile_ = std::make_shared<SessionProfile>();
  crypto::Ed25519KeyPair alice_key_ = crypto::Ed25519KeyPair::generate();
  PeerId alice_ = test_peer(1);
  PeerId helper_ = test_peer(50);
};

TEST_F(HttpsFallback, PresenceOutcomesPaceTheHelper) {
  struct Row {
    const char* name;
    std::optional<std::string> status;  // none: the request failed
    bool cooled_after;
  };
  const Row rows[] = {
      {"failure", std::nullopt, true},
      {"ack", "ack", false},
      // Only the exact text is an acceptance; any answer lifts the cool-down all the same.
      {"other case", "ACK", false},
      {"rejected", "rejected", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto& cooldowns = state_->presence.tables.https_presence_cooldowns;
    set_deadline(cooldowns, helper_, clock_.monotonic_now() + 5s);
    core::Result<records::PresenceAnnouncementResponse> result =
        std::unexpected(core::AppError::internal("HTTPS answer has status 502"));
    if (row.status)
      result = records::PresenceAnnouncementResponse{*row.status, std::nullopt};
    dispatch(HttpsPresenceDone{helper_, std::move(result)});
    clock_.advance(10s);  // past the deadline set above, not past a fresh 60 s one
    EXPECT_EQ(!deadline_ready(cooldowns, helper_, clock_.monotonic_now()), row.cooled_after);
    cooldowns.erase(helper_);
  }
}

TEST_F(HttpsFallback, RouteQueryOutcomesKeepOnlyAVerifiedPresenceOfTheTargetAsked) {
  add_contact_of(alice_, alice_key_, /*waiting=*/false);
  const auto other_key = crypto::Ed25519KeyPair::generate();
  struct Row {
    const char* name;
    std::function<core::Result<records::RouteQueryResponse>()> answer;
    bool helper_cooled;
    bool helper_spaced;
  };
  const Row rows[] = {
      {"failure", [] { return std::unexpected(core::AppError::internal("HTTPS request failed")); },
       true, false},
      {"not found", [&] { return answer_for(alice_, "not_found"); }, false, true},
      {"ok for another target",
       [&] { return answer_for(test_peer(9), "ok", announcement_of(alice_, alice_key_)); }, false,
       true},
      {"ok without a presence", [&] { return answer_for(alice_); }, false, true},
      {"presence signed by another account",
       [&] { return answer_for(alice_, "ok", announcement_of(alice_, other_key)); }, false, true},
      {"presence of another peer",
       [&] { return answer_for(alice_, "ok", announcement_of(test_peer(9), alice_key_)); }, false,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto& tables = state_->presence.tables;
    dispatch(
        HttpsRouteQueryDone{helper_, alice_, RouteQueryPurpose::DeliveryDiscovery, row.answer()});
    const Instant now = clock_.monotonic_now();
    EXPECT_EQ(!deadline_ready(tables.https_route_query_cooldowns, helper_, now), row.helper_cooled);
    EXPECT_EQ(!deadline_ready(tables.route_query_helper_spacing, helper_, now), row.helper_spaced);
    EXPECT_EQ(state_->presence.signed_cache.find(alice_), nullptr);
    EXPECT_EQ(stored_routes(alice_), 0u);
    EXPECT_EQ(transport_events(), 0u);
    tables.https_route_query_cooldowns.erase(helper_);
    tables.route_query_helper_spacing.erase(helper_);
  }
}

TEST_F(HttpsFallback, AVerifiedPresenceStoresItsDialableRoutesAndMarksTheContactSeen) {
  add_contact_of(alice_, alice_key_, /*waiting=*/false);
  dispatch(HttpsRouteQueryDone{helper_, alice_, RouteQueryPurpose::DeliveryDiscovery,
                               answer_for(alice_, "ok", announcement_of(alice_, alice_key_))});
  const auto* cached = state_->presence.signed_cache.find(alice_);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(texts(cached->circuit_routes), std::vector<std::string>{circuit_to(alice_)});
  EXPECT_EQ(stored_routes(alice_), 1u);
  EXPECT_EQ(transport_events(), 1u);

  // Through a loopback relay only: nothing to dial, so no route is stored, yet the contact is
  // seen and the presence is its verified one.
  const PeerId bob = test_peer(2);
  const auto bob_key = crypto::Ed25519KeyPair::generate();
  add_contact_of(bob, bob_key, /*waiting=*/false);
  dispatch(HttpsRouteQueryDone{
      helper_, bob, RouteQueryPurpose::DeliveryDiscovery,
      answer_for(bob, "ok", announcement_of(bob, bob_key, {circuit_to(bob, "127.0.0.1")}))});
  cached = state_->presence.signed_cache.find(bob);
  ASSERT_NE(cached, nullptr);
  EXPECT_TRUE(cached->circuit_routes.empty());
  EXPECT_EQ(stored_routes(bob), 0u);
  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db.has_value());
  auto seen = storage::detail::query_has_row(
      *db, "SELECT 1 FROM contacts WHERE peer_id = ?1 AND last_seen_at IS NOT NULL",
      {storage::SqlParam(bob.to_string())});
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(*seen);
}

TEST_F(HttpsFallback, AnUnchangedPresenceNotifiesTheUiByTheContactsPacing) {
  const PeerId bob = test_peer(2);
  const auto bob_key = crypto::Ed25519KeyPair::generate();
  add_contact_of(alice_, alice_key_, /*waiting=*/false);
  add_contact_of(bob, bob_key, /*waiting=*/true);
  struct Step {
    std::chrono::seconds advance;
    std::size_t alice_events;  // in all, so far
    std::size_t bob_events;
  };
  // Each contact gets the same announcement again and again: only the pacing decides. Bob has
  // a waiting message (10 s pacing); Alice has none (300 s as well). Every accepted answer
  // re-arms the windows, so answers closer together than that keep coalescing.
  const auto alice_presence = announcement_of(alice_, alice_key_);
  const auto bob_presence = announcement_of(bob, bob_key);
  const Step steps[] = {{0s, 1, 1}, {5s, 1, 1}, {6s, 1, 1}, {100s, 1, 2}, {301s, 2, 3}};
  std::size_t alice_events = 0;
  std::size_t bob_events = 0;
  for (const auto& step : steps) {
    clock_.advance(step.advance);
    for (const auto& [peer, presence, count] : {std::tuple{alice_, alice_presence, &alice_events},
                                                std::tuple{bob, bob_presence, &bob_events}}) {
      const std::size_t before = transport_events();
      dispatch(HttpsRouteQueryDone{helper_, peer, RouteQueryPurpose::DeliveryDiscovery,
                                   answer_for(peer, "ok", presence)});
      *count += transport_events() - before;
    }
    SCOPED_TRACE(step.advance.count());
    EXPECT_EQ(alice_events, step.alice_events);
    EXPECT_EQ(bob_events, step.bob_events);
  }
}

// A helper that keeps handing on a stopped contact's last announcement over HTTPS wakes the
// contact's outbox once: each wake puts every row waiting at a mailbox back through the ladder,
// which deposits it again. A newer announcement still wakes it at once, and an answer repeating
// what another kind of answer woke the outbox with does not wake it again.
TEST_F(HttpsFallback, ARepeatedHttpsPresenceWakesTheOutboxOnce) {
  add_contact_of(alice_, alice_key_, /*waiting=*/true);
  const std::string pk = core::base64_encode(alice_key_.public_key());
  const std::string chat = "chat-c-" + alice_.to_string().substr(0, 12);
  exec(
      "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, status, "
      "retry_count, created_at, updated_at) VALUES ('held', 'msg-held', '" +
      chat + "', '" + pk +
      "', '{}', 'mailbox_wait', 0, '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:00+00:00')");
  const auto held_woken = [this] {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db.has_value());
    auto woken = storage::detail::query_has_row(
        *db, "SELECT 1 FROM outbox WHERE id = 'held' AND status = 'pending'", {});
    EXPECT_TRUE(woken.has_value());
    return woken.value_or(false);
  };
  const auto stale = announcement_of(alice_, alice_key_);
  clock_.advance(1s);
  const auto fresher = announcement_of(alice_, alice_key_);
  constexpr auto kDelivery = RouteQueryPurpose::DeliveryDiscovery;
  constexpr auto kStatus = RouteQueryPurpose::PresenceStatus;
  struct Step {
    const char* what;
    RouteQueryPurpose purpose;
    const records::PresenceAnnouncementRequest* presence;
    bool wakes;
  };
  const Step steps[] = {
      {"first answer", kDelivery, &stale, true},
      {"the same announcement again", kDelivery, &stale, false},
      {"and once more", kDelivery, &stale, false},
      {"the same announcement for a presence question", kStatus, &stale, false},
      {"a newer announcement", kDelivery, &fresher, true},
      {"the newer one repeated", kDelivery, &fresher, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    exec(
        "UPDATE outbox SET status = 'mailbox_wait', next_retry_at = '2099-01-01T00:00:00+00:00' "
        "WHERE id = 'held'");
    // Past the pacing of answers that come close together.
    clock_.advance(11s);
    dispatch(HttpsRouteQueryDone{helper_, alice_, step.purpose,
                                 answer_for(alice_, "ok", *step.presence)});
    EXPECT_EQ(held_woken(), step.wakes);
  }
}

// The pass sends nothing while a libp2p path or nothing to send with exists; the request
// workers, started by the first request, are never started then.
TEST_F(HttpsFallback, TheIsolatedPassStaysQuietWithoutCause) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
  };
  const Row rows[] = {
      {"locked profile", [this] { profile_->locked = true; }},
      {"helper without an HTTPS endpoint",
       [this] {
         state_->helpers.remove_bootstrap_peer(helper_);
         exec("DELETE FROM bootstrap_nodes");
         add_helper(helper_, /*https=*/false);
       }},
      {"helper cooling down after a failure",
       [this] {
         set_deadline(state_->presence.tables.https_presence_cooldowns, helper_,
                      clock_.monotonic_now() + 60s);
       }},
      {"a connected helper node",
       [this] {
         add_remote();
         (void)connect_remote();
         state_->helpers.add_bootstrap_peer(remote_->local_peer_id());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    exec("DELETE FROM bootstrap_nodes");
    state_->helpers.remove_bootstrap_peer(helper_);
    add_helper(helper_);
    state_->presence.tables.https_presence_cooldowns.erase(helper_);
    profile_->locked = false;
    row.arrange();
    fallback_pass();
    EXPECT_EQ(ctx_->helper_https_workers, nullptr);
    EXPECT_FALSE(state_->presence.https_at.has_value());
  }
}

TEST_F(HttpsFallback, AnIsolatedNodeAnnouncesItselfAndAsksAboutTheContactsWithWaitingMessages) {
  const PeerId bob = test_peer(2);
  add_helper(helper_);
  add_contact_of(alice_, alice_key_, /*waiting=*/true);
  add_contact_of(bob, crypto::Ed25519KeyPair::generate(), /*waiting=*/false);
  // Nothing listens on the endpoint's port 443 of localhost: each request fails, and each
  // still comes back as one outcome.
  auto expect_one_round = [&] {
    auto outcomes = take_outcomes(2);
    ASSERT_EQ(outcomes.size(), 2u);
    std::size_t presences = 0;
    for (const auto& outcome : outcomes) {
      if (const auto* p = std::get_if<HttpsPresenceDone>(&outcome)) {
        EXPECT_EQ(p->helper, helper_);
        ++presences;
      } else {
        const auto* q = std::get_if<HttpsRouteQueryDone>(&outcome);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->helper, helper_);
        EXPECT_EQ(q->target, alice_);
        EXPECT_EQ(q->purpose, RouteQueryPurpose::DeliveryDiscovery);
        EXPECT_FALSE(q->result.has_value());
      }
    }
    EXPECT_EQ(presences, 1u);
  };
  fallback_pass();
  expect_one_round();
  const auto first = state_->presence.https_at;
  ASSERT_TRUE(first.has_value());

  // Within the 60 s cadence the pass neither announces nor asks.
  clock_.advance(30s);
  fallback_pass();
  EXPECT_EQ(state_->presence.https_at, first);
  clock_.advance(31s);
  fallback_pass();
  EXPECT_NE(state_->presence.https_at, first);
  expect_one_round();

  // A presence status question without a connected helper goes over HTTPS.
  bool asked = false;
  run_task([&]() -> Task<void> {
    auto asking = request_contact_presence_status(*ctx_, bob);
    asked = co_await std::move(asking);
  });
  EXPECT_TRUE(asked);
  auto outcomes = take_outcomes(1);
  ASSERT_EQ(outcomes.size(), 1u);
  const auto* q = std::get_if<HttpsRouteQueryDone>(&outcomes[0]);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->target, bob);
  EXPECT_EQ(q->purpose, RouteQueryPurpose::PresenceStatus);
  EXPECT_FALSE(deadline_ready(state_->presence.tables.presence_status_query_deadlines, bob,
                              clock_.monotonic_now()));
}

// An open WebRTC data channel to a contact is a live route: a direct chat with the contact reads
// "web_rtc" as its delivery path, and no question about the contact's presence goes out. Once the
// channel is gone, the chat has no live path and the question goes out (over HTTPS here).
TEST_F(HttpsFallback, AnOpenDataChannelIsALiveRoute) {
  const PeerId bob = test_peer(2);
  add_helper(helper_);
  add_contact_of(bob, crypto::Ed25519KeyPair::generate(), /*waiting=*/false);
  P2pRuntime handle(dir_, test_peer(1), *commands_, *wakes_, std::make_shared<StoppedFlag>(), {},
                    clock_, state_->published);
  auto ask = [&] {
    bool asked = false;
    run_task([&]() -> Task<void> {
      auto asking = request_contact_presence_status(*ctx_, bob);
      asked = co_await std::move(asking);
    });
    return asked;
  };
  {
    auto registry = state_->published->presence->lock();
    ASSERT_TRUE(registry);
    (*registry)->note_webrtc_channel_open(bob.to_string(), "session-1", clock_.wall_now());
  }
  EXPECT_EQ(handle.chat_delivery_path(bob.to_string()), TransportKind::WebRtc);
  EXPECT_FALSE(ask());

  {
    auto registry = state_->published->presence->lock();
    ASSERT_TRUE(registry);
    ASSERT_TRUE((*registry)->clear_route(bob.to_string(), kPresenceRouteWebRtc));
  }
  EXPECT_EQ(handle.chat_delivery_path(bob.to_string()), std::nullopt);
  EXPECT_TRUE(ask());
  auto outcomes = take_outcomes(1);
  ASSERT_EQ(outcomes.size(), 1u);
  const auto* q = std::get_if<HttpsRouteQueryDone>(&outcomes[0]);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->target, bob);
  EXPECT_EQ(q->purpose, RouteQueryPurpose::PresenceStatus);
}

// A libp2p route query that failed asks the same over HTTPS: of the failed helper node itself,
// of any helper node when a contact failed; not while another query asks it already. Only a
// question that cannot go anywhere counts as a miss for its target.
TEST_F(HttpsFallback, AFailedLibp2pRouteQueryIsAskedAgainOverHttps) {
  const PeerId contact_helper = test_peer(60);
  const PeerId bare_helper = test_peer(61);  // a helper node without an HTTPS endpoint
  add_helper(helper_);
  struct Row {
    const char* name;
    PeerId failed;
    bool other_pending;
    std::optional<PeerId> asked;  // none: no HTTPS request
  };
  const Row rows[] = {
      {"a helper node with an endpoint", helper_, false, helper_},
      {"a contact: any helper node", contact_helper, false, helper_},
      {"another query asks already", helper_, true, std::nullopt},
      {"a helper node without an endpoint", bare_helper, false, std::nullopt},
  };
  libp2p::OutboundRequestId id = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    state_->helpers.remove_bootstrap_peer(bare_helper);
    if (row.failed == bare_helper)
      add_helper(bare_helper, /*https=*/false);
    state_->presence.tables.route_query_target_backoff.erase(alice_);
    state_->presence.route_queries_in_flight.put(
        ++id, std::make_unique<PendingRouteQuery>(alice_, row.failed,
                                                  RouteQueryPurpose::DeliveryDiscovery));
    if (row.other_pending)
      state_->presence.route_queries_in_flight.put(
          1000 + id, std::make_unique<PendingRouteQuery>(alice_, test_peer(62),
                                                         RouteQueryPurpose::DeliveryDiscovery));
    run_task([&] {
      return handle_route_query_event(
          *ctx_, libp2p::RequestResponseEvent{
                     0, std::string(kRouteQueryMember), row.failed, std::nullopt,
                     libp2p::RequestResponseEvent::OutboundFailed{
                         id, libp2p::OutboundFailure{libp2p::OutboundFailureKind::Timeout,
                                                     std::nullopt}}});
    });
    const Instant now = clock_.monotonic_now();
    EXPECT_FALSE(
        deadline_ready(state_->presence.tables.route_query_helper_cooldowns, row.failed, now));
    if (row.asked) {
      auto outcomes = take_outcomes(1);
      ASSERT_EQ(outcomes.size(), 1u);
      const auto* q = std::get_if<HttpsRouteQueryDone>(&outcomes[0]);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(q->helper, *row.asked);
      EXPECT_EQ(q->target, alice_);
    }
    // A miss only when the question went nowhere (a pending one is not a miss either).
    EXPECT_EQ(route_query_target_ready(*state_, alice_), row.asked || row.other_pending);
    state_->presence.route_queries_in_flight.take(1000 + id);
    state_->presence.tables.route_query_helper_cooldowns.erase(row.failed);
  }
}

// A libp2p announcement that failed goes to the same helper node's HTTPS endpoint; one to a
// peer that is not a helper node is not retried.
TEST_F(HttpsFallback, AFailedAnnouncementToAHelperNodeGoesOverHttps) {
  add_helper(helper_);
  const auto fail_to = [&](const PeerId& peer) {
    run_task([&] {
      return handle_presence_event(
          *ctx_,
          libp2p::RequestResponseEvent{
              0, std::string(kPresenceMember), peer, std::nullopt,
              libp2p::RequestResponseEvent::OutboundFailed{
                  7, libp2p::OutboundFailure{libp2p::OutboundFailureKind::Timeout, std::nullopt}}});
    });
  };
  fail_to(test_peer(60));
  EXPECT_EQ(ctx_->helper_https_workers, nullptr);
  fail_to(helper_);
  auto outcomes = take_outcomes(1);
  ASSERT_EQ(outcomes.size(), 1u);
  const auto* p = std::get_if<HttpsPresenceDone>(&outcomes[0]);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->helper, helper_);
  EXPECT_FALSE(deadline_ready(state_->presence.tables.presence_publish_cooldowns, helper_,
                              clock_.monotonic_now()));
}

// A helper's own https server (another implementation, with the test CA) keeps the signed
// presence a node sent it over "/presence" and hands it to another node's "/route-query".
TEST_F(HttpsFallback, AHelpersHttpsAnswerCarriesAnotherNodesSignedPresenceIntoTheStore) {
  LocalHttpsServer server("helper_https_server.mjs");
  if (!server.ready())
    GTEST_SKIP() << "node or openssl unavailable";
  // The helper keeps announcements by real time.
  clock_.set_wall(std::chrono::system_clock::now());
  HelperHttpsContext https;
  https.settings.ca_file = server.ca_file();
  const auto alice_node = libp2p::Keypair::generate();
  const PeerId alice = alice_node.peer_id();
  add_contact_of(alice, alice_key_, /*waiting=*/true);
  const auto announcement = announcement_of(alice, alice_key_);

  // Only the peer whose key signed the request may announce for itself.
  auto refused = send_presence_https_to(server.url("/presence"), keypair_, announcement, https);
  ASSERT_TRUE(refused.has_value()) << refused.error().debug();
  EXPECT_EQ(refused->status, "rejected");
  auto ack = send_presence_https_to(server.url("/presence"), alice_node, announcement, https);
  ASSERT_TRUE(ack.has_value()) << ack.error().debug();
  EXPECT_EQ(ack->status, "ack");

  auto answer = send_route_query_https_to(
      server.url("/route-query"), keypair_,
      make_route_query(keypair_.peer_id(), alice, clock_.wall_now()), https);
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  ASSERT_EQ(answer->status, "ok");
  ASSERT_TRUE(answer->signed_presence.has_value());
  EXPECT_EQ(*answer->signed_presence, announcement);

  dispatch(
      HttpsRouteQueryDone{helper_, alice, RouteQueryPurpose::DeliveryDiscovery, std::move(answer)});
  ASSERT_NE(state_->presence.signed_cache.find(alice), nullptr);
  EXPECT_EQ(stored_routes(alice), 1u);
  EXPECT_EQ(transport_events(), 1u);
}

// Workers without threads keep what they take: the queue's bound is what is left to see.
TEST(HelperHttpsWorkersQueue, AFullQueueAnswersAtOnceAndNoEndpointStartsNothing) {
  auto [sender, receiver] = core::make_channel<NodeCommand>();
  auto workers = HelperHttpsWorkers::start(/*threads=*/0, /*capacity=*/1);
  const auto identity = libp2p::Keypair::generate();
  auto job = [&](std::vector<Multiaddr> endpoints) {
    return HelperRequestJob{sender, identity.clone(), test_peer(50), std::move(endpoints), {}};
  };
  const auto endpoints = mas({"/dns4/h.example/tcp/443/wss"});
  const auto query = make_route_query(identity.peer_id(), test_peer(1), test_time());
  spawn_route_query_https_thread(*workers, job({}), test_peer(1), query,
                                 RouteQueryPurpose::DeliveryDiscovery);
  EXPECT_FALSE(receiver.try_recv().has_value());
  spawn_route_query_https_thread(*workers, job(endpoints), test_peer(1), query,
                                 RouteQueryPurpose::DeliveryDiscovery);
  EXPECT_FALSE(receiver.try_recv().has_value());  // queued
  spawn_route_query_https_thread(*workers, job(endpoints), test_peer(2), query,
                                 RouteQueryPurpose::PresenceStatus);
  auto refused = receiver.try_recv();
  ASSERT_TRUE(refused.has_value());
  const auto* done = std::get_if<HttpsRouteQueryDone>(&*refused);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->target, test_peer(2));
  EXPECT_EQ(done->purpose, RouteQueryPurpose::PresenceStatus);
  ASSERT_FALSE(done->result.has_value());
  EXPECT_EQ(done->result.error().debug(),
            core::AppError::internal("helper HTTPS request queue full").debug());
  spawn_https_helper_thread(*workers, job(endpoints), records::PresenceAnnouncementRequest{});
  auto refused_presence = receiver.try_recv();
  ASSERT_TRUE(refused_presence.has_value());
  EXPECT_TRUE(std::holds_alternative<HttpsPresenceDone>(*refused_presence));
}

}  // namespace
}  // namespace halvo::p2p::testing
