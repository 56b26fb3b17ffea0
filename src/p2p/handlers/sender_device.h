// After an inbound direct message was stored: the sender's device descriptor it carries is
// checked against the sender's account key and the connection's peer, and then recorded as an
// account device, the peer's stale LAN routes pruned against the request's listen addresses and
// the device made the chat's preferred one ("inbound_content"). A descriptor that fails a check
// is ignored with a warning; store failures are logged at debug level. Nothing here changes the
// answer to the sender. With `verified`, a descriptor it already proved is not checked again.
//
// The writes commit together, and only when they change something beyond the stamps: a record
// stored as it stands and stamped within kDeviceSightingRefresh is left alone, so that a chat's
// messages do not each commit the device record again. The device's last-seen time (the devices
// list shows it) is then up to that long behind; nothing else waits for the next write.
//
// Blocks on the caller's open store (run it on the blocking pool).
#pragma once

#include <chrono>
#include <string_view>

#include "core/clock.h"
#include "p2p/base/verified_descriptors.h"
#include "records/direct_message.h"
#include "storage/db.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kDeviceSightingRefresh{60};

void check_sender_device_descriptor(storage::Storage& storage,
                                    const records::DirectRequest& request,
                                    std::string_view sender_account_id,
                                    std::string_view transport_peer, std::string_view chat_id,
                                    const core::Clock& clock,
                                    VerifiedDescriptors* verified = nullptr);

}  // namespace halvo::p2p
