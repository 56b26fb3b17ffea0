// The route-query service and the inbound presence handler over a fixture node: a real
// (unconnected) swarm's strand, a real profile database, the blocking pool and virtual time.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// GCC 12 at -O1 reports the coroutine frames of Asio awaitables as a new/delete mismatch (the
// frame's own operator new and delete are used; a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "codec/cbor_reader.h"
#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "p2p/base/published_tables.h"
#include "p2p/handler_fixture.h"
#include "p2p/presence/inbound_announcement.h"
#include "p2p/presence/presence_announcement.h"
#include "p2p/presence/route_answers.h"
#include "p2p/presence/route_query.h"
#include "storage/db.h"
#include "storage/detail/query.h"

namespace halvo::p2p::testing {
namespace {

using namespace std::chrono_literals;

// Hands a helper's answer to the node's own route query to the node, as its response handler does.
Task<bool> applied(NodeContext& ctx, PendingRouteQuery pending, PeerId helper,
                   records::RouteQueryResponse answer) {
  co_await apply_route_query_answer(ctx, pending, helper, std::move(answer));
  // The result carries no verdict. It only gives run<bool> a value to return once the answer has
  // been applied.
  co_return true;
}

// Both senders encode a request to CBOR and drive the coroutine to its result, so the tests cover
// decoding as well as the decision. Contacts go straight into the profile database, and expiry is
// driven by moving clock_.
class RouteQueryService : public HandlerFixture {
 public:
  // `from` stands for the peer at the other end of the connection and is separate from the
  // requester named inside the query, so a test can make the two disagree.
  records::RouteQueryResponse ask(const PeerId& from, const records::RouteQueryRequest& query) {
    core::Bytes bytes;
    query.serialize_cbor(bytes);
    return run<records::RouteQueryResponse>(
        [this, from, bytes] { return answer_route_query(*ctx_, from, bytes); });
  }

  records::PresenceAnnouncementResponse announce(const PeerId& from,
                                                 const records::PresenceAnnouncementRequest& a) {
    core::Bytes bytes;
    a.serialize_cbor(bytes);
    // The lambda owns copies of the peer and the bytes, so what it passes on does not hang on the
    // caller's reference.
    return run<records::PresenceAnnouncementResponse>(
        [this, from, bytes] { return respond_to_presence(*ctx_, from, bytes); });
  }

