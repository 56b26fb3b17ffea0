/*
 * Writes and reads back the database rows that delivery tests start from. The writers each run one
 * INSERT with bound values on the database that the constructor opened in the temporary folder,
 * and scalar fetches a single cell for an assertion. Peer ids and times derive from small
 * integers, so a test can compute the same text again when it compares. A failed write is a fatal
 * gtest failure, but that leaves only the helper, and the test body runs on.
 */
#include "outbox_fixture.h"

#include <array>

#include "address/keys.h"
#include "address/peer_id.h"
#include "core/time.h"

namespace halvo::storage::testing {
namespace {

Storage open_fresh(const TempDir& dir) {
  auto storage = open_db(dir.path() / "profile");
  EXPECT_TRUE(storage.has_value()) << (storage ? "" : storage.error().debug());
  return std::move(*storage);
}

void expect_ok(const core::Result<std::int64_t>& result) {
  ASSERT_TRUE(result.has_value()) << result.error().debug();
}

}  // namespace

// The low 16 bits of n go into the first two key bytes, low byte first: 258 gives 2 and 1. Values
// from 0 to 65535 therefore give different keys, while 65536 gives the same key as 0.
std::string test_peer_id(int n) {
  address::PublicKey::Ed25519Bytes key{};
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  key[31] = 0x5a;
  return address::PeerId::from_public_key(address::PublicKey::from_ed25519(key)).to_string();
}

// Negative seconds reach back before the base time: -4000 gives 08:53:20 on the same day.
std::chrono::system_clock::time_point test_time(std::int64_t seconds) {
  return *core::parse_rfc3339("2026-03-01T10:00:00+00:00") + std::chrono::seconds(seconds);
}

std::string test_time_text(std::int64_t seconds) {
  return core::format_rfc3339(test_time(seconds));
}

// Members are initialised in the order of their declaration, so dir_ must stay declared before
// storage_: the folder has to exist when the database is opened in it, and storage_ is destroyed
// first.
DeliveryDb::DeliveryDb() : storage_(open_fresh(dir_)) {}

void DeliveryDb::add_contact(const std::string& id, const std::string& peer_id,
                             const std::string& public_key, const std::string& trust,
                             const std::string& known_multiaddrs) {
  // The multiaddrs are bound as ?5 and the trust as ?6, the reverse of the parameter order.
  expect_ok(storage_.execute(
      "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
      "known_multiaddrs, trust_status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'fp', ?5, "
      "?6, ?7, ?7)",
      {id, "enc-" + id, peer_id, public_key, known_multiaddrs, trust, test_time_text()}));
}

void DeliveryDb::add_chat(const std::string& id, const std::string& type) {
  expect_ok(storage_.execute(
      "INSERT INTO chats (id, chat_type, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
      {id, type, test_time_text()}));
}

void DeliveryDb::add_member(const std::string& chat_id,
                            const std::optional<std::string>& contact_id,
                            const std::string& public_key) {
  expect_ok(storage_.execute(
      "INSERT INTO chat_members (id, chat_id, contact_id, public_key, role, created_at) VALUES "
      "(lower(hex(randomblob(16))), ?1, ?2, ?3, 'member', ?4)",
      {chat_id, contact_id, public_key, test_time_text()}));
}

void DeliveryDb::add_outbox(const OutboxRowFields& row) {
  expect_ok(storage_.execute(
      "INSERT INTO outbox (id, message_id, chat_id, recipient_public_key, envelope_json, status, "
      "retry_count, next_retry_at, created_at, updated_at, active_delivery_path) VALUES (?1, ?2, "
      "?3, ?4, '{}', ?5, ?6, ?7, ?8, ?9, ?10)",
      {row.id, row.message_id, row.chat_id, row.recipient, row.status, row.retry_count,
       row.next_retry_at, row.created_at, row.updated_at, row.path}));
}

void DeliveryDb::add_device(const std::string& account, const std::string& device_id,
                            const std::string& peer_id, const std::string& status,
                            const std::string& last_seen, const std::string& first_seen) {
  // The signature takes last_seen before first_seen, but the statement binds first_seen as ?5 and
  // last_seen as ?6.
  expect_ok(storage_.execute(
      "INSERT INTO account_devices (id, account_id, device_id, device_signing_public_key, "
      "device_peer_id, descriptor_version, descriptor_expires_at, registry_epoch, status, "
      "first_seen_at, last_seen_at) VALUES (lower(hex(randomblob(16))), ?1, ?2, 'key', ?3, 2, "
      "'2030-01-01T00:00:00+00:00', 1, ?4, ?5, ?6)",
      {account, device_id, peer_id, status, first_seen, last_seen}));
}

std::string DeliveryDb::scalar(const std::string& sql) {
  auto statement = storage_.prepare(sql);
  EXPECT_TRUE(statement.has_value());
  if (!statement) {
    return "<error>";
  }
  auto row = statement->step();
  if (!row || !*row) {
    return "<none>";
  }
  auto text = statement->cell_to_text(0);
  if (!text) {
    return "<error>";
  }
  return text->value_or("<null>");
}

void DeliveryDb::exec(const std::string& sql) {
  auto result = storage_.execute_batch(sql);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
}

}  // namespace halvo::storage::testing
