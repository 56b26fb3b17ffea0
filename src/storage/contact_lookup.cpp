/*
 * Answers who a key, peer id or chat belongs to by short selects on contacts and chat_members,
 * with the connect policy, device table and chat store consulted where a row alone does not settle
 * it. The selects feed small decoders that read columns by position, and a storage error returns
 * early from most functions. An account may use several devices under one key, so a peer id that
 * differs from the contact's stored one is tested with is_active_account_device before it is
 * accepted. check_verified_sender is the gate that direct_chat_for_verified_sender passes before
 * it finds or creates a chat.
 */
#include "storage/contact_lookup.h"

#include <algorithm>

#include "codec/value.h"
#include "crypto/storage_crypto.h"
#include "storage/chats.h"
#include "storage/connect_policy.h"
#include "storage/contacts.h"
#include "storage/detail/query.h"
#include "storage/device_affinity.h"
#include "storage/devices.h"
#include "storage/route_ranking.h"

namespace halvo::storage {
namespace {

// Columns are read by position, so each select given this decoder must list id, peer_id and
// known_multiaddrs in that order.
core::Result<ContactAddrs> decode_addrs(const Statement& s) {
  HALVO_TRY_ASSIGN(auto id, s.column_text(0));
  HALVO_TRY_ASSIGN(auto peer, s.column_text(1));
  HALVO_TRY_ASSIGN(auto known, s.column_text(2));
  return ContactAddrs{std::move(id), std::move(peer), known_multiaddrs_list(known)};
}

// A contact's peer id and trust status, as the sender checks select them.
using PeerTrust = std::pair<std::string, std::string>;
core::Result<PeerTrust> decode_peer_trust(const Statement& s) {
  HALVO_TRY_ASSIGN(auto peer, s.column_text(0));
  HALVO_TRY_ASSIGN(auto trust, s.column_text(1));
  return PeerTrust{std::move(peer), std::move(trust)};
}

}  // namespace

// All or nothing: ["a", 1] gives an empty list, not {"a"}, so a damaged row never yields part of
// its addresses. The texts are moved out of the parsed value, which is local to this call.
std::vector<std::string> known_multiaddrs_list(std::string_view json) {
  auto value = codec::parse_json_value(json);
  if (!value || !value->is_seq()) {
    return {};
  }
  std::vector<std::string> out;
  for (auto& item : value->as_seq()) {
    if (!item.is_text()) {
      return {};
    }
    out.push_back(std::move(item.as_text()));
  }
  return out;
}

core::Result<std::optional<std::string>> direct_chat_peer_public_key(Storage& storage,
                                                                     std::string_view chat_id) {
  // Reads the key from the member row without joining contacts, so no trust status is tested here
  // and a key is no sign that its contact is verified.
  return detail::query_first_text(storage,
                                  "SELECT chat_members.public_key FROM chat_members JOIN chats ON "
                                  "chats.id = chat_members.chat_id WHERE chats.id = ?1 AND "
                                  "chats.chat_type = 'direct' LIMIT 1",
                                  {chat_id});
}

core::Result<PeerIdentity> direct_chat_recipient(Storage& storage, std::string_view chat_id,
                                                 std::string_view public_key) {
  // The key must match as well as the chat: a direct chat with another contact gives no row, the
  // same as an unknown chat or a group. The trust status is returned untested, which leaves that
  // decision to the caller.
  HALVO_TRY_ASSIGN(
      auto rows,
      detail::query_rows(
          storage,
          "SELECT contacts.peer_id, contacts.public_key, contacts.trust_status FROM "
          "chat_members JOIN chats ON chats.id = chat_members.chat_id JOIN contacts ON "
          "contacts.id = chat_members.contact_id WHERE chats.id = ?1 AND chats.chat_type = "
          "'direct' AND contacts.public_key = ?2 LIMIT 1",
          {chat_id, public_key}, [](const Statement& s) -> core::Result<PeerIdentity> {
            HALVO_TRY_ASSIGN(auto peer, s.column_text(0));
            HALVO_TRY_ASSIGN(auto key, s.column_text(1));
            HALVO_TRY_ASSIGN(auto trust, s.column_text(2));
            return PeerIdentity{std::move(peer), std::move(key), std::move(trust)};
          }));
  if (rows.empty()) {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  PeerIdentity identity = std::move(rows.front());
  HALVO_TRY_ASSIGN(auto preferred, get_chat_device_affinity(storage, chat_id, public_key));
  // The preferred device replaces the contact's peer id only while it is still active. With stored
  // peer P1 and preference P2, the result is P2 while P2 is active and P1 once it is not. An equal
  // preference needs no device lookup.
  if (preferred && *preferred != identity.peer_id) {
    HALVO_TRY_ASSIGN(auto active, is_active_account_device(storage, public_key, *preferred));
    if (active) {
      identity.peer_id = std::move(*preferred);
    }
  }
  return identity;
}

core::Result<std::optional<ContactAddrs>> contact_by_public_key(Storage& storage,
                                                                std::string_view public_key) {
  HALVO_TRY_ASSIGN(auto rows,
                   detail::query_rows(storage,
                                      "SELECT id, peer_id, known_multiaddrs FROM contacts "
                                      "WHERE public_key = ?1 LIMIT 1",
                                      {public_key}, decode_addrs));
  if (rows.empty()) {
    return std::optional<ContactAddrs>();
  }
  return std::optional<ContactAddrs>(std::move(rows.front()));
}

core::Result<std::optional<VerifiedContactRoutes>> verified_contact_routes_by_public_key(
    Storage& storage, std::string_view public_key, const core::Clock& clock) {
  // The trust test sits in the WHERE clause, so a missing contact and an unverified one both come
  // back as none, before the policy is read or any dial list is built.
  HALVO_TRY_ASSIGN(auto rows,
                   detail::query_rows(storage,
                                      "SELECT id, peer_id, known_multiaddrs FROM contacts "
                                      "WHERE public_key = ?1 AND trust_status = "
                                      "'verified' LIMIT 1",
                                      {public_key}, decode_addrs));
  if (rows.empty()) {
    return std::optional<VerifiedContactRoutes>();
  }
  HALVO_TRY_ASSIGN(auto policy, get_connect_policy(storage));
  auto& contact = rows.front();
  // Must run before the return below moves peer_id out of the row. Both LanOnly and
  // DegradedNoUplink pass true for the LAN flag here.
  HALVO_TRY_ASSIGN(auto addrs,
                   dial_addrs_for_peer(storage, contact.peer_id, contact.known_multiaddrs,
                                       connect_policy_lan_only(policy), clock));
  return std::optional<VerifiedContactRoutes>(
      VerifiedContactRoutes{std::move(contact.peer_id), std::move(addrs)});
}

core::Result<std::optional<std::pair<std::string, std::string>>> verified_contact_by_public_key(
    Storage& storage, std::string_view public_key) {
  using Row = std::tuple<std::string, std::string, std::string>;
  HALVO_TRY_ASSIGN(
      auto rows,
      detail::query_rows(storage,
                         "SELECT id, peer_id, trust_status FROM contacts WHERE public_key = "
                         "?1 LIMIT 1",
                         {public_key}, [](const Statement& s) -> core::Result<Row> {
                           HALVO_TRY_ASSIGN(auto id, s.column_text(0));
                           HALVO_TRY_ASSIGN(auto peer, s.column_text(1));
                           HALVO_TRY_ASSIGN(auto trust, s.column_text(2));
                           return Row{std::move(id), std::move(peer), std::move(trust)};
                         }));
  // The status is tested on the one row fetched, not in the WHERE clause. Should two contacts
  // share the key and the fetched one be unverified, the answer is none, although
  // is_verified_public_key would find the other.
  if (rows.empty() || std::get<2>(rows.front()) != "verified") {
    return std::optional<std::pair<std::string, std::string>>();
  }
  auto& [id, peer, trust] = rows.front();
  return std::optional<std::pair<std::string, std::string>>({std::move(id), std::move(peer)});
}

core::Result<PeerIdentity> check_verified_sender(Storage& storage, std::string_view public_key,
                                                 std::string_view peer_id) {
  HALVO_TRY_ASSIGN(auto rows, detail::query_rows(storage,
                                                 "SELECT peer_id, trust_status FROM contacts "
                                                 "WHERE public_key = ?1 LIMIT 1",
                                                 {public_key}, decode_peer_trust));
  if (rows.empty()) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  const auto& [stored_peer, trust] = rows.front();
  // The stored peer id passes without a device lookup; another one must be an active device of the
  // same key. As this comes before the trust test, a foreign peer id gets InvalidSignature even
  // when the contact is unverified, and NotVerified goes only to a peer already tied to the key.
  if (stored_peer != peer_id) {
    HALVO_TRY_ASSIGN(auto active, is_active_account_device(storage, public_key, peer_id));
    if (!active) {
      return core::fail(core::AppErrorKind::InvalidSignature);
    }
  }
  if (trust != "verified") {
    return core::fail(core::AppErrorKind::NotVerified);
  }
  // Carries the peer id that sent the request, which may be a second device, so an answer
  // addressed with it goes back there and not to the contact's stored peer.
  return PeerIdentity{std::string(peer_id), std::string(public_key), "verified"};
}

bool is_verified_public_key(Storage& storage, std::string_view public_key) {
  auto found = detail::query_has_row(
      storage, "SELECT 1 FROM contacts WHERE public_key = ?1 AND trust_status = 'verified' LIMIT 1",
      {public_key});
  // Both a failed read and an absent row end as false, so an error can never make a key count as
  // verified.
  return found && *found;
}

core::Result<KeyStanding> key_standing(Storage& storage, std::string_view public_key) {
  // Has no LIMIT, unlike the single-contact lookups, because the verified flag depends on all rows
  // with the key.
  HALVO_TRY_ASSIGN(auto rows, detail::query_rows(storage,
                                                 "SELECT peer_id, trust_status FROM contacts "
                                                 "WHERE public_key = ?1",
                                                 {public_key}, decode_peer_trust));
  KeyStanding standing;
  if (!rows.empty()) {
    // Moving the first row's peer id out is harmless to the scan below, which reads only the trust
    // status of each row.
    standing.first_peer_id = std::move(rows.front().first);
  }
  standing.verified = std::any_of(rows.begin(), rows.end(),
                                  [](const PeerTrust& row) { return row.second == "verified"; });
  return standing;
}

std::optional<std::string> contact_display_name_by_public_key(Storage& storage,
                                                              core::ByteView storage_key,
                                                              std::string_view public_key) {
  auto sealed = detail::query_first_text(
      storage, "SELECT display_name_encrypted FROM contacts WHERE public_key = ?1", {public_key});
  // Two levels are tested before the double dereference: the read itself may have failed, or it
  // may have found no text.
  if (!sealed || !*sealed) {
    return std::nullopt;
  }
  // A name that does not decrypt under this storage key is dropped to none, so callers need a
  // fallback label and cannot tell this case from a missing contact.
  auto name = crypto::decrypt_field(storage_key, **sealed);
  if (!name) {
    return std::nullopt;
  }
  return std::move(*name);
}

core::Result<SenderDirectChat> direct_chat_for_verified_sender(Storage& storage,
                                                               core::ByteView storage_key,
                                                               std::string_view public_key,
                                                               std::string_view peer_id,
                                                               const core::Clock& clock) {
  // Fetches the contact id, which check_verified_sender does not return but both chat functions
  // below need.
  HALVO_TRY_ASSIGN(
      auto contact_id,
      detail::query_first_text(storage, "SELECT id FROM contacts WHERE public_key = ?1 LIMIT 1",
                               {public_key}));
  if (!contact_id) {
    return core::fail(core::AppErrorKind::ContactNotFound);
  }
  // Has to come before the chat is looked up or created: a sender that fails the check returns
  // here, so its request leaves no new chat behind.
  HALVO_TRY_ASSIGN(auto sender, check_verified_sender(storage, public_key, peer_id));
  // An existing chat is returned by its id alone; the storage key and clock are used only when a
  // chat has to be made.
  HALVO_TRY_ASSIGN(auto existing, direct_chat_id_by_contact(storage, *contact_id));
  if (existing) {
    return SenderDirectChat{std::move(*existing), std::move(sender)};
  }
  HALVO_TRY_ASSIGN(auto chat, ensure_direct_chat(storage, storage_key, *contact_id, clock));
  return SenderDirectChat{std::move(chat.id), std::move(sender)};
}

core::Result<std::vector<ContactAddrs>> list_verified_contact_routes(Storage& storage) {
  // Returns the stored addresses as they stand, in no set order. The connect policy is not
  // applied, unlike in verified_contact_routes_by_public_key, so a caller that dials from this
  // list has to apply it.
  return detail::query_rows(storage,
                            "SELECT id, peer_id, known_multiaddrs FROM contacts WHERE "
                            "trust_status = 'verified'",
                            {}, decode_addrs);
}

core::Result<std::vector<ContactAddrs>> list_accepted_contact_routes(Storage& storage) {
  // In SQLite a comparison yields 1 or 0, so DESC on the first term puts verified rows first.
  // Within each group, contacts never seen come last and the id settles ties: a verified contact
  // never seen still precedes an unverified one seen a minute ago.
  return detail::query_rows(storage,
                            "SELECT id, peer_id, known_multiaddrs FROM contacts WHERE "
                            "trust_status IN ('verified', 'unverified') ORDER BY trust_status = "
                            "'verified' DESC, last_seen_at IS NULL, last_seen_at DESC, id",
                            {}, decode_addrs);
}

core::Result<std::vector<VerifiedContactKey>> list_verified_contact_keys(Storage& storage) {
  // The column order must match the positional reads in the decoder below. No order of rows is
  // promised.
  return detail::query_rows(
      storage, "SELECT id, peer_id, public_key FROM contacts WHERE trust_status = 'verified'", {},
      [](const Statement& s) -> core::Result<VerifiedContactKey> {
        HALVO_TRY_ASSIGN(auto id, s.column_text(0));
        HALVO_TRY_ASSIGN(auto peer, s.column_text(1));
        HALVO_TRY_ASSIGN(auto key, s.column_text(2));
        return VerifiedContactKey{std::move(id), std::move(peer), std::move(key)};
      });
}

}  // namespace halvo::storage
