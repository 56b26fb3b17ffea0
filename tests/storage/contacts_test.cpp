// Contacts: adding from invites with the trust transitions, requests, trust changes, renaming,
// avatars, listing and deletion with the direct chats' rows and files.
#include "storage/contacts.h"

#include <fstream>

#include <gtest/gtest.h>

#include "conversation_fixture.h"
#include "core/base64.h"
#include "crypto/random.h"
#include "crypto/storage_crypto.h"
#include "storage/attachment_layout.h"
#include "storage/chats.h"

namespace halvo::storage {
namespace {

using testing::make_identity;
using testing::make_invite;

// Given without a /p2p/ suffix. known_multiaddrs returns them in this form, while the rows in
// contact_peer_routes carry the suffix of the contact's peer.
const std::string kRouteA = "/ip4/198.51.100.7/tcp/4001";
const std::string kRouteB = "/ip4/203.0.113.9/tcp/4002";

class ContactsTest : public testing::ConversationDb {
 protected:
  // Reports a failure but returns an empty view so the test can continue. Tests that expect a
  // refusal call add_contact_from_invite directly, since this helper would count the refusal as a
  // failure.
  ContactView add(const std::string& invite, const std::string& name = "Ann",
                  const std::string& source = "pasted") {
    auto view = add_contact_from_invite(storage_, key(), invite, name, source, clock_);
    EXPECT_TRUE(view.has_value()) << (view ? "" : view.error().debug());
    return view ? *view : ContactView{};
  }
  std::string trust_of(const std::string& id) {
    return scalar("SELECT trust_status FROM contacts WHERE id = '" + id + "'");
  }
  // Joins a peer's routes with blanks, sorted by address, so that one string comparison covers the
  // whole set and an extra route shows up as well.
  std::string routes_of(const std::string& peer) {
    return scalar(
        "SELECT group_concat(multiaddr, ' ') FROM (SELECT multiaddr FROM "
        "contact_peer_routes WHERE peer_id = '" +
        peer + "' ORDER BY multiaddr)");
  }
};

// The source text is matched exactly: "qr_scan" gives verified, while "QR_SCAN" is treated like
// any unknown source and gives unverified.
TEST_F(ContactsTest, NewContactTrustDependsOnTheSource) {
  const auto scanned = add(make_invite(make_identity(1)), "A", "qr_scan");
  const auto pasted = add(make_invite(make_identity(2)), "B", "pasted");
  const auto other = add(make_invite(make_identity(3)), "C", "QR_SCAN");
  EXPECT_EQ(scanned.trust_status, "verified");
  EXPECT_EQ(pasted.trust_status, "unverified");
  EXPECT_EQ(other.trust_status, "unverified");
}

// A scan raises unverified and pending to verified but does not lift a block. Pasting an invite
// again leaves the stored status as it was, so it neither accepts a pending request nor lowers a
// verified contact.
TEST_F(ContactsTest, ReAddingKeepsOrRaisesTrustByTheTable) {
  struct Case {
    const char* stored;
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"unverified", "qr_scan", "verified"}, {"pending", "qr_scan", "verified"},
      {"blocked", "qr_scan", "blocked"},     {"pending", "pasted", "pending"},
      {"verified", "pasted", "verified"},    {"blocked", "pasted", "blocked"},
  };
  int n = 10;
  for (const auto& c : cases) {
    // The counter is raised first, so the six cases use identities 11 to 16 and none meets a
    // contact left by an earlier case.
    const auto invite = make_invite(make_identity(++n));
    const auto first = add(invite);
    exec(std::string("UPDATE contacts SET trust_status = '") + c.stored + "' WHERE id = '" +
         first.local_id + "'");
    // The clock stands still between calls; without this step updated_at would be equal and the
    // EXPECT_GT below would fail.
    tick();
    const auto again = add(invite, "Renamed", c.source);
    EXPECT_EQ(again.local_id, first.local_id) << c.stored << " " << c.source;
    EXPECT_EQ(again.trust_status, c.expected) << c.stored << " " << c.source;
    // The new name is taken in the blocked cases too: a block freezes the trust, not the display
    // name.
    EXPECT_EQ(again.display_name, "Renamed");
    EXPECT_GT(again.updated_at, first.updated_at);
  }
}

// The contact is found again by its public key, so local_id stays the same throughout. What an
// invite may change then depends on its signature: the signed form can move the peer id and the
// addresses, the unsigned v2 form can change the name alone.
TEST_F(ContactsTest, SignedReAddMovesPeerAndRoutesButLegacyInvitesCannot) {
  const auto id = make_identity(20);
  const auto first = add(make_invite(id, {kRouteA}));
  EXPECT_EQ(first.known_multiaddrs, std::vector<std::string>{kRouteA});
  EXPECT_EQ(routes_of(id.peer_id), kRouteA + "/p2p/" + id.peer_id);

  // An unsigned invite naming the same key with another peer and address changes neither.
  const auto legacy = "halvo:v2:" + make_identity(21).peer_id + ":" + id.public_key +
                      ":fp:" + core::base64_encode(core::as_bytes(std::string("x"))) + ":" +
                      kRouteB;
  const auto after_legacy = add(legacy, "Legacy");
  EXPECT_EQ(after_legacy.local_id, first.local_id);
  EXPECT_EQ(after_legacy.peer_id, id.peer_id);
  EXPECT_EQ(after_legacy.known_multiaddrs, std::vector<std::string>{kRouteA});
  EXPECT_EQ(after_legacy.display_name, "Legacy");
  EXPECT_EQ(routes_of(id.peer_id), kRouteA + "/p2p/" + id.peer_id);

  // A signed invite of the same key from a new node moves the contact there.
  auto moved_id = make_identity(20);
  // The key pair is still that of identity 20, so make_invite signs with the contact's own key and
  // just the node id differs.
  moved_id.peer_id = make_identity(22).peer_id;
  const auto moved = add(make_invite(moved_id, {kRouteB}));
  EXPECT_EQ(moved.local_id, first.local_id);
  EXPECT_EQ(moved.peer_id, moved_id.peer_id);
  EXPECT_EQ(moved.known_multiaddrs, std::vector<std::string>{kRouteB});
  // Routes are tied to a peer id, so the moved contact's routes are looked up under the new one,
  // and the suffix changes with it.
  EXPECT_EQ(routes_of(moved_id.peer_id), kRouteB + "/p2p/" + moved_id.peer_id);
}

// The reverse of the move above: here the peer id is known and the public key is new. That is
// refused even for a QR scan, because accepting it would swap the identity behind an existing
// contact.
TEST_F(ContactsTest, ClashingKeyIsRefusedAndChangesNothing) {
  const auto id = make_identity(30);
  const auto first = add(make_invite(id, {kRouteA}));
  auto impostor = make_identity(31);
  impostor.peer_id = id.peer_id;  // same node, another identity key
  auto clash = add_contact_from_invite(storage_, key(), make_invite(impostor, {kRouteB}), "Eve",
                                       "qr_scan", clock_);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), core::AppErrorKind::ContactAlreadyExists);
  auto list = select_contacts(storage_, key());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1U);
  // Comparing the whole view covers name, trust, addresses and update time at once. The route
  // check is separate because those rows live in another table.
  EXPECT_EQ(list->front(), first);
  EXPECT_EQ(routes_of(id.peer_id), kRouteA + "/p2p/" + id.peer_id);

  // A malformed invite has its own error kind, so callers can tell it from a clash with a stored
  // contact.
  auto bad = add_contact_from_invite(storage_, key(), "halvo:v3:x:y", "n", "pasted", clock_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), core::AppErrorKind::InvalidInviteString);
}

