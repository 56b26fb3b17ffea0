#include "large_profile_seed.h"

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "address/keys.h"
#include "address/peer_id.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/time.h"
#include "core/try.h"
#include "core/uuid.h"
#include "crypto/random.h"
#include "crypto/signature.h"
#include "records/envelope_constants.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "storage/chat_read_marking.h"
#include "storage/chats.h"
#include "storage/contacts.h"
#include "storage/db.h"
#include "storage/delivery_outcomes.h"
#include "storage/identity.h"
#include "storage/inbound_message.h"
#include "storage/invites.h"
#include "storage/messages.h"
#include "storage/profile_registry.h"
#include "storage/settings.h"

namespace halvo::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every third message of the long conversation is one the profile sent.
constexpr int kOutboundEvery = 3;
constexpr auto kMessageSpacing = 17s;
constexpr auto kChatSpacing = 43s;

struct Peer {
  crypto::Ed25519KeyPair keys;
  std::string public_key;
  std::string fingerprint;
  std::string peer_id;
  std::string display_name;
  std::string chat_id;
  crypto::SecretBytes storage_key;  // the peer's own, for nothing but the seal's signature
};

Peer make_peer(int n) {
  Peer peer{crypto::Ed25519KeyPair::generate(),
            "",
            "",
            "",
            fmt::format("Contact {:04}", n),
            "",
            crypto::SecretBytes(32)};
  crypto::random_bytes(peer.storage_key.span());
  peer.public_key = core::base64_encode(peer.keys.public_key());
  peer.fingerprint = crypto::public_key_fingerprint(peer.keys.public_key());
  // The node key is a key of its own, as the program's libp2p identity is.
  const auto node = crypto::Ed25519KeyPair::generate();
  peer.peer_id =
      address::PeerId::from_public_key(address::PublicKey::from_ed25519(node.public_key()))
          .to_string();
  return peer;
}

// The contact from its own signed invite, pasted, and its direct chat.
core::Result<void> add_peer(storage::Storage& db, core::ByteView key, Peer& peer,
                            const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto invite, storage::build_invite_v3(peer.keys, peer.peer_id, peer.public_key,
                                                         peer.fingerprint, peer.display_name, {}));
  HALVO_TRY_ASSIGN(auto contact, storage::add_contact_from_invite(
                                     db, key, invite, peer.display_name, "pasted", clock));
  HALVO_TRY_ASSIGN(auto chat, storage::ensure_direct_chat(db, key, contact.local_id, clock));
  peer.chat_id = chat.id;
  return {};
}

// A message the peer sealed to the profile, received at the clock's time.
core::Result<void> receive(storage::Storage& db, const fs::path& folder,
                           const storage::UnlockedSession& session, const Peer& peer,
                           std::string_view text, const core::Clock& clock) {
  HALVO_TRY_ASSIGN(
      auto envelope,
      records::seal_text_message(peer.storage_key.view(), peer.keys, peer.chat_id, peer.public_key,
                                 session.public_key, text, records::kDirectMessageEnvelopeType,
                                 std::nullopt, std::nullopt));
  // The sending time is not part of the signed text; it is set to the seeded history's time so
  // that the message is shown there rather than now.
  envelope.created_at = core::format_rfc3339(clock.wall_now());
  const std::string json = records::message_envelope_to_json(envelope);
  const storage::InboundSender sender{peer.display_name, peer.peer_id, peer.fingerprint, {}};
  HALVO_TRY(storage::apply_inbound_message(db, folder, session.storage_key.view(),
                                           session.signing_key, sender, session.public_key,
                                           envelope, json, std::nullopt, clock));
  return {};
}

// A message the profile sent to the peer, stored as send_message stores it and then
// acknowledged by the peer.
core::Result<void> send(storage::Storage& db, const storage::UnlockedSession& session,
                        const Peer& peer, std::string_view text, const core::Clock& clock) {
  const core::ByteView key = session.storage_key.view();
  HALVO_TRY_ASSIGN(auto envelope, records::seal_message_envelope_for_contact(
                                      core::new_uuid_v4(), key, session.signing_key, peer.chat_id,
                                      session.public_key, std::string_view(peer.public_key), text,
                                      records::kDirectMessageEnvelopeType, std::nullopt));
  const std::string json = records::message_envelope_to_json(envelope);
  HALVO_TRY_ASSIGN(auto stored,
                   storage::insert_outbound_message(db, key, peer.chat_id, session.public_key,
                                                    std::optional<std::string>(peer.public_key),
                                                    text, json, std::nullopt, clock));
  HALVO_TRY(storage::mark_outbox_delivered(db, stored.message_id, peer.public_key, clock));
  return {};
}

