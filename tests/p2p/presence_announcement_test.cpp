/*
 * Tests presence announcements at three levels: the check that needs nothing but the record, the
 * sender and a time, the builder that signs a node's own relay circuits, and the verification that
 * also consults the contacts and devices in the profile database. The table tests start from a
 * correctly signed record and change it either before or after signing, which decides whether a
 * refusal comes from the value itself or from the broken signature. The database cases also read
 * the contact back afterwards, because an accepted announcement can move it to the sender's peer
 * id and a refused one must leave it alone.
 */
#include "p2p/presence/presence_announcement.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/time.h"
#include "p2p/node_fixture.h"
#include "storage/db.h"
#include "storage/detail/query.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::test_peer;
using testing::test_time;

// The seed is one repeated byte, so equal fills give equal keys in each run, and account_key(8) is
// reliably a different signer from account_key(7).
crypto::Ed25519KeyPair account_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

std::string key_text(const crypto::Ed25519KeyPair& key) {
  return core::base64_encode(key.public_key());
}

std::string circuit(int relay, const PeerId& target) {
  return "/ip4/198.51.100." + std::to_string(relay) + "/tcp/4001/p2p/" +
         test_peer(900 + relay).to_string() + "/p2p-circuit/p2p/" + target.to_string();
}

// Announcement of `sender` signed by `key`: `before` edits the members that are signed,
// `after` edits the record once signed (a tampered copy).
records::PresenceAnnouncementRequest signed_announcement(
    const crypto::Ed25519KeyPair& key, const PeerId& sender, WallTime now,
    const std::function<void(records::PresenceAnnouncementRequest&)>& before = {},
    const std::function<void(records::PresenceAnnouncementRequest&)>& after = {}) {
  records::PresenceAnnouncementRequest a;
  a.protocol_version = std::string(records::kPresenceProtocol);
  a.sender_peer_id = sender.to_string();
  a.sender_public_key = key_text(key);
  // The default routes are deliberately out of order, relay 2 before relay 1, so the valid case
  // already covers an unsorted list.
  a.circuit_routes = {circuit(2, sender), circuit(1, sender)};
  a.created_at = core::format_rfc3339(now);
  a.expires_at = core::format_rfc3339(now + 90s);
  if (before)
    before(a);
  // The protocol version is not among the signed members, so changing it later leaves the
  // signature intact. The other edits must be made before this call to be covered by it.
  auto bytes = records::presence_announcement_signing_bytes(
      a.sender_peer_id, a.sender_public_key, a.circuit_routes, a.created_at, a.expires_at);
  EXPECT_TRUE(bytes.has_value());
  a.sender_signature = crypto::sign_text_ed25519(key, *bytes);
  if (after)
    after(a);
  return a;
}

using Edit = std::function<void(records::PresenceAnnouncementRequest&)>;

