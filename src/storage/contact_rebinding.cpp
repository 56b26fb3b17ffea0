/*
 * Moves contacts to a new peer id when their public key has been shown to belong to it. Two entry
 * points, one for a device descriptor and one for a presence lease, each make their own checks and
 * then hand over to apply_rebind, which refuses conflicts, rewrites the contacts and hurries their
 * waiting outbox rows. One clock reading serves both the checks and the stored times. No
 * transaction is opened here, so a caller that needs the writes to succeed or fail together must
 * hold one.
 */
#include "storage/contact_rebinding.h"

#include <set>

#include "core/log.h"
#include "core/time.h"
#include "storage/detail/query.h"
#include "storage/device_descriptor_store.h"
#include "storage/devices.h"
#include "storage/outbox.h"
#include "storage/presence_leases.h"

namespace halvo::storage {
namespace {

const core::Logger kLog{"halvo::storage::contact_rebinding"};

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) {
      out += ',';
    }
    out += text;
  }
  return out;
}

// The move itself, once the binding of key and peer is proven.
core::Result<ContactRebindOutcome> apply_rebind(Storage& storage, std::string_view public_key,
                                                std::string_view peer_id, std::string_view now) {
  using Pair = std::pair<std::string, std::string>;
  auto pair = [](const Statement& s) -> core::Result<Pair> {
    HALVO_TRY_ASSIGN(auto a, s.column_text(0));
    HALVO_TRY_ASSIGN(auto b, s.column_text(1));
    return Pair{std::move(a), std::move(b)};
  };
  // A peer id may not end up under two keys. A contact of another key that already holds it,
  // whatever its trust status, stops the move; the caller gets an unchanged outcome and not an
  // error.
  HALVO_TRY_ASSIGN(auto conflict, detail::query_rows(storage,
                                                     "SELECT id, trust_status FROM contacts WHERE "
                                                     "peer_id = ?1 AND public_key != ?2 LIMIT 1",
                                                     {peer_id, public_key}, pair));
  if (!conflict.empty()) {
    core::log_warn(kLog,
                   "contact peer-id rebind skipped: authenticated peer id belongs to another "
                   "public key",
                   {{"peer_id", peer_id},
                    {"conflicting_contact_id", conflict.front().first},
                    {"conflicting_trust_status", conflict.front().second}});
    return ContactRebindOutcome{};
  }
  struct Candidate {
    std::string id, peer_id, trust;
  };
  HALVO_TRY_ASSIGN(
      auto rows,
      detail::query_rows(storage,
                         "SELECT id, peer_id, trust_status FROM contacts "
                         "WHERE public_key = ?1",
                         {public_key}, [](const Statement& s) -> core::Result<Candidate> {
                           HALVO_TRY_ASSIGN(auto id, s.column_text(0));
                           HALVO_TRY_ASSIGN(auto peer, s.column_text(1));
                           HALVO_TRY_ASSIGN(auto trust, s.column_text(2));
                           return Candidate{std::move(id), std::move(peer), std::move(trust)};
                         }));
  std::vector<Candidate> candidates;
  std::set<std::string> old_peers;
  for (auto& row : rows) {
    // A blocked contact keeps its old peer id, and one already at the new id has nothing to move,
    // so repeating a rebind ends here with no writes.
    if (row.trust == "blocked" || row.peer_id == peer_id) {
      continue;
    }
    // Copied before the row is moved from. The set drops duplicates and sorts: two contacts that
    // were both at P1 report P1 once.
    old_peers.insert(row.peer_id);
    candidates.push_back(std::move(row));
  }
  if (candidates.empty()) {
    return ContactRebindOutcome{};
  }
  std::uint64_t updated = 0;
  std::vector<std::string> contact_ids;
  for (const auto& candidate : candidates) {
    HALVO_TRY_ASSIGN(auto still_device,
                     is_active_account_device(storage, public_key, candidate.peer_id));
    // Routes of the old peer are dropped only when it is no longer an active device of the
    // account; otherwise they still lead to a device in use.
    if (!still_device) {
      HALVO_TRY_ASSIGN(auto dropped, storage.execute("DELETE FROM contact_peer_routes WHERE "
                                                     "contact_id = ?1 AND peer_id = ?2",
                                                     {candidate.id, candidate.peer_id}));
      (void)dropped;
    }
    // The stored addresses led to the old peer, so they are emptied and not carried over to the
    // new one. The proof just accepted also counts as a sighting, hence the new last_seen_at.
    HALVO_TRY_ASSIGN(auto changed, storage.execute("UPDATE contacts SET peer_id = ?2, "
                                                   "known_multiaddrs = '[]', last_seen_at = ?3, "
                                                   "updated_at = ?3 WHERE id = ?1",
                                                   {candidate.id, peer_id, now}));
    updated += static_cast<std::uint64_t>(changed);
    contact_ids.push_back(candidate.id);
  }
  // Runs after the updates, so that messages waiting on a short retry can be tried against the new
  // peer id without sitting out their delay. Only the contacts moved above are passed.
  HALVO_TRY_ASSIGN(auto woken,
                   expedite_short_outbox_retries_for_contacts(storage, contact_ids, now));
  (void)woken;
  ContactRebindOutcome outcome;
  outcome.old_peer_ids.assign(old_peers.begin(), old_peers.end());
  outcome.updated_contacts = updated;
  outcome.changed = updated > 0;
  core::log_info(kLog, "contact peer-id rebind by public key",
                 {{"peer_id", peer_id},
                  {"updated_contacts", updated},
                  {"old_peer_ids", join(outcome.old_peer_ids)}});
  return outcome;
}

}  // namespace

