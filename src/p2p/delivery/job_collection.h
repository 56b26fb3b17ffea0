// The store-facing half of one outbox drain: returns rows whose attempt was never acknowledged
// to the queue, selects the rows to attempt now, picks each row's device and dial addresses,
// and builds one OutboxJob per row.
//
// Blocks on the database (one connection for the whole call): run it on the blocking pool. It
// returns every job or fails as a whole with the first store error. The rows and what each
// row's job is made of are read in one read transaction, so they come from one snapshot.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "p2p/delivery/descriptor_cache.h"
#include "p2p/delivery/outbox_job.h"
#include "storage/db.h"
#include "storage/identity.h"

namespace halvo::p2p {

// A "sent" row not updated for this long has had no acknowledgement.
inline constexpr std::int64_t kStaleSentSeconds = 70;
// A device that failed twice for a message is passed over while another target remains.
inline constexpr std::int64_t kFailedDeviceAttemptLimit = 2;

struct JobCollectionInputs {
  std::filesystem::path profile_dir;
  const storage::UnlockedSession* session = nullptr;  // the unlocked profile's identity
  std::string own_peer_id;
  std::vector<std::string> listen_addresses;  // the node's own addresses, copied for the call
  OutboxDrainKind kind;
  const core::Clock* clock = &core::SystemClock::instance();
  storage::Storage* db = nullptr;  // the connection to use; none: one is opened for the call
  // The worker's kept descriptor; none: the descriptor is signed for this call.
  SignedDescriptorCache* descriptors = nullptr;
};

[[nodiscard]] core::Result<std::vector<OutboxJob>> collect_outbox_jobs(
    const JobCollectionInputs& inputs);

}  // namespace halvo::p2p