// Follows one request from arrival through acceptance and trust changes, then a second one that is
// declined.
TEST_F(ContactsTest, RequestsAndTrustChanges) {
  const auto sender = make_identity(40);
  auto id = insert_pending_contact(storage_, key(), "Req", sender.peer_id, sender.public_key,
                                   "forged-fingerprint", std::vector<std::string>{kRouteA}, clock_);
  ASSERT_TRUE(id.has_value());
  // The fingerprint passed in is ignored. The stored one equals what make_identity computed from
  // the public key, so a sender cannot show a fingerprint that belongs to another key.
  EXPECT_EQ(scalar("SELECT fingerprint FROM contacts"), sender.fingerprint);
  EXPECT_EQ(count_pending_contact_requests(storage_), 1);
  // A key text that cannot be used is refused with InvalidSignature before a row is written; the
  // COUNT of 1 further down would otherwise be 2.
  auto bad_key = insert_pending_contact(storage_, key(), "x", "p", "bm90LWEta2V5", "f", {}, clock_);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind(), core::AppErrorKind::InvalidSignature);

  ASSERT_TRUE(promote_contact_request(storage_, *id, clock_).has_value());
  EXPECT_EQ(trust_of(*id), "unverified");
  // Promotion works on a pending row. The first call made it unverified, so the second finds no
  // request and reports ContactNotFound although the contact exists.
  EXPECT_EQ(promote_contact_request(storage_, *id, clock_).error().kind(),
            core::AppErrorKind::ContactNotFound);
  // The same condition guards deletion: declining a request by id cannot remove a contact that was
  // already accepted.
  EXPECT_EQ(delete_contact_request(storage_, profile_, *id).error().kind(),
            core::AppErrorKind::ContactNotFound);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts"), "1");

  struct Step {
    TrustStatus trust;
    const char* expected;
  };
  // The steps run on one contact in this order, so they also show that an explicit change can
  // leave the blocked state, which adding an invite again cannot do.
  for (const auto& step :
       {Step{TrustStatus::Verified, "verified"}, Step{TrustStatus::Blocked, "blocked"},
        Step{TrustStatus::Unverified, "unverified"}}) {
    ASSERT_TRUE(set_contact_trust(storage_, *id, step.trust, clock_).has_value());
    EXPECT_EQ(trust_of(*id), step.expected);
  }
  EXPECT_EQ(set_contact_trust(storage_, "nope", TrustStatus::Verified, clock_).error().kind(),
            core::AppErrorKind::ContactNotFound);
  // Text and enum must convert both ways without loss, since the text is what the trust_status
  // column holds.
  for (const char* text : {"pending", "unverified", "verified", "blocked"}) {
    ASSERT_TRUE(parse_trust_status(text).has_value());
    EXPECT_EQ(trust_status_text(*parse_trust_status(text)), text);
  }
  // Parsing is exact: another case, an empty text, an unknown word and a trailing blank are all
  // refused rather than mapped to a default.
  for (const char* text : {"Verified", "", "trusted", "blocked "}) {
    EXPECT_FALSE(parse_trust_status(text).has_value()) << text;
  }

  // Both make_identity(41) calls give the same values, because an identity depends on its number
  // alone.
  auto second = insert_pending_contact(storage_, key(), "R2", make_identity(41).peer_id,
                                       make_identity(41).public_key, "", {}, clock_);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(delete_contact_request(storage_, profile_, *second).has_value());
  EXPECT_EQ(count_pending_contact_requests(storage_), 0);
}

