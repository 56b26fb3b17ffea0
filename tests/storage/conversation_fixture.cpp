/*
 * Gives the contact and conversation tests a real profile on disk, with a database in a temporary
 * directory, a random storage key, an own identity row and a clock that starts at a fixed time.
 * Identities and signed invites are derived from plain numbers, so tests can name people by
 * number. Contacts and chats go through the production writers, while messages and attachments are
 * inserted by SQL with their text encrypted under the same storage key. A test normally creates
 * the chat first, then messages in it, then attachments on those messages. Writes use the open
 * storage handle, but scalar reads through a connection of its own.
 */
#include "conversation_fixture.h"

#include <array>

#include "address/keys.h"
#include "address/peer_id.h"
#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "crypto/storage_crypto.h"
#include "records/envelope_json.h"
#include "storage/chats.h"
#include "storage/contacts.h"
#include "storage/invites.h"

namespace halvo::storage::testing {
namespace {

// Uses EXPECT because the ASSERT macros need a function returning void, and this one has to return
// the handle for the constructor's initialiser list.
Storage open_profile(const std::filesystem::path& dir) {
  auto storage = open_db(dir);
  EXPECT_TRUE(storage.has_value()) << (storage ? "" : storage.error().debug());
  return std::move(*storage);
}

}  // namespace

// The low 16 bits of n fill two seed bytes, low byte first: 9000 is 0x2328, so seed[0] is 0x28 and
// seed[1] is 0x23. The same number gives the same identity, and numbers that differ by a multiple
// of 65536 would coincide.
TestIdentity make_identity(int n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = static_cast<std::uint8_t>(n);
  seed[1] = static_cast<std::uint8_t>(n >> 8);
  seed[31] = 0xa5;
  auto keys = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519SeedView(seed.data(), seed.size()));
  const auto public_key = core::base64_encode(keys.public_key());
  const auto fingerprint = crypto::public_key_fingerprint(keys.public_key());
  // The node key is a separate key; derive a distinct one from the same seed number.
  address::PublicKey::Ed25519Bytes node{};
  // These bytes are used directly as a public key, with no private half. That is enough for a peer
  // id text, but nothing can be signed as this node.
  node[0] = static_cast<std::uint8_t>(n);
  node[1] = static_cast<std::uint8_t>(n >> 8);
  node[31] = 0x3c;
  const auto peer_id =
      address::PeerId::from_public_key(address::PublicKey::from_ed25519(node)).to_string();
  // The key pair is moved out here, so the public key and fingerprint have to be computed before
  // this line.
  return TestIdentity{std::move(keys), public_key, fingerprint, peer_id};
}

// Signs with id.keys whatever the other fields say, so a test can change peer_id first and still
// get a signed invite. If building fails, the failure is recorded and an empty string is returned.
std::string make_invite(const TestIdentity& id, const std::vector<std::string>& routes,
                        const std::string& name) {
  auto invite = build_invite_v3(id.keys, id.peer_id, id.public_key, id.fingerprint, name, routes);
  EXPECT_TRUE(invite.has_value());
  return invite ? *invite : std::string();
}

// Members are initialised in the order the class declares them, not as listed here, so dir_ and
// profile_ must be declared before storage_.
ConversationDb::ConversationDb()
    : profile_(dir_.path() / "profile"),
      storage_(open_profile(profile_)),
      storage_key_(crypto::random_bytes(32)),
      own_(make_identity(9000)),
      clock_(*core::parse_rfc3339("2026-03-01T10:00:00+00:00")) {
  // The tests compare contacts with own_.public_key to recognise the user's own entry. ?1 appears
  // twice, so public_id and fingerprint hold the same text.
  auto inserted = storage_.execute(
      "INSERT INTO identities(id, display_name_encrypted, public_id, public_key, "
      "encrypted_private_key, fingerprint, created_at) VALUES ('me', 'x', ?1, ?2, 'x', ?1, ?3)",
      {own_.fingerprint, own_.public_key, core::format_rfc3339(clock_.wall_now())});
  EXPECT_TRUE(inserted.has_value()) << (inserted ? "" : inserted.error().debug());
}

