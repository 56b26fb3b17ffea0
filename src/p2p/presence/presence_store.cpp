/*
 * Runs the blocking database half of presence handling. Each function borrows a connection for its
 * own call and folds a failure into an empty, false or absent result, or drops it. Nothing is kept
 * here between calls, so a coroutine on the node strand can capture the pool pointer and the
 * profile directory by value and run the step on the blocking pool. The writes record what a
 * presence brought; the reads decide who counts as a verified contact, which routes may be handed
 * on and whether the outbox holds rows for a peer.
 */
#include "p2p/presence/presence_store.h"

#include "core/log.h"
#include "core/log_if_failed.h"
#include "core/time.h"
#include "p2p/base/address_filters.h"
#include "storage/contact_lookup.h"
#include "storage/contact_rebinding.h"
#include "storage/contact_routes.h"
#include "storage/db.h"
#include "storage/device_descriptor_store.h"
#include "storage/outbox.h"
#include "storage/presence_contacts.h"
#include "storage/presence_leases.h"
#include "storage/route_ranking.h"

namespace halvo::p2p {
namespace {
const core::Logger kLog{"halvo_messenger_lib::p2p::presence"};
}  // namespace

void persist_signed_presence(storage::StorePool* stores, const std::filesystem::path& profile_dir,
                             const PeerId& peer, const VerifiedPresence& presence,
                             const core::Clock& clock) {
  // Without the signed announcement there are no created and expiry times to store, so nothing is
  // written, not even the last-seen time.
  if (!presence.announcement)
    return;
  const auto& a = *presence.announcement;
  std::vector<std::string> routes;
  for (const auto& route : presence.circuit_routes)
    routes.push_back(route.to_string());
  auto storage = storage::borrow_db(stores, profile_dir);
  if (!storage)
    return;
  const std::string peer_text = peer.to_string();
  auto lease =
      storage::upsert_presence_lease(*storage, peer_text, a.created_at, a.expires_at, clock);
  if (!lease)
    core::log_debug(kLog, "persist signed presence lease failed",
                    {{"err", lease.error().message()}, {"peer_id", peer_text}});
  // An empty route list skips this step, so routes stored earlier are not touched here, while the
  // lease above and the last-seen time below are still written.
  if (!routes.empty()) {
    auto stored = storage::store_signed_presence_routes(*storage, peer_text, routes, a.created_at,
                                                        a.expires_at, clock);
    if (!stored)
      core::log_debug(kLog, "persist signed presence routes failed",
                      {{"err", stored.error().message()}, {"peer_id", peer_text}});
  }
  // Last-seen is this node's wall clock at the moment of writing, not created_at: an announcement
  // made 40 s ago and stored now counts as seen now.
  auto seen =
      storage::touch_contact_last_seen(*storage, peer_text, core::format_rfc3339(clock.wall_now()));
  if (!seen)
    core::log_debug(kLog, "mark signed presence contact seen failed",
                    {{"err", seen.error().message()}, {"peer_id", peer_text}});
}

PeerIdSet load_verified_contact_peers(storage::StorePool* stores,
                                      const std::filesystem::path& profile_dir) {
  auto storage = storage::borrow_db(stores, profile_dir);
  // An empty set can mean no verified contacts or a failed read. answer_route_query then refuses
  // the requester either way, so a database failure never widens who gets an answer.
  if (!storage)
    return {};
  auto rows = storage::list_verified_contact_routes(*storage);
  if (!rows)
    return {};
  return verified_contact_peer_set(*rows);
}

bool is_verified_contact_peer(storage::StorePool* stores, const std::filesystem::path& profile_dir,
                              const PeerId& peer) {
  auto storage = storage::borrow_db(stores, profile_dir);
  if (!storage)
    return false;
  return storage::is_verified_contact(*storage, peer.to_string()).value_or(false);
}

std::vector<std::string> stored_fallback_routes(storage::StorePool* stores,
                                                const std::filesystem::path& profile_dir,
                                                const PeerId& peer, const core::Clock& clock) {
  // This test comes first so that no routes are read for a peer that is not a verified contact. It
  // uses its own connection, which is given back when the call returns, so this function holds one
  // at a time.
  if (!load_verified_contact_peers(stores, profile_dir).contains(peer))
    return {};
  auto storage = storage::borrow_db(stores, profile_dir);
  if (!storage)
    return {};
  auto ranked = storage::rank_contact_routes(*storage, peer.to_string(), false, clock);
  if (!ranked)
    return {};
  // These go to another contact: a LAN or loopback address would tell it about the target's
  // home network, and it could not dial one anyway.
  return public_route_texts(*ranked, kMaxFallbackRoutes);
}

// Says whether at least one row waits, not how many, and takes no clock: a pending row whose next
// try is an hour away gives true here but false from count_outbox_rows_for_contact.
bool count_pending_outbox_for_peer(storage::StorePool* stores,
                                   const std::filesystem::path& profile_dir, const PeerId& peer) {
  auto storage = storage::borrow_db(stores, profile_dir);
  if (!storage)
    return false;
  return storage::has_pending_outbox_for_peer(*storage, peer.to_string()).value_or(false);
}

bool count_outbox_rows_for_contact(storage::StorePool* stores,
                                   const std::filesystem::path& profile_dir, const PeerId& peer,
                                   const core::Clock& clock) {
  auto storage = storage::borrow_db(stores, profile_dir);
  if (!storage)
    return false;
  return storage::has_due_outbox_for_peer(*storage, peer.to_string(), clock).value_or(false);
}

// Separate from persist_signed_presence because a verified presence without circuit routes is not
// persisted by the route answers, yet still counts as a sighting of the contact.
void touch_contact_seen(storage::StorePool* stores, const std::filesystem::path& profile_dir,
                        const PeerId& peer, const core::Clock& clock) {
  auto storage = storage::borrow_db(stores, profile_dir);
  if (!storage)
    return;
  core::log_if_failed(kLog, "touch_contact_last_seen",
                      storage::touch_contact_last_seen(*storage, peer.to_string(),
                                                       core::format_rfc3339(clock.wall_now())));
}

// The session and its keys are taken by reference, so the caller must keep them alive until the
// pool task ends; own_announcement does so with a shared_ptr captured by the task.
std::optional<records::DeviceDescriptor> local_device_descriptor(
    storage::StorePool* stores, const std::filesystem::path& profile_dir,
    const storage::UnlockedSession& session, const PeerId& local_peer, const core::Clock& clock) {
  auto storage = storage::borrow_db(stores, profile_dir);
  if (!storage)
    return std::nullopt;
  auto descriptor = storage::sign_local_device_descriptor(
      *storage, session.signing_key, session.public_key, local_peer.to_string(), clock);
  if (!descriptor)
    return std::nullopt;
  return std::move(*descriptor);
}

PeerIdSet pending_outbox_peers(storage::StorePool* stores,
                               const std::filesystem::path& profile_dir) {
  auto storage = storage::borrow_db(stores, profile_dir);
  if (!storage)
    return {};
  auto peers = storage::peers_with_pending_outbox(*storage);
  if (!peers)
    return {};
  // Building a set folds repeated peers into one entry.
  return PeerIdSet(peers->begin(), peers->end());
}

}  // namespace halvo::p2p
