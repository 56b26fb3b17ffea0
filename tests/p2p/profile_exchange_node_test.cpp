// The profile-card and avatar exchanges between this node and a second real node on loopback:
// a contact's card push is stored (with its change event) only when the contact is verified; a
// verified contact's avatar and its removal are stored with their events; a request that does
// not decode ends its stream without an answer; a card query this node sends is answered and
// the answer stored.

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "codec/cbor_writer.h"
#include "core/base64.h"
#include "crypto/sha256.h"
#include "libp2p/request_response.h"
#include "p2p/dispatch_fixture.h"
#include "p2p/handler_fixture.h"
#include "p2p/handlers/profile_exchange.h"
#include "p2p/link/protocol_requests.h"
#include "p2p/node/protocol_events.h"
#include "p2p/profile_exchange_fixture.h"
#include "records/profile_exchange.h"
#include "storage/avatars.h"
#include "storage/db.h"
#include "storage/profile_cards.h"
#include "storage/profile_exchange.h"

namespace halvo::p2p {
namespace {

using E = libp2p::RequestResponseEvent;

using testing::kTinyJpeg;
using testing::ProfileExchangeNodes;

TEST_F(ProfileExchangeNodes, APushIsStoredOnlyForAVerifiedContact) {
  struct Row {
    const char* trust;
    bool stored;
  };
  const std::vector<Row> rows = {{"verified", true}, {"unverified", false}, {"blocked", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trust);
    exec("DELETE FROM contacts");
    ui_events_.clear();
    add_friend(row.trust);
    const records::ProfileCardRequest push = friend_card("hello from the friend", 1);
    auto answer = remote_asks("profile_card", records::encode_profile_card_request(push));
    ASSERT_TRUE(answer.has_value()) << "the request was answered";
    auto response = records::decode_profile_card_response(*answer);
    ASSERT_TRUE(response);
    // The store acknowledges the push whatever the trust; only a verified contact's card is kept.
    EXPECT_EQ(response->status, "ack");
    EXPECT_EQ(events_named("peer-profile-card-changed"), row.stored ? 1u : 0u);
    auto card = stored_card();
    EXPECT_EQ(card.has_value(), row.stored);
    if (card) {
      EXPECT_EQ(card->about.value, "hello from the friend");
    }
  }
}

TEST_F(ProfileExchangeNodes, APushedAvatarAndItsRemovalAreStoredWithTheirEvents) {
  add_friend("verified");
  auto picture = core::base64_decode(kTinyJpeg);
  ASSERT_TRUE(picture);
  struct Row {
    const char* what;
    bool cleared;
    std::uint64_t version;
  };
  const std::vector<Row> rows = {{"a picture", false, 1}, {"its removal", true, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ui_events_.clear();
    storage::MyAvatarState state;
    state.content_version = row.version;
    state.cleared = row.cleared;
    if (!row.cleared) {
      state.jpeg = *picture;
      const auto digest = crypto::sha256(state.jpeg);
      state.sha256_b64 = core::base64_encode(core::ByteView(digest.data(), digest.size()));
    }
    const records::ProfileAvatarRequest push =
        storage::build_profile_avatar_push({friend_key(), &friend_}, state, clock_);
    auto answer = remote_asks("profile_avatar", records::encode_profile_avatar_request(push));
    ASSERT_TRUE(answer.has_value());
    auto response = records::decode_profile_avatar_response(*answer);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, "ack") << response->reason.value_or("");
    EXPECT_EQ(events_named("peer-avatar-changed"), 1u);
    auto db = storage::open_db(dir_);
    ASSERT_TRUE(db);
    auto stored =
        storage::verified_contact_avatar_by_peer(*db, remote_->local_peer_id().to_string());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->content_version, row.version);
    EXPECT_EQ((*stored)->sha256.has_value(), !row.cleared);
  }
}

TEST_F(ProfileExchangeNodes, AnUndecodableRequestEndsItsStreamUnanswered) {
  add_friend("verified");
  core::Bytes garbage;
  codec::CborWriter(garbage).write_text("no profile request");
  for (const char* member : {"profile_card", "profile_avatar"}) {
    SCOPED_TRACE(member);
    EXPECT_FALSE(remote_asks(member, garbage).has_value());
  }
  EXPECT_TRUE(ui_events_.empty());
}

TEST_F(ProfileExchangeNodes, AQuerySentIsAnsweredAndTheAnswerStored) {
  add_friend("verified");
  const records::ProfileCardPush card = friend_card("the friend's card", 3);
  auto query = storage::build_profile_card_query({core::base64_encode(own_.public_key()), &own_}, 0,
                                                 std::nullopt, clock_);
  dispatch(SendProfileCardRequest{{}, query, remote_->local_peer_id()});
  // The remote plays the contact: it answers the query with its signed card.
  bool answered = false;
  ASSERT_TRUE(run_until([&] {
    route_events();
    for (auto& event : take_remote_events()) {
      auto* rr = std::get_if<E>(&event);
      if (rr == nullptr)
        continue;
      if (auto* request = std::get_if<E::Request>(&rr->message)) {
        auto decoded = records::decode_profile_card_request(request->request);
        EXPECT_TRUE(decoded && std::holds_alternative<records::ProfileCardQuery>(*decoded));
        (void)remote_->request_response().send_response(
            request->channel,
            records::encode_profile_card_response(records::ProfileCardResponse::ok(card)));
        answered = true;
      }
    }
    return answered && events_named("peer-profile-card-changed") == 1;
  }));
  auto stored = stored_card();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->about.value, "the friend's card");
}

