// Contact lookups: the verified-sender matrix, the direct-chat recipient with device
// affinity, and the key, route and name readers.
#include "storage/contact_lookup.h"

#include <gtest/gtest.h>

#include "crypto/random.h"
#include "crypto/storage_crypto.h"
#include "outbox_fixture.h"
#include "storage/connect_policy.h"
#include "storage/device_affinity.h"

namespace halvo::storage {
namespace {

using testing::test_peer_id;
using testing::test_time_text;

// Runs the contact, device and chat readers against one small seeded address book and compares
// each answer with the row it should come from. The three ids play fixed parts: P is the peer
// stored for the verified contact, D an active device and X a disabled one. The seeding happens in
// the fixture's constructor, so each case starts from the same rows and adds, changes or drops
// what it needs. Results arrive as a value or an AppError, and several values are themselves
// optional, which separates "no such row" from a failed read.
const std::string P = test_peer_id(1);
const std::string D = test_peer_id(2);
const std::string X = test_peer_id(3);

class ContactLookupTest : public testing::DeliveryDb {
 protected:
  // D is an active device under both key-v and key-p, so a lookup by peer alone could not tell the
  // accounts apart. Three chats are seeded here, a number the last count of the creation test
  // builds on; "empty" has no member at all.
  ContactLookupTest() {
    add_contact("c-v", P, "key-v", "verified", "[\"/ip4/203.0.113.1/tcp/1\"]");
    add_contact("c-p", test_peer_id(5), "key-p", "pending");
    add_contact("c-b", test_peer_id(6), "key-b", "blocked");
    add_device("key-v", "dev", D, "active");
    add_device("key-p", "dev-p", D, "active");
    add_device("key-v", "dev-off", X, "disabled_local");
    add_chat("direct");
    add_member("direct", std::string("c-v"), "key-v");
    add_chat("group", "group");
    add_member("group", std::string("c-v"), "key-v");
    add_chat("empty");
  }
};

TEST_F(ContactLookupTest, VerifiedSenderMatrix) {
  using K = core::AppErrorKind;
  struct Case {
    const char* key;
    std::string peer;
    std::optional<K> error;
  };
  // The rows fix the order of the checks: key known, then peer belongs to the key, then trust. For
  // key-p, D passes the peer test through dev-p and fails on trust, while id 9 fails before trust
  // is looked at.
  const Case cases[] = {
      {"key-v", P, std::nullopt},         // stored peer, verified
      {"key-v", D, std::nullopt},         // an active device of the account
      {"key-v", X, K::InvalidSignature},  // a disabled device
      {"key-v", test_peer_id(9), K::InvalidSignature},
      {"key-p", D, K::NotVerified},  // device of an unverified contact
      {"key-p", test_peer_id(5), K::NotVerified},
      {"key-p", test_peer_id(9), K::InvalidSignature},  // peer test comes first
      {"key-b", test_peer_id(6), K::NotVerified},
      {"key-none", P, K::ContactNotFound},
  };
  for (const auto& c : cases) {
    auto result = check_verified_sender(storage_, c.key, c.peer);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.key;
      EXPECT_EQ(result.error().kind(), *c.error) << c.key << " " << c.peer;
    } else {
      ASSERT_TRUE(result.has_value()) << c.key << " " << result.error().debug();
      // The identity carries the peer that was asked about, so for D it names D and not the stored
      // P.
      EXPECT_EQ(*result, (PeerIdentity{c.peer, c.key, "verified"}));
    }
  }
}

TEST_F(ContactLookupTest, DirectChatRecipientFollowsActiveAffinity) {
  struct Case {
    std::optional<std::string> affinity;
    std::string expected_peer;
  };
  // Only an affinity to an active device changes the recipient. D is active and is chosen; the
  // disabled X and the unknown id 9 both fall back to the stored peer P, as does having no
  // affinity.
  const Case cases[] = {{std::nullopt, P}, {D, D}, {X, P}, {test_peer_id(9), P}, {P, P}};
  for (const auto& c : cases) {
    // Without this the device chosen in one case would still steer the next.
    exec("DELETE FROM chat_device_affinity");
    if (c.affinity) {
      ASSERT_TRUE(set_chat_device_affinity(storage_, "direct", "key-v", "d", *c.affinity, "r",
                                           test_time_text()));
    }
    auto recipient = direct_chat_recipient(storage_, "direct", "key-v");
    ASSERT_TRUE(recipient.has_value());
    EXPECT_EQ(*recipient, (PeerIdentity{c.expected_peer, "key-v", "verified"}));
  }
  // Three ways to miss, one error: key-v is a member of "group", but that chat is not direct;
  // key-p is not the member of "direct"; "nope" does not exist.
  for (auto [chat, key] : {std::pair{"group", "key-v"}, {"direct", "key-p"}, {"nope", "key-v"}}) {
    auto missing = direct_chat_recipient(storage_, chat, key);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), core::AppErrorKind::ChatNotFound);
  }
  EXPECT_EQ(*direct_chat_peer_public_key(storage_, "direct"), "key-v");
  // Here a chat without a direct peer is an empty answer and not an error, unlike the recipient
  // lookup above.
  for (const char* chat : {"group", "empty", "nope"}) {
    EXPECT_EQ(*direct_chat_peer_public_key(storage_, chat), std::nullopt) << chat;
  }
}

