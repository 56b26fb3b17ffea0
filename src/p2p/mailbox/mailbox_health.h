// The health of each mailbox host, watched two ways: as a mailbox target as a whole, and for its
// data plane (message-sized requests lost where small ones pass). A host that keeps failing is
// parked for a cool-down that grows with its streak; any success forgets the streak. A parked
// host is passed over while unparked hosts exist and loses the HTTPS route lease.
//
// Runs on the node strand; the tables are MailboxState's (mailbox_state.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "address/peer_id.h"
#include "p2p/base/mailbox_state.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kDataPlaneCooldown{180};
inline constexpr std::chrono::seconds kTargetBaseCooldown{60};
inline constexpr std::chrono::seconds kTargetMaxCooldown{1800};

// The target cool-down after a counted failure that made the streak `streak` (>= 2): 60 s
// doubled per further failure, at most 1800 s.
[[nodiscard]] std::chrono::seconds mailbox_target_cooldown(std::uint32_t streak) noexcept;

// True when this failure parked the host (a second failure in a row, or any after that).
bool note_data_plane_failure(MailboxState& state, const address::PeerId& host,
                             std::chrono::steady_clock::time_point now);
void note_data_plane_success(MailboxState& state, const address::PeerId& host);
// Failures that share a health batch id count once per host. True when this one parked the host.
bool note_mailbox_target_failure(MailboxState& state, const address::PeerId& host,
                                 std::uint64_t health_batch_id,
                                 std::chrono::steady_clock::time_point now);
void note_mailbox_target_success(MailboxState& state, const address::PeerId& host);
// Drops the HTTPS route lease when it names `host`.
void invalidate_https_mailbox_route_lease(MailboxState& state, const address::PeerId& host,
                                          std::string_view failure_class);

// Parked while either table holds a deadline later than `now`.
[[nodiscard]] bool mailbox_host_parked(const MailboxState& state, const address::PeerId& host,
                                       std::chrono::steady_clock::time_point now);

}  // namespace halvo::p2p
