/*
 * Turns the stored STUN setting into the server list given to the WebRTC stack. The value is read
 * from the store, split at commas and filtered by scheme; a store error, an absent value or a list
 * with no usable URL ends in the built-in default, so the STUN list is never empty.
 */
#include "p2p/base/ice_servers.h"

#include "storage/settings.h"

namespace halvo::p2p {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::vector<IceServerEntry> default_stun_ice_servers() {
  return {IceServerEntry{{std::string(kDefaultStunUrl)}, std::nullopt, std::nullopt}};
}

std::vector<IceServerEntry> stun_ice_servers_from_setting(const std::optional<std::string>& value) {
  if (!value) {
    return default_stun_ice_servers();
  }
  IceServerEntry entry;
  std::string_view rest = trim(*value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view part = trim(rest.substr(0, comma));
    // Without a comma, the part above is the whole remainder and `rest` becomes empty, which ends
    // the loop. "a, b" yields "a", then "b" with its blank trimmed.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto url = webrtc::parse_ice_url(part);
    // TURN URLs are dropped even when they parse, as this setting carries no user name or
    // credential.
    if (url &&
        (url->scheme == webrtc::IceUrlScheme::Stun || url->scheme == webrtc::IceUrlScheme::Stuns)) {
      entry.urls.emplace_back(part);
    }
  }
  if (entry.urls.empty()) {
    return default_stun_ice_servers();
  }
  return {std::move(entry)};
}

std::vector<IceServerEntry> configured_stun_ice_servers(storage::Storage& db) {
  auto value = storage::get_non_empty_app_meta(db, kStunServerSetting);
  if (!value) {
    return default_stun_ice_servers();
  }
  return stun_ice_servers_from_setting(*value);
}

// After this step an absent user name and an empty one can no longer be told apart.
std::vector<webrtc::IceServer> to_rtc_ice_servers(const std::vector<IceServerEntry>& entries) {
  std::vector<webrtc::IceServer> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    out.push_back(
        webrtc::IceServer{entry.urls, entry.username.value_or(""), entry.credential.value_or("")});
  }
  return out;
}

}  // namespace halvo::p2p