// The data folder's layout as the program's start-up makes it (registry and first profile
// folder), then the identity under the master password and the stored locale in that active
// profile, as the profile initialisation command writes them, and the entry refreshed.
core::Result<std::pair<fs::path, storage::UnlockedSession>> create_profile(
    const fs::path& data_dir, std::string_view name, std::string_view password) {
  HALVO_TRY_ASSIGN(auto folder, storage::resolve_profile_layout(data_dir));
  HALVO_TRY_ASSIGN(auto db, storage::open_db(folder));
  HALVO_TRY_ASSIGN(auto session, storage::create_identity(db, name, password));
  HALVO_TRY(db.set_app_meta("ui_locale", storage::normalize_ui_locale("en")));
  HALVO_TRY(
      storage::refresh_profile_entry(data_dir, folder, session.display_name, session.fingerprint));
  return std::pair{folder, std::move(session)};
}

}  // namespace

std::string seeded_message_text(int index) {
  static constexpr std::array<std::string_view, 12> kWords{"see", "you",     "tomorrow", "at",
                                                           "the", "station", "bring",    "the",
                                                           "map", "please",  "thanks!",  "sure"};
  std::string text = fmt::format("m{}", index);
  // 1 to 40 words: most rows one line, some wrapped over two or three.
  const int words = 1 + (index * 7919) % 13 + ((index % 11) == 0 ? 27 : 0);
  for (int w = 0; w < words; ++w) {
    text += ' ';
    text += kWords[static_cast<std::size_t>((index + w * 5) % kWords.size())];
  }
  return text;
}

core::Result<SeedResult> seed_large_profile(const fs::path& data_dir,
                                            std::string_view master_password, const SeedPlan& plan,
                                            const std::function<void(int)>& progress) {
  if (plan.chats < 1 || plan.big_chat_messages < 0) {
    return core::fail(core::AppError::internal("at least one chat"));
  }
  HALVO_TRY_ASSIGN(auto created, create_profile(data_dir, plan.display_name, master_password));
  auto& [folder, session] = created;
  HALVO_TRY_ASSIGN(auto db, storage::open_db(folder));
  // Each stored message is its own transaction; waiting for the disk at each of them made the
  // seeding of 100 000 messages take minutes on a busy machine. A seed that is cut off is thrown
  // away anyway, so this connection does not wait for the disk at all.
  HALVO_TRY(db.execute_batch("PRAGMA synchronous = OFF"));
  const core::ByteView key = session.storage_key.view();

  // The history ends about now: the long conversation's newest message is the latest of all.
  const auto span = kChatSpacing * plan.chats + kMessageSpacing * plan.big_chat_messages;
  core::ManualClock clock(std::chrono::system_clock::now() - span);

  std::vector<Peer> peers;
  peers.reserve(static_cast<std::size_t>(plan.chats));
  for (int c = 0; c < plan.chats; ++c) {
    peers.push_back(make_peer(c));
    HALVO_TRY(add_peer(db, key, peers.back(), clock));
  }
  // One received message in every other chat, so the list shows a preview and an order. The
  // long conversation's contact was added last, so its chat is the newest of the list.
  for (int c = 0; c + 1 < plan.chats; ++c) {
    clock.advance(kChatSpacing);
    HALVO_TRY(receive(db, folder, session, peers[static_cast<std::size_t>(c)],
                      fmt::format("hello from {}", peers[static_cast<std::size_t>(c)].display_name),
                      clock));
  }
  const Peer& big = peers.back();
  const int read_upto = plan.big_chat_messages - plan.unread_tail;
  for (int m = 0; m < plan.big_chat_messages; ++m) {
    clock.advance(kMessageSpacing);
    const std::string text = seeded_message_text(m);
    if (m % kOutboundEvery == kOutboundEvery - 1) {
      HALVO_TRY(send(db, session, big, text, clock));
    } else {
      HALVO_TRY(receive(db, folder, session, big, text, clock));
    }
    if (m + 1 == read_upto) {
      HALVO_TRY(storage::mark_chat_read(db, key, big.chat_id, session.public_key, clock));
    }
    if ((m + 1) % 5000 == 0) {
      progress(m + 1);
    }
  }
  return SeedResult{folder.filename().string(), big.chat_id, big.display_name};
}

}  // namespace halvo::bench