TEST_F(ContactsTest, RenameAvatarAndListing) {
  const auto id = make_identity(50);
  const auto contact = add(make_invite(id), "Old", "qr_scan");
  // Trimming covers the ideographic space U+3000 as well as ASCII blanks, so this name is empty
  // after trimming and is refused. The "  New  " below is stored as "New", which the listing
  // confirms.
  EXPECT_EQ(store_contact_name(storage_, key(), contact.local_id, " \u3000 ", clock_).error(),
            core::AppError::internal("contact name is empty"));
  ASSERT_TRUE(store_contact_name(storage_, key(), contact.local_id, "  New  ", clock_).has_value());
  EXPECT_EQ(store_contact_name(storage_, key(), "missing", "x", clock_).error().kind(),
            core::AppErrorKind::ContactNotFound);

  const core::Bytes jpeg{0xff, 0xd8, 0x01, 0x02};
  // Sets the announced version to 3, so an avatar of version 3 is not newer and the store returns
  // false, while version 4 is written and becomes the new stored version.
  exec("UPDATE contacts SET peer_avatar_content_version = 3");
  EXPECT_EQ(store_peer_avatar(storage_, key(), id.public_key, 3, "sha", jpeg, clock_), false);
  EXPECT_EQ(store_peer_avatar(storage_, key(), id.public_key, 4, "sha", jpeg, clock_), true);
  EXPECT_EQ(peer_avatar_version_by_public_key(storage_, id.public_key), 4U);
  // An unknown key gives 0 and not an error, so callers cannot tell a missing contact from one
  // without an avatar by this value.
  EXPECT_EQ(peer_avatar_version_by_public_key(storage_, "unknown"), 0U);

  const auto unverified = make_identity(51);
  add(make_invite(unverified), "U", "pasted");
  // Version 4 would be new here too; it is the unverified trust that stops it. The refusal is a
  // plain false, and the listing below confirms that no picture was kept.
  EXPECT_EQ(store_peer_avatar(storage_, key(), unverified.public_key, 4, "s", jpeg, clock_), false);

  // The own key lists as self; an unreadable address list lists as empty.
  tick();
  add(make_invite(own_), "Me", "pasted");
  // Valid JSON of the wrong shape, an object where a list is expected. The listing tolerates this
  // and shows no addresses.
  exec("UPDATE contacts SET known_multiaddrs = '{\"not\":\"a list\"}' WHERE public_key = '" +
       unverified.public_key + "'");
  auto list = select_contacts(storage_, key());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3U);
  for (const auto& c : *list) {
    EXPECT_EQ(c.is_self, c.public_key == own_.public_key);
    EXPECT_EQ(c.presence_status, "offline");
    if (c.public_key == id.public_key) {
      EXPECT_EQ(c.display_name, "New");
      EXPECT_EQ(c.peer_avatar_jpeg_base64, core::base64_encode(jpeg));
      EXPECT_EQ(c.peer_avatar_content_version, 4U);
    }
    if (c.public_key == unverified.public_key) {
      EXPECT_TRUE(c.known_multiaddrs.empty());
      EXPECT_FALSE(c.peer_avatar_jpeg_base64.has_value());
    }
  }
  // Latest updated first: the self contact was added last.
  EXPECT_EQ(list->front().public_key, own_.public_key);

  // A display name that does not open under the key fails the whole list.
  auto foreign = crypto::encrypt_field(crypto::random_bytes(32), "x");
  ASSERT_TRUE(foreign.has_value());
  // One damaged name is enough to fail the call with a decryption error, unlike the damaged
  // address list above, which merely lists as empty.
  exec("UPDATE contacts SET display_name_encrypted = '" + *foreign + "' WHERE public_key = '" +
       unverified.public_key + "'");
  auto failed = select_contacts(storage_, key());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), core::AppErrorKind::MessageDecryptionFailed);
}

