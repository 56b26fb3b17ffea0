// The node's own request-response protocols as one type each (OwnMember's alternatives, in the
// order of libp2p's own-protocol table), so that whatever routes by protocol visits the variant
// and a protocol without an arm does not compile.
//
// Thread rules: none; plain values.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

namespace halvo::p2p {

namespace member {
struct DirectMessage {};
struct FileTransfer {};
struct BootstrapCatalog {};
struct ReadReceipt {};
struct ProfileAvatar {};
struct ProfileCard {};
struct Presence {};
struct RouteQuery {};
struct CallSignal {};
struct DevicePair {};
struct DeviceSync {};
struct ChatRestore {};
struct WebRtcSignal {};
struct Mailbox {};
struct TurnCredentials {};
struct RealtimeBridge {};
}  // namespace member

using OwnMember =
    std::variant<member::DirectMessage, member::FileTransfer, member::BootstrapCatalog,
                 member::ReadReceipt, member::ProfileAvatar, member::ProfileCard, member::Presence,
                 member::RouteQuery, member::CallSignal, member::DevicePair, member::DeviceSync,
                 member::ChatRestore, member::WebRtcSignal, member::Mailbox,
                 member::TurnCredentials, member::RealtimeBridge>;

// The member names, one per alternative, in alternative order.
inline constexpr std::array<std::string_view, std::variant_size_v<OwnMember>> kOwnMemberNames{
    "direct_message", "file_transfer", "bootstrap_catalog", "read_receipt",
    "profile_avatar", "profile_card",  "presence",          "route_query",
    "call_signal",    "device_pair",   "device_sync",       "chat_restore",
    "webrtc_signal",  "mailbox",       "turn_credentials",  "realtime_bridge",
};

// The alternative of a member name ("direct_message"); none for a name that is not an own
// protocol's.
[[nodiscard]] std::optional<OwnMember> own_member(std::string_view name);

}  // namespace halvo::p2p