  // The row is built by joining strings, so id and key must not contain a quote; the literals and
  // base64 text used here do not. The key has to be the base64 form of the public key that signs
  // the contact's announcements, or their signature cannot be matched to the contact.
  void add_verified(const std::string& id, const PeerId& peer, const std::string& key) {
    exec(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('" +
        id + "', 'enc', '" + peer.to_string() + "', '" + key +
        "', 'fp', '[]', 'verified', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
  }

  // Builds a query that is valid in each field, so a test that edits one field knows which check
  // it has tripped. The request id is the same for all queries.
  records::RouteQueryRequest query(const PeerId& from, const PeerId& target,
                                   std::chrono::seconds offset = 0s) {
    return {std::string(records::kRouteQueryProtocol), "11111111-2222-4333-8444-555555555555",
            from.to_string(), target.to_string(), core::format_rfc3339(clock_.wall_now() + offset)};
  }

  std::string circuit_to(const PeerId& peer, int relay = 1) {
    return "/ip4/198.51.100." + std::to_string(relay) + "/tcp/4001/p2p/" +
           test_peer(700 + relay).to_string() + "/p2p-circuit/p2p/" + peer.to_string();
  }

  // Generated anew for each test, because GoogleTest constructs a new fixture object per test.
  crypto::Ed25519KeyPair bob_key_ = crypto::Ed25519KeyPair::generate();
  crypto::Ed25519KeyPair alice_key_ = crypto::Ed25519KeyPair::generate();
  PeerId bob_ = test_peer(2);    // asks
  PeerId alice_ = test_peer(1);  // asked about
  PeerId stranger_ = test_peer(9);
};

// Alice is verified but has no routes here, so a query that passes all the checks ends in
// not_found with no_fresh_route. That is how the two in-window cases show that they got through.
// The stranger asking about this node shows that the requester's trust is checked before the node
// answers about itself.
TEST_F(RouteQueryService, RefusalsComeInTheirOrder) {
  add_verified("bob", bob_, core::base64_encode(bob_key_.public_key()));
  add_verified("alice", alice_, core::base64_encode(alice_key_.public_key()));
  // `edit` runs on a valid query just before it is sent, so the times it sets are relative to the
  // clock at that moment. The pairs 29 s and 31 s ahead, and 299 s and 301 s old, enclose the two
  // ends of the accepted window.
  struct Case {
    const char* name;
    PeerId from;
    std::function<void(records::RouteQueryRequest&)> edit;
    std::string status;
    std::optional<std::string> reason;
  } cases[] = {
      {"wrong protocol", bob_, [](auto& q) { q.protocol_version = "/halvo/route-query/2"; },
       "rejected", "unsupported_protocol"},
      {"requester is not the connection's peer", bob_,
       [&](auto& q) { q.requester_peer_id = alice_.to_string(); }, "rejected",
       "requester_peer_mismatch"},
      {"unreadable time", bob_, [](auto& q) { q.created_at = "now"; }, "rejected",
       "invalid_created_at"},
      {"31 s ahead", bob_,
       [&](auto& q) { q.created_at = core::format_rfc3339(clock_.wall_now() + 31s); }, "rejected",
       "stale_request"},
      {"301 s old", bob_,
       [&](auto& q) { q.created_at = core::format_rfc3339(clock_.wall_now() - 301s); }, "rejected",
       "stale_request"},
      {"29 s ahead passes the window", bob_,
       [&](auto& q) { q.created_at = core::format_rfc3339(clock_.wall_now() + 29s); }, "not_found",
       "no_fresh_route"},
      {"299 s old passes the window", bob_,
       [&](auto& q) { q.created_at = core::format_rfc3339(clock_.wall_now() - 299s); }, "not_found",
       "no_fresh_route"},
      {"requester not verified, even about this node", stranger_,
       [&](auto& q) { q.target_peer_id = keypair_.peer_id().to_string(); }, "rejected",
       "requester_not_verified"},
      {"target not a peer id", bob_, [](auto& q) { q.target_peer_id = "nobody"; }, "rejected",
       "invalid_target_peer"},
      {"target not verified", bob_, [&](auto& q) { q.target_peer_id = stranger_.to_string(); },
       "rejected", "target_not_verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = query(c.from, alice_);
    c.edit(q);
    const auto answer = ask(c.from, q);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.reason, c.reason);
    // The request id comes back even on a refusal, so the asker can match the answer to its query.
    EXPECT_EQ(answer.request_id, q.request_id);
    EXPECT_FALSE(answer.signed_presence.has_value());
    EXPECT_TRUE(answer.fallback_routes.empty());
  }
}

// Of the two advertised routes only the relay circuit goes into the signed announcement; the
// direct address is left out.
TEST_F(RouteQueryService, AboutItselfTheNodeSignsAFreshAnnouncementUnlessLocked) {
  add_verified("bob", bob_, core::base64_encode(bob_key_.public_key()));
  const PeerId self = keypair_.peer_id();
  state_->presence.advertised_routes.insert(circuit_to(self));
  state_->presence.advertised_routes.insert("/ip4/203.0.113.5/tcp/4001/p2p/" + self.to_string());
  auto answer = ask(bob_, query(bob_, self));
  ASSERT_EQ(answer.status, "ok");
  ASSERT_TRUE(answer.signed_presence.has_value());
  EXPECT_EQ(answer.signed_presence->circuit_routes, std::vector<std::string>{circuit_to(self)});
  // The announcement lives 90 s and the end is exclusive: it passes at 89 s and fails at exactly
  // 90 s.
  EXPECT_TRUE(check_presence_announcement(self, *answer.signed_presence, clock_.wall_now() + 89s)
                  .has_value());
  EXPECT_FALSE(check_presence_announcement(self, *answer.signed_presence, clock_.wall_now() + 90s)
                   .has_value());

  // The clock has not moved, so the announcement signed above would still be valid, yet a locked
  // profile gets not_found. The reason is the one given for a contact without routes, so the
  // answer does not tell the asker that the profile is locked.
  profile_->locked_ = true;
  answer = ask(bob_, query(bob_, self));
  EXPECT_EQ(answer.status, "not_found");
  EXPECT_EQ(answer.reason, "no_fresh_route");
}

TEST_F(RouteQueryService, AnAcceptedAnnouncementIsHandedOnThenStoredRoutesServeAfterItExpires) {
  const std::string alice_key = core::base64_encode(alice_key_.public_key());
  add_verified("bob", bob_, core::base64_encode(bob_key_.public_key()));
  add_verified("alice", alice_, alice_key);
  auto built = build_presence_announcement(alice_key, alice_key_, alice_,
                                           std::vector<std::string>{circuit_to(alice_)}, 90s,
                                           std::nullopt, clock_.wall_now());
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(announce(alice_, *built), records::PresenceAnnouncementResponse::ack());
  // The lease reaches the registry the contact list reads, and the UI hears of the change.
  {
    // The inner scope gives the registry lock back before the next query runs on the node.
    auto registry = state_->published->presence->lock();
    ASSERT_TRUE(registry.has_value());
    ASSERT_TRUE((*registry)->lease(alice_.to_string()).has_value());
  }
  ASSERT_FALSE(ui_.empty());
  EXPECT_EQ(ui_.back().first, "chat-transport-changed");

  auto answer = ask(bob_, query(bob_, alice_));
  ASSERT_EQ(answer.status, "ok");
  ASSERT_TRUE(answer.signed_presence.has_value());
  // The helper passes on Alice's announcement unchanged, since it has no key to sign one in her
  // name.
  EXPECT_EQ(*answer.signed_presence, *built);
  EXPECT_TRUE(answer.fallback_routes.empty());

  // Once it expired, the stored signed routes are what is left, and they expired too; a stored
  // route of another source is offered, but never one of the contact's LAN routes, though those
  // rank first.
  clock_.advance(91s);
  add_route(alice_, "/ip4/203.0.113.7/tcp/4001/p2p/" + alice_.to_string(), "identify");
  add_route(alice_, "/ip4/192.168.1.7/tcp/4001/p2p/" + alice_.to_string(), "mdns");
  // This private address has the same source, identify, as the public one that is offered, so the
  // filter cannot go by source alone.
  add_route(alice_, "/ip4/10.1.2.3/udp/4001/quic-v1/p2p/" + alice_.to_string(), "identify");
  answer = ask(bob_, query(bob_, alice_));
  // A stored route is enough for "ok"; no signed presence is needed.
  ASSERT_EQ(answer.status, "ok");
  EXPECT_FALSE(answer.signed_presence.has_value());
  EXPECT_EQ(answer.fallback_routes,
            std::vector<std::string>{"/ip4/203.0.113.7/tcp/4001/p2p/" + alice_.to_string()});
}

TEST_F(RouteQueryService, ARefusedAnnouncementStoresNothing) {
  const std::string alice_key = core::base64_encode(alice_key_.public_key());
  add_verified("alice", alice_, alice_key);
  // Properly signed and in date, so the delivering peer is the only ground for refusal.
  auto built = build_presence_announcement(alice_key, alice_key_, alice_,
                                           std::vector<std::string>{circuit_to(alice_)}, 90s,
                                           std::nullopt, clock_.wall_now());
  ASSERT_TRUE(built.has_value());
  // Delivered by another peer than the one it names.
  EXPECT_EQ(announce(stranger_, *built),
            records::PresenceAnnouncementResponse::rejected("sender_peer_mismatch"));
  auto db = storage::open_db(dir_);
  ASSERT_TRUE(db.has_value());
  auto leased = storage::detail::query_has_row(*db, "SELECT 1 FROM contact_presence_leases", {});
  // The outer value says the query ran and the inner one whether a row was found. Checking the
  // outer first keeps a failed query from passing as an empty table.
  ASSERT_TRUE(leased.has_value());
  EXPECT_FALSE(*leased);
  EXPECT_TRUE(ui_.empty());
  EXPECT_EQ(state_->presence.signed_cache.find(alice_), nullptr);
}

// A helper that keeps handing on the same signed presence (a stopped peer's last announcement)
// wakes the peer's outbox once: each wake puts the rows waiting at a mailbox back through the
// ladder, which deposits them again. A newer announcement or a new hint still wakes it at once.
TEST_F(RouteQueryService, ARepeatedRouteAnswerWakesTheOutboxOnce) {
  const std::string alice_key = core::base64_encode(alice_key_.public_key());
  add_verified("alice", alice_, alice_key);
  // The outbox rows name only a chat and a recipient key. This member row ties chat1 and pk to
  // Alice's contact, which is how her peer leads to them.
  exec(
      "INSERT INTO chat_members (id, chat_id, contact_id, public_key, role, created_at) VALUES "
      "('m1', 'chat1', 'alice', 'pk', 'member', '2026-03-01T10:00:00+00:00')");
  // One row due now, one deposited at a mailbox and waiting there.
  exec(
      "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, status, "
      "retry_count, created_at, updated_at) VALUES ('due', 'msg1', 'chat1', 'pk', '{}', "
      "'pending', 0, '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:00+00:00'), ('held', "
      "'msg2', 'chat1', 'pk', '{}', 'mailbox_wait', 0, '2026-03-01T09:00:00+00:00', "
      "'2026-03-01T09:00:00+00:00')");
  // The retry time lies far in the future, so the row cannot turn pending by falling due; only a
  // wake can do it.
  const auto put_back_at_mailbox = [this] {
    exec(
        "UPDATE outbox SET status = 'mailbox_wait', next_retry_at = '2099-01-01T00:00:00+00:00' "
        "WHERE id = 'held'");
  };
  const auto held_woken = [this] {
    auto db = storage::open_db(dir_);
    auto woken = storage::detail::query_has_row(
        *db, "SELECT 1 FROM outbox WHERE id = 'held' AND status = 'pending'", {});
    EXPECT_TRUE(woken.has_value());
    return woken.value_or(false);
  };
  // Stamped with the current clock, so a later call gives a newer announcement. EXPECT is used
  // because a fatal ASSERT cannot be used in a lambda that returns a value.
  const auto announcement = [&] {
    auto built = build_presence_announcement(alice_key, alice_key_, alice_,
                                             std::vector<std::string>{circuit_to(alice_)}, 90s,
                                             std::nullopt, clock_.wall_now());
    EXPECT_TRUE(built.has_value());
    return *built;
  };
  const std::string hint = "/ip4/203.0.113.7/tcp/4001/p2p/" + alice_.to_string();
  const PeerId helper = test_peer(3);

  for (const auto purpose :
       {RouteQueryPurpose::DeliveryDiscovery, RouteQueryPurpose::PresenceStatus}) {
    SCOPED_TRACE(std::string(route_query_purpose_text(purpose)));
    // Forgets what the previous purpose's round has recorded, so that the hint counts as new again
    // in the fourth step.
    state_->presence.tables.route_answer_woken.erase(alice_);
    const PendingRouteQuery pending(alice_, helper, purpose);
    // Both announcements must outlast the steps that use them. With `stale` made at T, `fresher`
    // is made at T+1 and step n runs at T+1+11n: the last use of `stale` is at T+56 and of
    // `fresher` at T+78, when it is 77 s old out of 90. Adding steps or lengthening the pause uses
    // up that margin.
    const auto stale = announcement();
    const auto fresher = [&] {
      clock_.advance(1s);
      return announcement();
    }();
    struct Step {
      const char* what;
      const records::PresenceAnnouncementRequest* presence;
      std::vector<std::string> hints;
      bool wakes;
    };
    // The order matters, as each step is judged against what the earlier ones delivered. The
    // fourth wakes for the hint alone, and the sixth for the newer announcement alone, its hint
    // being known by then.
    const Step steps[] = {
        {"first answer", &stale, {}, true},
        {"the same announcement again", &stale, {}, false},
        {"and once more", &stale, {}, false},
        {"the same announcement with a new hint", &stale, {hint}, true},
        {"both repeated", &stale, {hint}, false},
        {"a newer announcement", &fresher, {hint}, true},
        {"the newer one repeated", &fresher, {hint}, false},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      // Without this reset the row would stay pending after the first wake, and the steps that
      // expect no wake would fail.
      put_back_at_mailbox();
      // Past the pacing that coalesces answers arriving close together.
      clock_.advance(11s);
      // Each answer carries a new time of its own, so a repeat is recognised by its announcement
      // and hints and not by identical answers.
      auto answer = records::RouteQueryResponse::ok(query(bob_, alice_), *step.presence, step.hints,
                                                    core::format_rfc3339(clock_.wall_now()));
      // The answer is moved out, so this callable is good for one call only.
      run<bool>([&] { return applied(*ctx_, pending, helper, std::move(answer)); });
      EXPECT_EQ(held_woken(), step.wakes);
    }
  }
}

}  // namespace
}  // namespace halvo::p2p::testing