// A verified contact's connection starts one exchange (a push and a query of the card and of
// the avatar) at most once a minute; an unverified contact's starts none.
TEST_F(ProfileExchangeNodes, AConnectionExchangesWithAVerifiedContactAtMostOnceAMinute) {
  add_friend("verified");
  // The own identity row, with no card and no avatar yet.
  exec(
      "INSERT INTO identities (id, display_name_encrypted, public_id, public_key, "
      "encrypted_private_key, fingerprint, created_at) VALUES ('me', 'enc', 'pid', '" +
      core::base64_encode(own_.public_key()) + "', 'enc', 'fp', '2026-03-01T10:00:00+00:00')");
  const auto exchange_and_count = [&] {
    bool done = false;
    boost::asio::co_spawn(
        swarm_->executor(),
        [&]() -> Task<void> {
          auto exchanging = exchange_profile_on_connection(*ctx_, remote_->local_peer_id());
          co_await std::move(exchanging);
          done = true;
        },
        [](std::exception_ptr error) { EXPECT_FALSE(error) << "exchange threw"; });
    EXPECT_TRUE(run_until([&] { return done; }));
    // Whatever was sent has arrived once the remote has been given a moment.
    std::vector<std::string> asked;
    for (int i = 0; i < 50; ++i) {
      pump();
      for (auto& event : take_remote_events()) {
        auto* rr = std::get_if<E>(&event);
        if (rr == nullptr)
          continue;
        if (auto* request = std::get_if<E::Request>(&rr->message)) {
          asked.push_back(rr->member);
          remote_->request_response().drop_response(request->channel);
        }
      }
    }
    std::sort(asked.begin(), asked.end());
    return asked;
  };
  const std::vector<std::string> full = {"profile_avatar", "profile_avatar", "profile_card",
                                         "profile_card"};
  EXPECT_EQ(exchange_and_count(), full);
  EXPECT_TRUE(exchange_and_count().empty()) << "within the minute";
  clock_.advance(kProfileExchangePause + std::chrono::seconds(1));
  EXPECT_EQ(exchange_and_count(), full);
  exec("UPDATE contacts SET trust_status = 'unverified'");
  clock_.advance(kProfileExchangePause + std::chrono::seconds(1));
  EXPECT_TRUE(exchange_and_count().empty()) << "an unverified contact";
}

}  // namespace
}  // namespace halvo::p2p
