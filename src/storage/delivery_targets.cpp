/*
 * Builds the ordered list of peers to dial for a chat. Each member contact is resolved to one
 * first-choice peer, either the chat's preferred device or the contact's stored peer id, and gets
 * its addresses and device id. A direct chat then adds the member's remaining active devices as
 * further targets. The connect policy is read once at the start, so one LAN-only answer holds for
 * the whole list. Candidates for a call are taken from the same list, with duplicates dropped.
 */
#include "storage/delivery_targets.h"

#include <algorithm>

#include "storage/connect_policy.h"
#include "storage/contact_lookup.h"
#include "storage/detail/query.h"
#include "storage/device_affinity.h"
#include "storage/devices.h"
#include "storage/route_ranking.h"

namespace halvo::storage {
namespace {

// The contact columns needed per member. The public key doubles as the account id when
// account_devices is queried.
struct Member {
  std::string peer_id;
  std::string known_multiaddrs;
  std::string public_key;
};

struct Device {
  std::string device_id;
  std::string peer_id;
};

}  // namespace

core::Result<std::vector<DeliveryTarget>> outbox_delivery_targets(Storage& storage,
                                                                  std::string_view chat_id,
                                                                  const core::Clock& clock) {
  HALVO_TRY_ASSIGN(auto policy, get_connect_policy(storage));
  const bool lan_only = connect_policy_lan_only(policy);
  HALVO_TRY_ASSIGN(
      auto chat_type,
      detail::query_first_text(storage, "SELECT chat_type FROM chats WHERE id = ?1", {chat_id}));
  const bool direct = chat_type && *chat_type == "direct";
  HALVO_TRY_ASSIGN(
      auto members,
      detail::query_rows(
          storage,
          "SELECT contacts.peer_id, contacts.known_multiaddrs, contacts.public_key FROM "
          "chat_members JOIN contacts ON contacts.id = chat_members.contact_id WHERE "
          "chat_members.chat_id = ?1 AND contacts.trust_status != 'blocked'",
          {chat_id}, [](const Statement& s) -> core::Result<Member> {
            HALVO_TRY_ASSIGN(auto peer, s.column_text(0));
            HALVO_TRY_ASSIGN(auto known, s.column_text(1));
            HALVO_TRY_ASSIGN(auto key, s.column_text(2));
            return Member{std::move(peer), std::move(known), std::move(key)};
          }));

  std::vector<DeliveryTarget> targets;
  for (const auto& member : members) {
    HALVO_TRY_ASSIGN(auto preferred, get_chat_device_affinity(storage, chat_id, member.public_key));
    bool use_preferred = false;
    // The preferred device counts while it is still an active device of this account. A failed
    // lookup is deliberately not propagated: use_preferred stays false and the stored peer id is
    // used.
    if (preferred && *preferred != member.peer_id) {
      auto active = is_active_account_device(storage, member.public_key, *preferred);
      use_preferred = active && *active;
    }
    std::string target_peer = use_preferred ? *preferred : member.peer_id;
    // The contact's known addresses were stored with its own peer id, so they are not offered for
    // a different, preferred device.
    const std::vector<std::string> extras =
        use_preferred ? std::vector<std::string>{} : known_multiaddrs_list(member.known_multiaddrs);
    HALVO_TRY_ASSIGN(auto addrs,
                     dial_addrs_for_peer(storage, target_peer, extras, lan_only, clock));
    // Stays empty when the chosen peer is not an active device of the account; the target is still
    // added.
    HALVO_TRY_ASSIGN(auto device_id, detail::query_first_text(
                                         storage,
                                         "SELECT device_id FROM account_devices WHERE account_id = "
                                         "?1 AND device_peer_id = ?2 AND status = 'active'",
                                         {member.public_key, target_peer}));
    // The peer id is copied, not moved, because the device loop below compares against it.
    targets.push_back({target_peer, std::move(addrs), std::move(device_id)});
    if (!direct) {
      continue;
    }
    // Example: a contact stored as P1 has active devices P3, P2 and P1, most recent first, and the
    // chat prefers P2. The targets are P2, P3, P1. If P1 were no longer active, it would be
    // missing from the list.
    HALVO_TRY_ASSIGN(
        auto devices,
        detail::query_rows(storage,
                           "SELECT device_id, device_peer_id FROM account_devices WHERE "
                           "account_id = ?1 AND status = 'active' ORDER BY last_seen_at DESC, "
                           "first_seen_at DESC",
                           {member.public_key}, [](const Statement& s) -> core::Result<Device> {
                             HALVO_TRY_ASSIGN(auto id, s.column_text(0));
                             HALVO_TRY_ASSIGN(auto peer, s.column_text(1));
                             return Device{std::move(id), std::move(peer)};
                           }));
    for (auto& device : devices) {
      if (device.peer_id == target_peer) {
        continue;
      }
      HALVO_TRY_ASSIGN(auto device_addrs,
                       dial_addrs_for_peer(storage, device.peer_id, {}, lan_only, clock));
      targets.push_back(
          {std::move(device.peer_id), std::move(device_addrs), std::move(device.device_id)});
    }
  }
  return targets;
}

// With first peer A and targets B, A, C, a limit of 3 gives A, B, C and a limit of 2 gives A, B.
// The limit is checked before each addition, so 0 still returns A. It shortens the result, not the
// work: every target is resolved first.
core::Result<std::vector<std::string>> call_candidate_peers(Storage& storage,
                                                            std::string_view chat_id,
                                                            std::string_view first_peer_id,
                                                            std::size_t limit,
                                                            const core::Clock& clock) {
  std::vector<std::string> peers = {std::string(first_peer_id)};
  HALVO_TRY_ASSIGN(auto targets, outbox_delivery_targets(storage, chat_id, clock));
  for (auto& target : targets) {
    if (peers.size() >= limit) {
      break;
    }
    // Covers a repeat of the first peer as well as a peer that occurs under two members.
    if (std::find(peers.begin(), peers.end(), target.peer_id) == peers.end()) {
      peers.push_back(std::move(target.peer_id));
    }
  }
  return peers;
}

}  // namespace halvo::storage