// The inbound check reads both answers at once; they must stay those of the two readers, also
// for a key that two rows hold (the first pending, a later one verified).
TEST_F(ContactLookupTest, KeyStandingAnswersAsTheTwoReaders) {
  add_contact("c-d1", test_peer_id(7), "key-d", "pending");
  add_contact("c-d2", test_peer_id(8), "key-d", "verified");
  for (const char* key : {"key-v", "key-p", "key-b", "key-d", "nobody"}) {
    auto standing = key_standing(storage_, key);
    ASSERT_TRUE(standing.has_value()) << key;
    auto contact = contact_by_public_key(storage_, key);
    ASSERT_TRUE(contact.has_value()) << key;
    EXPECT_EQ(standing->first_peer_id,
              *contact ? std::optional<std::string>((*contact)->peer_id) : std::nullopt)
        << key;
    EXPECT_EQ(standing->verified, is_verified_public_key(storage_, key)) << key;
  }
  // The loop only compares the readers with one another, so these two lines pin the real values:
  // the peer id comes from the first row (id 7, pending), while the verified flag is true because
  // of the second row (id 8).
  EXPECT_EQ(key_standing(storage_, "key-d")->first_peer_id, test_peer_id(7));
  EXPECT_TRUE(key_standing(storage_, "key-d")->verified);
}

TEST_F(ContactLookupTest, KeyReaders) {
  EXPECT_EQ(*contact_by_public_key(storage_, "key-v"),
            (ContactAddrs{"c-v", P, {"/ip4/203.0.113.1/tcp/1"}}));
  EXPECT_EQ(*contact_by_public_key(storage_, "nobody"), std::nullopt);
  EXPECT_EQ(*verified_contact_by_public_key(storage_, "key-v"), std::pair(std::string("c-v"), P));
  EXPECT_EQ(*verified_contact_by_public_key(storage_, "key-p"), std::nullopt);
  EXPECT_EQ(*verified_contact_by_public_key(storage_, "key-b"), std::nullopt);
  EXPECT_TRUE(is_verified_public_key(storage_, "key-v"));
  EXPECT_FALSE(is_verified_public_key(storage_, "key-p"));
  EXPECT_EQ(list_verified_contact_routes(storage_)->size(), 1U);
  // An accepted contact is dialled on return whether verified or not; a pending request and a
  // blocked contact are not. The verified come first.
  add_contact("c-u", test_peer_id(7), "key-u", "unverified", "[\"/ip4/203.0.113.7/tcp/7\"]");
  auto accepted = list_accepted_contact_routes(storage_);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted,
            (std::vector<ContactAddrs>{{"c-v", P, {"/ip4/203.0.113.1/tcp/1"}},
                                       {"c-u", test_peer_id(7), {"/ip4/203.0.113.7/tcp/7"}}}));
  // c-u, added above as unverified, has to stay out of this list although it is in the accepted
  // one.
  EXPECT_EQ(*list_verified_contact_keys(storage_),
            (std::vector<VerifiedContactKey>{{"c-v", P, "key-v"}}));
  auto routes = verified_contact_routes_by_public_key(storage_, "key-v", clock_);
  ASSERT_TRUE(routes.has_value() && routes->has_value());
  EXPECT_EQ((*routes)->dial_addrs, std::vector<std::string>{"/ip4/203.0.113.1/tcp/1/p2p/" + P});
  // The stored address is not a LAN one, so the policy empties the dial list. The contact itself
  // is still returned, which differs from the nullopt that the pending key-p gets below.
  ASSERT_TRUE(set_connect_policy(storage_, ConnectPolicy::LanOnly).has_value());
  EXPECT_TRUE(
      (*verified_contact_routes_by_public_key(storage_, "key-v", clock_))->dial_addrs.empty());
  EXPECT_EQ(*verified_contact_routes_by_public_key(storage_, "key-p", clock_), std::nullopt);
}