// The message id is the one field that varies. The signature is a fixed text not computed from the
// other fields, so the result suits storing and reading an envelope but not verifying it.
std::string envelope_json(const std::string& message_id) {
  records::MessageEnvelope envelope;
  envelope.protocol_version = "halvo-p2pmsg/1.3";
  envelope.message_envelope_version = 2;
  envelope.crypto_suite_version = "suite";
  envelope.envelope_type = "direct_message_envelope";
  envelope.message_id = message_id;
  envelope.chat_id = "chat";
  envelope.sender_public_key = "sender";
  envelope.recipient_public_key = "recipient";
  envelope.ciphertext = "AAAA";
  envelope.nonce = "AAAA";
  envelope.signature = "AAAA";
  envelope.created_at = "2026-03-01T10:00:00+00:00";
  return records::message_envelope_to_json(envelope);
}

// The contact comes from a pasted invite and is therefore unverified; a test that needs a verified
// one must raise the trust itself. An empty string means that the contact or the chat failed.
std::string ConversationDb::add_contact_chat(const TestIdentity& id, std::string* contact_id) {
  auto contact =
      add_contact_from_invite(storage_, key(), make_invite(id), "Peer", "pasted", clock_);
  EXPECT_TRUE(contact.has_value()) << (contact ? "" : contact.error().debug());
  if (!contact) {
    return {};
  }
  // Filled in before the chat is created, so the caller has the contact id even if that next step
  // fails.
  if (contact_id != nullptr) {
    *contact_id = contact->local_id;
  }
  auto chat = ensure_direct_chat(storage_, key(), contact->local_id, clock_);
  EXPECT_TRUE(chat.has_value()) << (chat ? "" : chat.error().debug());
  return chat ? chat->id : std::string();
}

// The row id is derived from the message id, "row-m1" for "m1", so a query that mixes up the two
// columns finds nothing.
void ConversationDb::add_message(const MessageRowSpec& row) {
  auto body = crypto::encrypt_field(key(), row.text);
  ASSERT_TRUE(body.has_value());
  auto done = storage_.execute(
      "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
      "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
      "created_at, received_at, display_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "'halvo-p2pmsg/1.3', 2, 'suite', ?8, ?9, ?10, ?11)",
      {"row-" + row.message_id, row.message_id, row.chat_id, row.sender, row.direction, *body,
       row.status, row.created_at, row.received_at, row.display_at, row.deleted_at});
  ASSERT_TRUE(done.has_value()) << done.error().debug();
}

// The sizes fit together: 1000000 bytes in chunks of 262144 need 4 chunks, the last one holding
// 213568. No chunk rows or files are created, and the status is 'available' even without a
// rel_path, so a test that needs the files must write them.
void ConversationDb::add_attachment(const std::string& id, const std::string& message_id,
                                    const std::optional<std::string>& rel_path,
                                    const std::string& file_name) {
  auto name = crypto::encrypt_field(key(), file_name);
  ASSERT_TRUE(name.has_value());
  auto done = storage_.execute(
      "INSERT INTO message_attachments(id, message_id, transfer_id, direction, "
      "file_name_encrypted, mime_type, media_kind, size_bytes, sha256_b64, "
      "file_key_b64_encrypted, chunk_size, chunk_count, status, total_bytes, local_rel_path, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, 'inbound', ?4, 'image/png', 'image', 1000000, "
      "'sha', 'k', 262144, 4, 'available', 1000000, ?5, 'now', 'now')",
      {id, message_id, "t-" + id, *name, rel_path});
  ASSERT_TRUE(done.has_value()) << done.error().debug();
}

// A separate connection sees committed data, so a check made while storage_ has a transaction open
// would miss its changes.
std::string ConversationDb::scalar(const std::string& sql) {
  RawDb raw(profile_ / "halvo.sqlite3");
  return raw.scalar(sql);
}

// Accepts several statements separated by semicolons, and prints the SQL on failure because the
// error alone would not show which batch was meant.
void ConversationDb::exec(const std::string& sql) {
  auto done = storage_.execute_batch(sql);
  ASSERT_TRUE(done.has_value()) << done.error().debug() << "\n" << sql;
}

}  // namespace halvo::storage::testing