TEST(PresenceAnnouncementChecks, RefuseWithTheFirstFailingCheck) {
  const auto key = account_key(7);
  const PeerId sender = test_peer(1);
  const WallTime now = test_time();
  // The time cases sit on each side of a limit. A creation time may be 30 s ahead but not 31, a
  // lifetime may be 1200 s but not 1201, and an expiry equal to the present time is already over.
  // The "expires now" record has a sound 10 s lifetime, so its expiry alone refuses it.
  auto at = [](WallTime t) { return core::format_rfc3339(t); };
  // An edit in `before` is signed along with the rest, so the expected reason belongs to the
  // edited value. An edit in `after` keeps the old signature: the swapped route is a well-formed
  // circuit to the sender, and the signature is what refuses it.
  struct Case {
    const char* name;
    Edit before;
    Edit after;
    std::string_view reason;  // empty: accepted
  } cases[] = {
      {"valid", {}, {}, ""},
      {"routes in any order",
       [](auto& a) { std::swap(a.circuit_routes[0], a.circuit_routes[1]); },
       {},
       ""},
      {"no routes", [](auto& a) { a.circuit_routes.clear(); }, {}, ""},
      {"wrong protocol",
       {},
       [](auto& a) { a.protocol_version = "/halvo/presence/2.0.0"; },
       kPresenceUnsupportedProtocol},
      {"other peer",
       [](auto& a) { a.sender_peer_id = test_peer(2).to_string(); },
       {},
       kPresenceSenderPeerMismatch},
      {"created_at unreadable",
       [](auto& a) { a.created_at = "yesterday"; },
       {},
       kPresenceInvalidCreatedAt},
      {"expires_at unreadable",
       [](auto& a) { a.expires_at = "soon"; },
       {},
       kPresenceInvalidExpiresAt},
      {"expires now",
       [&](auto& a) { a.created_at = at(now - 10s), a.expires_at = at(now); },
       {},
       kPresenceExpiredOrInvalidTtl},
      {"made 30 s ahead",
       [&](auto& a) { a.created_at = at(now + 30s), a.expires_at = at(now + 120s); },
       {},
       ""},
      {"made 31 s ahead",
       [&](auto& a) { a.created_at = at(now + 31s), a.expires_at = at(now + 121s); },
       {},
       kPresenceExpiredOrInvalidTtl},
      {"lives 1200 s", [&](auto& a) { a.expires_at = at(now + 1200s); }, {}, ""},
      {"lives 1201 s",
       [&](auto& a) { a.expires_at = at(now + 1201s); },
       {},
       kPresenceExpiredOrInvalidTtl},
      {"key not base64",
       {},
       [](auto& a) { a.sender_public_key = "not base64!"; },
       kPresenceInvalidPublicKey},
      {"signature not base64",
       {},
       [](auto& a) { a.sender_signature = "%%%"; },
       kPresenceInvalidSignature},
      {"signed by another key",
       {},
       [](auto& a) { a.sender_public_key = key_text(account_key(8)); },
       kPresenceInvalidSignature},
      {"route swapped after signing",
       {},
       [&](auto& a) { a.circuit_routes[0] = circuit(3, sender); },
       kPresenceInvalidSignature},
      {"five routes",
       [&](auto& a) {
         // One more than the four routes allowed. All five are well formed and signed, so the
         // count is the fault.
         a.circuit_routes = {circuit(1, sender), circuit(2, sender), circuit(3, sender),
                             circuit(4, sender), circuit(5, sender)};
       },
       {},
       kPresenceInvalidCircuitRoutes},
      {"a route twice",
       [&](auto& a) {
         // A repeat refuses the whole announcement; it is not silently collapsed into one route.
         a.circuit_routes = {circuit(1, sender), circuit(1, sender)};
       },
       {},
       kPresenceInvalidCircuitRoutes},
      {"a circuit to another peer",
       [&](auto& a) {
         // Each circuit has to end at the sender. One that ends at peer 2 spoils the list even
         // though the first route is good.
         a.circuit_routes = {circuit(1, sender), circuit(2, test_peer(2))};
       },
       {},
       kPresenceInvalidCircuitRoutes},
      {"a direct address",
       [&](auto& a) {
         // The address names the sender but has no relay hop, so it does not qualify as a circuit.
         a.circuit_routes = {"/ip4/198.51.100.9/tcp/4001/p2p/" + sender.to_string()};
       },
       {},
       kPresenceInvalidCircuitRoutes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = signed_announcement(key, sender, now, c.before, c.after);
    const auto checked = check_presence_announcement(sender, a, now);
    if (c.reason.empty()) {
      // The lines below read the checked value, so the case must stop here when there is none.
      ASSERT_TRUE(checked.has_value()) << checked.error();
      EXPECT_EQ(checked->circuit_routes.size(), a.circuit_routes.size());
      EXPECT_EQ(checked->expires_at, *core::parse_rfc3339(a.expires_at));
      ASSERT_NE(checked->announcement, nullptr);
      // The result carries the whole record as received, with its route order and signature
      // unchanged.
      EXPECT_EQ(*checked->announcement, a);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.reason);
    }
  }
}

TEST(PresenceAnnouncementChecks, TheBuilderSignsOnlyOwnCircuitsAndTheCheckAcceptsIt) {
  const auto key = account_key(7);
  const PeerId local = test_peer(1);
  const WallTime now = test_time();
  // Nine candidates leave five distinct circuits to the local peer, through relays 3, 1, 4, 5 and
  // 6. The direct address, the circuit to peer 5, the repeat and the garbage drop out without
  // failing the build. Four routes are kept, in sorted order, so relay 6 is left out.
  const std::vector<std::string> candidates = {circuit(3, local),
                                               "/ip4/198.51.100.9/tcp/4001",
                                               circuit(1, test_peer(5)),
                                               circuit(1, local),
                                               circuit(3, local),
                                               circuit(4, local),
                                               circuit(5, local),
                                               circuit(6, local),
                                               "garbage"};
  auto built =
      build_presence_announcement(key_text(key), key, local, candidates, 720s, std::nullopt, now);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->circuit_routes,
            (std::vector<std::string>{circuit(1, local), circuit(3, local), circuit(4, local),
                                      circuit(5, local)}));
  EXPECT_EQ(*core::parse_rfc3339(built->expires_at) - *core::parse_rfc3339(built->created_at),
            720s);
  // The announcement is valid up to its last second: accepted 719 s after it was built, refused at
  // exactly 720 s.
  EXPECT_TRUE(check_presence_announcement(local, *built, now + 719s).has_value());
  EXPECT_FALSE(check_presence_announcement(local, *built, now + 720s).has_value());
}

