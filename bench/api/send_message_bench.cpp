// send_message through the command registry against its primitives in the same run: sealing the
// envelope and storing the outbound message on an open store. The ratio is what the command
// adds around them (its store open, the chat lookup, the answer view).
//
// The sender has `range(0)` direct chats, so a lookup that grows with the chat list shows.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "address/peer_id.h"
#include "bench_fixture.h"
#include "core/uuid.h"
#include "records/envelope_constants.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "storage/contact_lookup.h"
#include "storage/db.h"
#include "storage/messages.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
using bench::Fixture;

constexpr const char* kPassword = "correct horse battery";

std::string peer_id_of(int n) {
  address::PublicKey::Ed25519Bytes key{};
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  key[31] = 0x3c;
  return address::PeerId::from_public_key(address::PublicKey::from_ed25519(key)).to_string();
}

std::string body_of(std::initializer_list<std::pair<std::string, std::string>> members) {
  json::object object;
  for (const auto& [name, value] : members) {
    object[name] = value;
  }
  return json::serialize(object);
}

std::unique_ptr<Fixture> profile(const std::string& name, int n) {
  auto fixture = std::make_unique<Fixture>();
  fixture->port.node_.peer_id = peer_id_of(n);
  fixture->call(
      "init_profile",
      body_of({{"displayName", name}, {"masterPassword", kPassword}, {"uiLocale", "en"}}));
  return fixture;
}

// The sender with `chats` direct chats; answers the id of the last one.
std::string direct_chats(Fixture& sender, int chats) {
  std::string chat;
  for (int i = 0; i < chats; ++i) {
    auto contact = profile("Contact " + std::to_string(i), 100 + i);
    json::value invite = json::parse(contact->call("generate_invite_string", "{}"));
    json::value added = json::parse(sender.call(
        "add_contact",
        body_of({{"inviteString", std::string(invite.as_string())}, {"displayName", ""}})));
    json::value created = json::parse(
        sender.call("create_direct_chat",
                    body_of({{"contactId", std::string(added.at("local_id").as_string())}})));
    chat = std::string(created.at("id").as_string());
  }
  return chat;
}

void BM_SendMessageThroughCommand(benchmark::State& state) {
  auto sender = profile("Sender", 1);
  std::string chat = direct_chats(*sender, static_cast<int>(state.range(0)));
  std::string request = body_of({{"chatId", chat}, {"text", "hello there"}});
  // The running node's outbox worker holds a connection for its life, so a command's close is
  // never the last one (which would checkpoint the write-ahead log).
  auto worker_connection = storage::open_db(sender->port.active_profile_location());
  for (auto _ : state) {
    benchmark::DoNotOptimize(sender->call("send_message", request));
  }
}
BENCHMARK(BM_SendMessageThroughCommand)
    ->Arg(1)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The primitives of one send: the sealed envelope and the stored message with its outbox row.
void BM_SealAndStoreOutbound(benchmark::State& state) {
  auto sender = profile("Sender", 1);
  std::string chat = direct_chats(*sender, static_cast<int>(state.range(0)));
  auto session = sender->port.session();
  auto db = storage::open_db(sender->port.active_profile_location());
  auto recipient = storage::direct_chat_peer_public_key(*db, chat);
  if (!session || !db || !recipient || !*recipient) {
    state.SkipWithError("set-up failed");
    return;
  }
  core::ByteView key = session->storage_key.view();
  std::string_view recipient_view = **recipient;
  for (auto _ : state) {
    auto envelope = records::seal_message_envelope_for_contact(
        core::new_uuid_v4(), key, session->signing_key, chat, session->public_key, recipient_view,
        "hello there", records::kDirectMessageEnvelopeType, std::nullopt);
    std::string envelope_json = records::message_envelope_to_json(*envelope);
    auto stored = storage::insert_outbound_message(*db, key, chat, session->public_key, *recipient,
                                                   "hello there", envelope_json, std::nullopt);
    benchmark::DoNotOptimize(stored);
  }
}
BENCHMARK(BM_SealAndStoreOutbound)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace halvo::api
