#include "p2p/base/protocol_lanes.h"

#include <algorithm>

#include "p2p/base/own_protocols.h"

namespace halvo::p2p {
namespace {

using enum DialFailureRule;

constexpr std::array<LaneRule, kLaneCount> kLaneRules{{
    {Lane::DirectMessage, "direct_message", Answer},
    {Lane::FileTransfer, "file_transfer", Answer},
    // A catalogue request with no candidate is refused before the connection is looked at, and
    // it never joins a dial that runs already.
    // An open connection takes a catalogue request whatever the candidates: a helper met over
    // the internet may have no address the dial rules keep.
    {Lane::BootstrapCatalog, "bootstrap_catalog", Answer, false, false, true},
    {Lane::ReadReceipt, "read_receipt", Retry},
    {Lane::ProfileAvatar, "profile_avatar", Drop},
    {Lane::ProfileCard, "profile_card", Drop},
    {Lane::CallSignal, "call_signal", MissedCallNotice},
    // A WebRTC signal's session stays registered; only its waiter hears.
    {Lane::WebRtcSignal, "webrtc_signal", Answer},
    {Lane::TurnCredentials, "turn_credentials", Answer},
    {Lane::DevicePair, "device_pair", Answer},
    // An own device is reached on the LAN only: its candidates stay out of the running dial.
    {Lane::DeviceSync, "device_sync", Answer, false, true, false},
    {Lane::ChatRestore, "chat_restore", Answer},
}};

constexpr bool rows_in_lane_order() {
  for (std::size_t i = 0; i < kLaneRules.size(); ++i) {
    if (static_cast<std::size_t>(kLaneRules[i].lane) != i) {
      return false;
    }
  }
  return true;
}
static_assert(rows_in_lane_order(), "one rule per lane, in lane order");

constexpr bool every_lane_is_an_own_protocol() {
  return std::all_of(kLaneRules.begin(), kLaneRules.end(),
                     [](const LaneRule& rule) { return is_own_member(rule.member); });
}
static_assert(every_lane_is_an_own_protocol(), "each lane names a row of the own-protocol table");

}  // namespace

std::span<const LaneRule> lane_rules() noexcept {
  return kLaneRules;
}

const LaneRule& lane_rule(Lane lane) noexcept {
  return kLaneRules[static_cast<std::size_t>(lane)];
}

bool ProtocolLanes::idle() const noexcept {
  return std::all_of(lanes_.begin(), lanes_.end(),
                     [](const ProtocolLane& lane) { return lane.idle(); });
}

}  // namespace halvo::p2p