// Writes contact and device rows straight into the profile database, so each case controls exactly
// what the verification finds there.
class PresenceVerifyStore : public testing::ProfileStore {
 protected:
  // The values are pasted into the SQL text, so none may contain a single quote. Base64 keys and
  // peer ids do not.
  void add_contact_with(const std::string& id, const PeerId& peer, const std::string& key,
                        const std::string& trust) {
    exec(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('" +
        id + "', 'enc', '" + peer.to_string() + "', '" + key + "', 'fp', '[]', '" + trust +
        "', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')");
  }
  // The row id is derived from the peer, so one peer can stand for one device row until the table
  // is cleared.
  void add_active_device(const std::string& account, const PeerId& peer) {
    exec(
        "INSERT INTO account_devices (id, account_id, device_id, device_signing_public_key, "
        "device_peer_id, descriptor_version, descriptor_expires_at, first_seen_at, "
        "last_seen_at) VALUES ('d-" +
        peer.to_string() + "', '" + account + "', 'dev-" + peer.to_string() + "', 'k', '" +
        peer.to_string() +
        "', 2, '2027-01-01T00:00:00+00:00', '2026-03-01T10:00:00+00:00', "
        "'2026-03-01T10:00:00+00:00')");
  }
  // Opens the database afresh, so it sees what the verification stored there. A failed query or a
  // missing row ends as an empty string, which then shows up as a mismatch in the caller.
  std::string contact_peer(const std::string& id) {
    auto db = storage::open_db(dir_);
    EXPECT_TRUE(db.has_value());
    auto peer =
        storage::detail::query_first_text(*db, "SELECT peer_id FROM contacts WHERE id = ?1", {id});
    EXPECT_TRUE(peer.has_value());
    return peer.value_or(std::optional<std::string>()).value_or("");
  }
};

TEST_F(PresenceVerifyStore, TheContactAndBindingChecksRunBeforeAnyWrite) {
  const auto key = account_key(7);
  // The contact is tied to the announcement by this key text: the contact's public key must equal
  // the key the announcement carries.
  const std::string account = key_text(key);
  const PeerId sender = test_peer(1);
  const PeerId old_peer = test_peer(2);
  const PeerId other_device = test_peer(3);
  // Taken from the same clock that the verification is given, so the 90 s announcement is still
  // live when it is checked.
  const WallTime now = clock_.wall_now();
  struct Case {
    const char* name;
    std::function<void()> setup;
    Edit before;
    std::string_view reason;
    std::string expect_contact_peer;  // the contact's peer afterwards ("" when none)
  } cases[] = {
      {"no contact", [] {}, {}, kPresenceUnknownContact, ""},
      {"blocked contact",
       [&] { add_contact_with("c", old_peer, account, "blocked"); },
       {},
       kPresenceUnknownContact,
       old_peer.to_string()},
      {"contact on the sender",
       [&] { add_contact_with("c", sender, account, "verified"); },
       {},
       "",
       sender.to_string()},
      {"contact moved to the sender",
       [&] { add_contact_with("c", old_peer, account, "unverified"); },
       {},
       "",
       sender.to_string()},
      {"sender is an active device",
       [&] {
         // A sender that is an active device of the account is accepted as it is, and the contact
         // keeps its old peer id. Without device rows, the previous case moves the contact
         // instead.
         add_contact_with("c", old_peer, account, "verified");
         add_active_device(account, sender);
       },
       {},
       "",
       old_peer.to_string()},
      {"another device is active and the sender's peer id is someone else's",
       [&] {
         // Two obstacles are set together: the account has a different active device, and another
         // contact with another key already holds the sender's peer id. The case fixes the refusal
         // for the pair, not for either one alone.
         add_contact_with("c", old_peer, account, "verified");
         add_active_device(account, other_device);
         add_contact_with("x", sender, key_text(account_key(9)), "verified");
       },
       {},
       kPresenceSenderIdentityMismatch,
       old_peer.to_string()},
      {"bad routes do not move the contact",
       [&] { add_contact_with("c", old_peer, account, "verified"); },
       [&](auto& a) { a.circuit_routes = {circuit(1, test_peer(5))}; },
       kPresenceInvalidCircuitRoutes, old_peer.to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and reuse the contact id "c". A device left from an earlier
    // case would also change which peers count as bound to the account.
    exec("DELETE FROM contacts; DELETE FROM account_devices;");
    c.setup();
    // No edit is made after signing, so a refusal comes from the stored rows or, in the last case,
    // from the signed routes. That last contact could otherwise have moved, which shows that the
    // routes are checked before the write.
    const auto a = signed_announcement(key, sender, now, c.before);
    const auto verified = verify_presence_announcement(nullptr, dir_, sender, a, clock_);
    if (c.reason.empty()) {
      EXPECT_TRUE(verified.has_value()) << verified.error();
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), c.reason);
    }
    // Checked after refusals as well as acceptances, since a refused announcement must not have
    // touched the contact. An empty expectation means there is no row to read.
    if (!c.expect_contact_peer.empty()) {
      EXPECT_EQ(contact_peer("c"), c.expect_contact_peer);
    }
  }
}

}  // namespace
}  // namespace halvo::p2p