core::Result<ContactRebindOutcome> rebind_contact_peer_id_by_descriptor(
    Storage& storage, std::string_view public_key, std::string_view sender_peer_id,
    const records::DeviceDescriptor& descriptor, InboundDelivery delivery,
    const core::Clock& clock) {
  // A descriptor that came by another way does not show that its device is the sender. It is
  // ignored with an unchanged outcome, before any verification, so it is not an error.
  if (delivery != InboundDelivery::Direct) {
    return ContactRebindOutcome{};
  }
  const auto now = clock.wall_now();
  HALVO_TRY(verify_device_descriptor(descriptor, public_key, now));
  // The check above ties the descriptor to the key; this ties it to the peer that delivered it.
  // Without it, a valid descriptor passed on by someone else would move the contact to that other
  // peer.
  if (descriptor.device_peer_id != sender_peer_id) {
    return core::fail(core::AppErrorKind::InvalidSignature);
  }
  return apply_rebind(storage, public_key, sender_peer_id, core::format_rfc3339(now));
}

core::Result<ContactRebindOutcome> rebind_contact_peer_id_by_presence(
    Storage& storage, std::string_view public_key, std::string_view peer_id,
    const VerifiedPresenceTimes& presence, const core::Clock& clock) {
  // Only the times are tested in this function, so the link between key and peer id must be proven
  // before the call.
  const auto now = clock.wall_now();
  const auto created = core::parse_rfc3339(presence.created_at);
  const auto expires = core::parse_rfc3339(presence.expires_at);
  // The bounds differ at the edges: a lease that expires exactly now is refused, while a creation
  // time exactly at the allowed skew and a lifetime exactly at the maximum both pass. A time that
  // does not parse is refused as well, before either value is dereferenced.
  if (!created || !expires || !(now < *expires) || *created > now + kMaxPresenceClockSkew ||
      *expires - *created > kMaxPresenceLeaseLifetime) {
    return core::fail(core::AppErrorKind::InvalidSignature);
  }
  return apply_rebind(storage, public_key, peer_id, core::format_rfc3339(now));
}

core::Result<bool> touch_contact_last_seen(Storage& storage, std::string_view peer_id,
                                           std::string_view time) {
  // Matches by peer id alone, so every contact holding it is stamped, whatever its key or trust
  // status. The time is stored as given, without parsing.
  HALVO_TRY_ASSIGN(auto changed,
                   storage.execute("UPDATE contacts SET last_seen_at = ?1, updated_at "
                                   "= ?1 WHERE peer_id = ?2",
                                   {time, peer_id}));
  // An unknown peer id gives false and is not an error.
  return changed > 0;
}

}  // namespace halvo::storage
