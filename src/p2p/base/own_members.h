// The node's own request-response protocols as one type each (OwnMember's alternatives, in the
// order of the own-protocol table, own_protocols.h), so that whatever routes by protocol visits the
// variant and a protocol without an arm does not compile.
//
// Thread rules: none; plain values.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "p2p/base/own_protocols.h"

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

static_assert(std::variant_size_v<OwnMember> == kOwnProtocols.size(),
              "one routing type per row of the own-protocol table");

// The member names, one per alternative, in alternative order: the table's own.
inline constexpr std::array<std::string_view, std::variant_size_v<OwnMember>> kOwnMemberNames{[] {
  std::array<std::string_view, std::variant_size_v<OwnMember>> names{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    names[i] = kOwnProtocols[i].member;
  }
  return names;
}()};

// The alternative of a member name ("direct_message"); none for a name that is not an own
// protocol's.
[[nodiscard]] std::optional<OwnMember> own_member(std::string_view name);

}  // namespace halvo::p2p
