// "/halvo/device-pair/1.0.0", the answering side: a new device of this account sends the
// pairing id and key of the code this device shows, with its own signed descriptor. The request
// is redeemed against the pairing slot (devices/pairing_slot_rules.h); an accepted one registers
// the joining device as an account device (with its label when it gave one), is answered with
// this device's own signed descriptor and label, ends the pairing and raises
// "own-devices-changed". Every decoded request gets one answer, "paired" or "rejected" with the
// first reason that applies: "profile_locked", "no_active_pairing", the request checks' reasons
// (logged), "storage_unavailable" or "local_device_unavailable" (the pairing stays open for
// another try then). A request that does not decode is given up unanswered and logged.
//
// Answers to this node's own pairing requests are delivered by the lane requests
// (link/protocol_requests.h). Runs on the node strand; store work runs on the blocking pool.
#pragma once

#include <string_view>

#include "libp2p/request_response.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

inline constexpr std::string_view kDevicePairMember = "device_pair";

Task<void> handle_device_pair_event(NodeContext& ctx, libp2p::RequestResponseEvent event);

}  // namespace halvo::p2p