// Deleting a contact takes its direct chat along with messages, attachment rows, chunk rows and
// files. A group the contact belonged to outlives it, with the membership row kept but no longer
// pointing to a contact.
TEST_F(ContactsTest, DeletingRemovesDirectChatsWithAttachmentsAndDetachesGroups) {
  const auto id = make_identity(60);
  const auto contact = add(make_invite(id));
  auto chat = ensure_direct_chat(storage_, key(), contact.local_id, clock_);
  ASSERT_TRUE(chat.has_value());
  const auto body = *crypto::encrypt_field(key(), "hi");
  // One batch builds both sides: a message in the direct chat with attachment att1 and one chunk,
  // and group g1 with the contact as member gm. The paths are relative to the profile directory
  // and must match the files created below.
  exec(
      "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
      "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
      "created_at) VALUES ('r1', 'm1', '" +
      chat->id + "', 'pk', 'inbound', '" + body +
      "', 'delivered', 'p', 2, 's', '2026-03-01T10:00:00+00:00');"
      "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
      "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
      "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, local_rel_path, "
      "created_at, updated_at) VALUES ('att1', 'm1', 't1', 'inbound', 'x', 'image/png', 'image', "
      "4, 's', 'k', 4, 1, 'available', 4, 'attachments/att1/blob.enc', 'now', 'now');"
      "INSERT INTO attachment_chunks(id, attachment_id, chunk_index, size_bytes, rel_path, "
      "created_at) VALUES ('c0', 'att1', 0, 4, 'attachments/att1/chunks/0.chunk', 'now');"
      "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES ('g1', 'group', 'a', 'a');"
      "INSERT INTO chat_members(id, chat_id, contact_id, public_key, role, created_at) VALUES "
      "('gm', 'g1', '" +
      contact.local_id + "', '" + id.public_key + "', 'member', 'a');");
  std::filesystem::create_directories(profile_ / "attachments/att1/chunks");
  // The unnamed streams close at the end of their statements, so both files are complete before
  // the deletion runs.
  std::ofstream(profile_ / "attachments/att1/blob.enc") << "blob";
  std::ofstream(profile_ / "attachments/att1/chunks/0.chunk") << "chunk";

  EXPECT_EQ(delete_contact_rows(storage_, profile_, "missing").error().kind(),
            core::AppErrorKind::ContactNotFound);
  ASSERT_TRUE(delete_contact_rows(storage_, profile_, contact.local_id).has_value());
  for (const char* table : {"contacts", "messages", "message_attachments", "attachment_chunks"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  // The chat left over is g1. The member check then expects "<null>", meaning that the row is
  // still there with its contact_id cleared.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chats"), "1");
  EXPECT_EQ(scalar("SELECT contact_id FROM chat_members WHERE id = 'gm'"), "<null>");
  // The attachment's own directory goes with blob and chunks, while the shared parent directory
  // has to stay for other attachments.
  EXPECT_FALSE(std::filesystem::exists(profile_ / "attachments/att1"));
  EXPECT_TRUE(std::filesystem::exists(profile_ / "attachments"));
}

TEST_F(ContactsTest, LookupsByKeyAndVerifiedReaders) {
  const auto id = make_identity(70);
  // Added by scan because the statements below filter on trust_status = 'verified'; a pasted
  // contact would yield no row.
  const auto contact = add(make_invite(id), "V", "qr_scan");
  auto found = query_contact_trust_by_key(storage_, id.public_key);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (std::pair<std::string, std::string>{contact.local_id, "verified"}));
  EXPECT_EQ(query_contact_trust_by_key(storage_, "none"), std::nullopt);

  // The caller prepares the statement and the reader supplies the contact id for ?1 and reads the
  // columns in order. The verified condition sits in the SQL text, so a statement without it would
  // return contacts of any trust.
  auto peer_stmt =
      storage_.prepare("SELECT peer_id FROM contacts WHERE id = ?1 AND trust_status = 'verified'");
  ASSERT_TRUE(peer_stmt.has_value());
  EXPECT_EQ(query_row_verified_contact_peer(*peer_stmt, contact.local_id), id.peer_id);
  // The same prepared statement is run a second time. A missing row is an error with the
  // kNoRowsText detail, not an empty value as in the lookup by key above.
  auto missing = query_row_verified_contact_peer(*peer_stmt, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), kNoRowsText);
  auto key_stmt = storage_.prepare(
      "SELECT peer_id, public_key FROM contacts WHERE id = ?1 AND trust_status = 'verified'");
  ASSERT_TRUE(key_stmt.has_value());
  EXPECT_EQ(query_row_verified_contact_key(*key_stmt, contact.local_id),
            (std::pair<std::string, std::string>{id.peer_id, id.public_key}));
  // The reader has one value to bind, so a statement that asks for a second parameter must fail
  // instead of returning a peer.
  auto two_params = storage_.prepare("SELECT peer_id FROM contacts WHERE id = ?1 AND 1 = ?2");
  ASSERT_TRUE(two_params.has_value());
  EXPECT_FALSE(query_row_verified_contact_peer(*two_params, contact.local_id));
}

}  // namespace
}  // namespace halvo::storage
