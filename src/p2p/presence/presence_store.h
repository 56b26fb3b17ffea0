// The store steps of presence and route queries. Each borrows a connection from the node's store
// pool (a fresh one without a pool) and blocks on the database: call them on the blocking pool,
// never on the node strand. Failures are logged (where a step says so) and dropped: the callers
// treat them as "nothing stored" or "none".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "p2p/base/node_state.h"
#include "p2p/base/peer_selection.h"
#include "records/device_descriptor.h"
#include "storage/identity.h"
#include "storage/store_pool.h"

namespace halvo::p2p {

inline constexpr std::size_t kMaxFallbackRoutes = 6;

// The lease, the signed routes (when there are any) and the contact's last-seen time, each
// step on its own so that one failing does not stop the others.
void persist_signed_presence(storage::StorePool* stores, const std::filesystem::path& profile_dir,
                             const PeerId& peer, const VerifiedPresence& presence,
                             const core::Clock& clock);

// The peer ids of the verified contacts; empty on any failure.
[[nodiscard]] PeerIdSet load_verified_contact_peers(storage::StorePool* stores,
                                                    const std::filesystem::path& profile_dir);

// Whether the peer is a verified contact's; false on any failure.
[[nodiscard]] bool is_verified_contact_peer(storage::StorePool* stores,
                                            const std::filesystem::path& profile_dir,
                                            const PeerId& peer);

// The first 6 usable stored public routes of a verified contact, best first; empty otherwise.
// Private and loopback routes are left out: they go to another contact.
[[nodiscard]] std::vector<std::string> stored_fallback_routes(
    storage::StorePool* stores, const std::filesystem::path& profile_dir, const PeerId& peer,
    const core::Clock& clock);

// Outbox rows "pending" or "sent" for the peer; false on failure.
[[nodiscard]] bool count_pending_outbox_for_peer(storage::StorePool* stores,
                                                 const std::filesystem::path& profile_dir,
                                                 const PeerId& peer);
// Outbox rows due for the peer ("sent", or "pending" and due); false on failure.
[[nodiscard]] bool count_outbox_rows_for_contact(storage::StorePool* stores,
                                                 const std::filesystem::path& profile_dir,
                                                 const PeerId& peer, const core::Clock& clock);

// Sets the contact's last-seen time to now; failures are ignored.
void touch_contact_seen(storage::StorePool* stores, const std::filesystem::path& profile_dir,
                        const PeerId& peer, const core::Clock& clock);

// This device's descriptor signed by the account for the local peer; none on any failure.
[[nodiscard]] std::optional<records::DeviceDescriptor> local_device_descriptor(
    storage::StorePool* stores, const std::filesystem::path& profile_dir,
    const storage::UnlockedSession& session, const PeerId& local_peer, const core::Clock& clock);

// The peers with outbox rows waiting ("pending" or "sent"); empty on failure.
[[nodiscard]] PeerIdSet pending_outbox_peers(storage::StorePool* stores,
                                             const std::filesystem::path& profile_dir);

}  // namespace halvo::p2p
