#include "api/main_road_fixture.h"

#include <gtest/gtest.h>

#include "address/peer_id.h"
#include "records/envelope_json.h"
#include "storage/db.h"
#include "storage/delivery_status.h"
#include "storage/inbound_message.h"
#include "storage/outbox.h"

namespace halvo::api::test {

namespace json = boost::json;

// The low 16 bits of n go into the first two key bytes: 300 gives 44 and 1. Parties in one test
// need different numbers to get different ids.
std::string test_peer_id(int n) {
  address::PublicKey::Ed25519Bytes key{};
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  key[31] = 0x3c;
  return address::PeerId::from_public_key(address::PublicKey::from_ed25519(key)).to_string();
}

Party::Party(const std::string& display_name, int n)
    : name(display_name), peer_id(test_peer_id(n)) {
  // Set before init_profile, so the session starts with this node id already in place.
  h.port.node_.peer_id = peer_id;
  json::object view = ok("init_profile", body({{"displayName", name},
                                               {"masterPassword", "correct horse battery"},
                                               {"uiLocale", "en"}}))
                          .as_object();
  public_key = std::string(view.at("public_key").as_string());
  fingerprint = std::string(view.at("fingerprint").as_string());
  // The maintenance requests of the session start are not the test's.
  h.port.clear_node_calls();
}

json::value Party::ok(const std::string& command, const std::string& text) {
  Answer answer = h.call(command, text);
  EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
  // The null keeps the test running after the recorded failure; a caller that reads a member of it
  // throws.
  if (!answer.ok) {
    return nullptr;
  }
  return json::parse(answer.json);
}

int deliver(Party& from, Party& to) {
  auto from_db = storage::open_db(from.h.port.active_profile_location());
  auto to_db = storage::open_db(to.h.port.active_profile_location());
  auto to_session = to.h.port.session();
  EXPECT_TRUE(from_db && to_db && to_session);
  if (!from_db || !to_db || !to_session) {
    return 0;
  }
  auto rows = storage::due_outbox_rows(*from_db, 10000);
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) {
    return 0;
  }
  int handed = 0;
  for (const auto& row : *rows) {
    auto envelope = records::parse_message_envelope_json(row.envelope_json);
    EXPECT_TRUE(envelope);
    // An envelope that does not parse leaves its row unmarked and uncounted.
    if (!envelope) {
      continue;
    }
    storage::InboundSender sender{from.name, from.peer_id, from.fingerprint, {}};
    auto applied = storage::apply_inbound_message(
        *to_db, to.h.port.active_profile_location(), to_session->storage_key.view(),
        to_session->signing_key, sender, to_session->public_key, *envelope, row.envelope_json,
        std::nullopt);
    EXPECT_TRUE(applied) << applied.error().message();
    // The queue row and the message keep separate statuses, so both are moved on.
    EXPECT_TRUE(storage::mark_outbox_row_delivered(*from_db, row.id));
    EXPECT_TRUE(storage::update_delivery_status(*from_db, row.message_id,
                                                storage::DeliveryStatus::Delivered));
    ++handed;
  }
  return handed;
}

std::int64_t outbox_rows(Party& party, const std::string& status) {
  auto db = storage::open_db(party.h.port.active_profile_location());
  EXPECT_TRUE(db);
  // COUNT gives one row even when nothing matches, so column 0 is there to read.
  auto statement = db->prepare("SELECT COUNT(*) FROM outbox WHERE status = ?1");
  EXPECT_TRUE(statement);
  EXPECT_TRUE(statement->bind_all({status}));
  EXPECT_TRUE(statement->step());
  return *statement->column_int(0);
}

std::string text_of(const boost::json::value& value, std::string_view key) {
  return std::string(value.at(key).as_string());
}

std::string body(std::initializer_list<std::pair<std::string, std::string>> members) {
  json::object object;
  for (const auto& [key, value] : members) {
    // Each value is written as a JSON text and a repeated key keeps its last value; numbers and
    // booleans need a hand-written body.
    object[key] = value;
  }
  return json::serialize(object);
}

std::vector<std::string> events_named(Party& party, std::string_view name) {
  std::vector<std::string> payloads;
  for (const auto& [event, payload] : party.h.port.events()) {
    if (event == name) {
      payloads.push_back(payload);
    }
  }
  return payloads;
}

}  // namespace halvo::api::test
