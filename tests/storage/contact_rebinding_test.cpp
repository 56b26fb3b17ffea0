// Peer-id rebinding: only fresh proof moves a contact; the move's effects on routes, addresses,
// last-seen and the outbox; conflicts, blocked contacts and several rows of one key.
#include "storage/contact_rebinding.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "outbox_fixture.h"
#include "storage/contact_routes.h"
#include "storage/device_descriptor_store.h"
#include "storage/local_device.h"

namespace halvo::storage {
namespace {

using testing::test_peer_id;
using testing::test_time;
using testing::test_time_text;

// Offers the rebinding functions a signed device descriptor or a pair of presence times and checks
// whether the contact moves from peer A to peer B. A is the stored peer at the start, B the new
// one and C a further id for mismatches and a second row. The constructor gives the contact a
// route, an address and a waiting outbox row, so a move shows in each of them. Everything is timed
// by the fixture's clock_, which the cases advance to make proofs old. A refusal is either an
// error or an empty ContactRebindOutcome, and the cases keep the two apart.
const std::string A = test_peer_id(1);
const std::string B = test_peer_id(2);
const std::string C = test_peer_id(3);

class ContactRebindingTest : public testing::DeliveryDb {
 protected:
  ContactRebindingTest() {
    add_contact("c1", A, key_);
    add_chat("chat-1");
    add_member("chat-1", std::string("c1"), key_);
    const std::vector<std::string> routes = {"/ip4/203.0.113.1/tcp/1"};
    EXPECT_TRUE(upsert_contact_route(storage_, A, routes, "kad", clock_).has_value());
    exec("UPDATE contacts SET known_multiaddrs = '[\"/ip4/203.0.113.1/tcp/1\"]'");
    // Due 60 seconds ahead, so that a move which pulls the retry forward can be told from one that
    // leaves it alone.
    add_outbox({.id = "r1", .next_retry_at = test_time_text(60)});
  }
  // A descriptor of another device of the account, signed by the account, naming `peer`.
  records::DeviceDescriptor descriptor_for(const std::string& peer) {
    // Sign through a scratch profile whose local device stands for the account's other device.
    testing::TempDir other;
    // Declared after `other`, so the database is destroyed before its directory object; the
    // descriptor is copied out on return and needs neither.
    auto scratch = open_db(other.path());
    EXPECT_TRUE(scratch.has_value());
    EXPECT_TRUE(ensure_local_device(*scratch, crypto::random_bytes(32)).has_value());
    auto d = sign_local_device_descriptor(*scratch, account_, key_, peer, clock_);
    EXPECT_TRUE(d.has_value() && d->has_value());
    return **d;
  }
  // Gives peer, addresses and last-seen as one text, for example A, then [], then a dash. The
  // IFNULL is needed because joining a NULL in SQL makes the whole text NULL.
  std::string contact(const std::string& id = "c1") {
    return scalar(
        "SELECT peer_id || ' ' || known_multiaddrs || ' ' || IFNULL(last_seen_at, '-') "
        "FROM contacts WHERE id = '" +
        id + "'");
  }
  // Must stay above key_, whose initialiser reads it; members are initialised in the order of
  // declaration.
  crypto::Ed25519KeyPair account_ = crypto::Ed25519KeyPair::generate();
  std::string key_ = core::base64_encode(account_.public_key());
};

TEST_F(ContactRebindingTest, VerifiedDescriptorMovesTheContact) {
  // Moves the clock off the seeding time, so that the last-seen stamp checked below can only be
  // that of the rebinding.
  clock_.advance(std::chrono::seconds(5));
  auto outcome = rebind_contact_peer_id_by_descriptor(storage_, key_, B, descriptor_for(B),
                                                      InboundDelivery::Direct, clock_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  // The outcome lists the old peer ids and the number of contact rows moved: A and 1 here, two ids
  // and 2 where a key has two rows to move.
  EXPECT_EQ(*outcome, (ContactRebindOutcome{{A}, 1, true}));
  EXPECT_EQ(contact(), B + " [] " + test_time_text(5));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_peer_routes"), "0");
  EXPECT_EQ(scalar("SELECT next_retry_at FROM outbox"), "<null>");  // short back-off: due now
  // The same proof again changes nothing.
  auto again = rebind_contact_peer_id_by_descriptor(storage_, key_, B, descriptor_for(B),
                                                    InboundDelivery::Direct, clock_);
  EXPECT_EQ(*again, ContactRebindOutcome{});
}

TEST_F(ContactRebindingTest, NoProofNoMove) {
  using K = core::AppErrorKind;
  // Signed before the clock is advanced. Made after the jump of 31 days it would carry fresh times
  // and could not serve as the late one.
  auto expired = descriptor_for(B);
  struct Case {
    const char* name;
    std::string sender;
    records::DeviceDescriptor descriptor;
    InboundDelivery delivery;
    std::optional<K> error;
  };
  auto other_account = descriptor_for(B);
  // Changed after signing: the peer still fits B, and only the account differs from key_.
  other_account.account_id = core::base64_encode(crypto::Ed25519KeyPair::generate().public_key());
  // A valid descriptor that did not arrive by direct delivery is ignored without an error, since
  // such a delivery does not show that the sender itself is at B. A direct delivery with a
  // descriptor that does not fit is an error.
  const Case cases[] = {
      {"relayed delivery", B, descriptor_for(B), InboundDelivery::Relayed, std::nullopt},
      {"mailbox delivery", B, descriptor_for(B), InboundDelivery::Mailbox, std::nullopt},
      {"duplicate delivery", B, descriptor_for(B), InboundDelivery::Duplicate, std::nullopt},
      {"descriptor names another peer", B, descriptor_for(C), InboundDelivery::Direct,
       K::InvalidSignature},
      {"descriptor of another account", B, other_account, InboundDelivery::Direct,
       K::InvalidSignature},
  };
  for (const auto& c : cases) {
    auto outcome = rebind_contact_peer_id_by_descriptor(storage_, key_, c.sender, c.descriptor,
                                                        c.delivery, clock_);
    if (c.error) {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().kind(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(outcome.has_value()) << c.name;
      EXPECT_EQ(*outcome, ContactRebindOutcome{}) << c.name;
    }
    // Compares the whole text, so refused and ignored proofs must leave addresses and last-seen
    // alone too, not just the peer id.
    EXPECT_EQ(contact(), A + " [\"/ip4/203.0.113.1/tcp/1\"] -") << c.name;
  }
  // A descriptor past its expiry.
  clock_.advance(std::chrono::days(31));
  auto late = rebind_contact_peer_id_by_descriptor(storage_, key_, B, expired,
                                                   InboundDelivery::Direct, clock_);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(contact().substr(0, A.size()), A);
}

TEST_F(ContactRebindingTest, PresenceMustBeFresh) {
  struct Case {
    const char* name;
    std::int64_t created, expires;
    bool accepted;
  };
  // Times are seconds from now. An expiry equal to now is already too late, a start 31 seconds
  // ahead is refused, and so is a life of 1201 seconds. The accepted row must come last: it moves
  // the contact to B, and the rows before it expect A.
  const Case cases[] = {
      {"expired", -100, 0, false},
      {"made too far ahead", 31, 100, false},
      {"lives too long", 0, 1201, false},
      {"fresh", -10, 80, true},
  };
  for (const auto& c : cases) {
    auto outcome = rebind_contact_peer_id_by_presence(
        storage_, key_, B, {test_time_text(c.created), test_time_text(c.expires)}, clock_);
    EXPECT_EQ(outcome.has_value(), c.accepted) << c.name;
    EXPECT_EQ(contact().substr(0, A.size()), c.accepted ? B : A) << c.name;
  }
}

TEST_F(ContactRebindingTest, ConflictsBlockedRowsDevicesAndSeveralRows) {
  const VerifiedPresenceTimes fresh{test_time_text(), test_time_text(90)};
  // Another key already holds B, whatever its trust: nothing changes.
  add_contact("other", B, "other-key", "blocked");
  // The conflict gives an empty outcome, not an error, so a caller has to look at the outcome to
  // learn whether anything moved.
  EXPECT_EQ(*rebind_contact_peer_id_by_presence(storage_, key_, B, fresh, clock_),
            ContactRebindOutcome{});
  EXPECT_EQ(contact().substr(0, A.size()), A);
  // Frees B, or the moves below would meet the same conflict.
  exec("DELETE FROM contacts WHERE id = 'other'");

  // A is still an active device of the account: its routes stay. A second row of the same key
  // moves too; a blocked row does not.
  add_device(key_, "dev-a", A, "active");
  add_contact("c2", C, key_);
  add_contact("c3", test_peer_id(8), key_, "blocked");
  auto outcome = rebind_contact_peer_id_by_presence(storage_, key_, B, fresh, clock_);
  ASSERT_TRUE(outcome.has_value());
  std::vector<std::string> old = {A, C};
  // The outcome is compared as a vector, so the expected ids are put in sorted order rather than
  // in that of the rows.
  std::sort(old.begin(), old.end());
  EXPECT_EQ(*outcome, (ContactRebindOutcome{old, 2, true}));
  // The seeded route of A survives here, while the first test, where A is no device of the
  // account, ends with 0.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_peer_routes"), "1");
  EXPECT_EQ(contact("c3").substr(0, test_peer_id(8).size()), test_peer_id(8));
  EXPECT_EQ(*rebind_contact_peer_id_by_presence(storage_, "nobody", B, fresh, clock_),
            ContactRebindOutcome{});
}

TEST_F(ContactRebindingTest, TouchLastSeenMatchesStoredPeerOnly) {
  add_device(key_, "dev-b", B, "active");
  // B is an active device of the same account, but only the peer id stored in the contact counts,
  // so nothing is touched and the answer is false.
  EXPECT_FALSE(*touch_contact_last_seen(storage_, B, test_time_text(9)));
  EXPECT_TRUE(*touch_contact_last_seen(storage_, A, test_time_text(9)));
  // One query checks both columns: the time passed in becomes last_seen_at and updated_at alike.
  EXPECT_EQ(scalar("SELECT last_seen_at = updated_at AND last_seen_at = '" + test_time_text(9) +
                   "' FROM contacts"),
            "1");
}

}  // namespace
}  // namespace halvo::storage
