// "/halvo/device-sync/1.0.0", the answering side: another device of this account pulls a page of
// this device's journal or pushes a page of its own, which is merged here.
//
// Every request that decodes gets one answer. The refusals, tested in this order: the profile is
// locked ("profile_locked"), its store does not open ("storage_unavailable"), the protocol
// version is not this one ("unsupported_protocol"), the descriptor does not verify as issued by
// this account and valid now ("descriptor_rejected"), it names another peer than the one the
// request came from ("descriptor_peer_mismatch"), the peer is no active device of this account
// ("unknown_device"), the pushed events cannot be merged ("apply_failed") and the journal page
// cannot be read ("journal_unavailable"). A pull page holds at most 200 events and 262144 payload
// bytes whatever the asker wants (at least one event when any is due); a push answers with its
// counts and raises "inbox-changed" when it applied anything. A request that does not decode is
// given up unanswered.
//
// Runs on the node strand; store work runs on the blocking pool.
#pragma once

#include <string_view>

#include "core/bytes.h"
#include "libp2p/request_response.h"
#include "p2p/base/context.h"
#include "p2p/devices/device_sync_records.h"

namespace halvo::p2p {

inline constexpr std::string_view kDeviceSyncMember = "device_sync";

// The answer to one decoded request from `peer`.
Task<DeviceSyncResponse> answer_device_sync_request(NodeContext& ctx, const PeerId& peer,
                                                    DeviceSyncRequest request);

// An event of the device-sync behaviour: an inbound request is answered; an inbound failure is
// logged. Responses to this node's own requests are the lane's (complete_lane_request).
Task<void> handle_device_sync_event(NodeContext& ctx, libp2p::RequestResponseEvent event);

}  // namespace halvo::p2p
