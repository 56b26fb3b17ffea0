// The node's own description of an ICE server, the built-in STUN list and its conversion for the
// WebRTC stack.
//
// The built-in STUN server is a profile setting ("webrtc_stun_server" in app_meta): one or more
// "stun:" URLs separated by commas. Without the setting the public default below applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "storage/db.h"
#include "webrtc/ice_server.h"

namespace halvo::p2p {

inline constexpr std::string_view kStunServerSetting = "webrtc_stun_server";
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.l.google.com:19302";

struct IceServerEntry {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  friend bool operator==(const IceServerEntry&, const IceServerEntry&) = default;
};

// One entry with the one default URL, no user name and no credential.
[[nodiscard]] std::vector<IceServerEntry> default_stun_ice_servers();

// The STUN list a setting value stands for: the default for none, else one entry with every
// comma-separated "stun:"/"stuns:" URL that parses (others are left out; a value with none that
// parses gives the default).
[[nodiscard]] std::vector<IceServerEntry> stun_ice_servers_from_setting(
    const std::optional<std::string>& value);

// Reads the setting from the store; a store error gives the default list.
[[nodiscard]] std::vector<IceServerEntry> configured_stun_ice_servers(storage::Storage& db);

// The stack's records, same order and length, absent texts as empty.
[[nodiscard]] std::vector<webrtc::IceServer> to_rtc_ice_servers(
    const std::vector<IceServerEntry>& entries);

}  // namespace halvo::p2p