TEST_F(ContactLookupTest, DirectChatForVerifiedSenderIsCreatedOnce) {
  const auto key = crypto::random_bytes(32);
  add_contact("c-new", test_peer_id(7), "key-new");
  auto first = direct_chat_for_verified_sender(storage_, key, "key-new", test_peer_id(7), clock_);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_EQ(first->sender, (PeerIdentity{test_peer_id(7), "key-new", "verified"}));
  // The same sender asks twice; the second call must find the chat that the first one made, or one
  // contact would end up with two direct chats.
  auto again = direct_chat_for_verified_sender(storage_, key, "key-new", test_peer_id(7), clock_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->chat_id, first->chat_id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chats WHERE chat_type = 'direct' AND id = '" +
                   first->chat_id + "'"),
            "1");
  // An existing direct chat is found, not duplicated.
  auto known = direct_chat_for_verified_sender(storage_, key, "key-v", D, clock_);
  ASSERT_TRUE(known.has_value());
  // The message came from device D, yet the chat is the one held with key-v: chats belong to the
  // account key, not to the sending peer.
  EXPECT_EQ(known->chat_id, "direct");
  using K = core::AppErrorKind;
  EXPECT_EQ(direct_chat_for_verified_sender(storage_, key, "nobody", P, clock_).error().kind(),
            K::ContactNotFound);
  EXPECT_EQ(direct_chat_for_verified_sender(storage_, key, "key-p", D, clock_).error().kind(),
            K::NotVerified);
  // Three seeded chats plus the one made for key-new give 4, so neither the refused senders nor
  // the repeated call left a chat behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chats"), "4");
}

TEST_F(ContactLookupTest, KnownAddressListsAndNames) {
  EXPECT_TRUE(known_multiaddrs_list("[]").empty());
  EXPECT_TRUE(known_multiaddrs_list("not json").empty());
  // One element that is not a string voids the whole list; the valid "a" is not kept.
  EXPECT_TRUE(known_multiaddrs_list("[\"a\", 1]").empty());
  EXPECT_TRUE(known_multiaddrs_list("{\"a\":1}").empty());
  EXPECT_EQ(known_multiaddrs_list("[\"a\",\"b\"]"), (std::vector<std::string>{"a", "b"}));

  const auto key = crypto::random_bytes(32);
  auto sealed = crypto::encrypt_field(key, "Alice");
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(storage_.execute("UPDATE contacts SET display_name_encrypted = ?1 WHERE id = 'c-v'",
                               {*sealed}));
  EXPECT_EQ(contact_display_name_by_public_key(storage_, key, "key-v"), "Alice");
  EXPECT_EQ(contact_display_name_by_public_key(storage_, key, "key-p"), std::nullopt);
  // A name sealed under another key cannot be opened, and the reader reports that as no name.
  EXPECT_EQ(contact_display_name_by_public_key(storage_, crypto::random_bytes(32), "key-v"),
            std::nullopt);
  // A database that cannot be read answers "not verified" and "no name", not an error.
  exec("DROP TABLE contacts");
  EXPECT_FALSE(is_verified_public_key(storage_, "key-v"));
  EXPECT_EQ(contact_display_name_by_public_key(storage_, key, "key-v"), std::nullopt);
}

}  // namespace
}  // namespace halvo::storage
