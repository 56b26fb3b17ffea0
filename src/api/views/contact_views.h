// The JSON forms of the contact list and of a parsed invite, the presence texts of a contact,
// and the profile card of a contact as the UI may show it.
//
// A contact's profile card comes from the peer. Its links are shown as clickable addresses, so
// only links whose address starts with "http://", "https://", "mailto:" or "tel:" (scheme in
// any letter case, nothing before it) are passed on; every other link is left out of the view.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_writer.h"
#include "storage/contacts.h"
#include "storage/invites.h"

namespace halvo::api {

// Ranked lowest to highest: a higher kind is more present.
enum class PresenceKind { Offline, LastSeen, RecentlyOnline, OnlineWeb, OnlineP2p, OnlineLan };

struct PeerPresence {
  PresenceKind kind = PresenceKind::Offline;
  std::optional<std::string> last_seen_at;
};

using PresenceTable = std::map<std::string, PeerPresence, std::less<>>;

// A contact's own devices by the contact's public key: the peer ids of its active devices.
using DevicePeers = std::map<std::string, std::vector<std::string>, std::less<>>;

// A last-seen time at most this old reads as "Recently online".
inline constexpr std::chrono::seconds kRecentlyOnlineWindow{600};

[[nodiscard]] std::string describe_presence(const PeerPresence& presence);
// The presence of one peer: the node's entry when it knows the peer; otherwise the given
// last-seen time alone (recently online within the window, last seen before it, offline
// without one).
[[nodiscard]] PeerPresence peer_presence_status(const PresenceTable& presence,
                                                std::string_view peer_id,
                                                const std::optional<std::string>& last_seen_at,
                                                std::chrono::system_clock::time_point now);
// Fills presence_status, presence_label and last_seen_at of every contact: the best of its own
// peer (with its stored last-seen time) and its other active devices, the contact's own peer
// winning a tie and an earlier device a later one.
void presence_text(std::vector<storage::ContactView>& contacts, const PresenceTable& presence,
                   const DevicePeers& devices, std::chrono::system_clock::time_point now);

// Whether a link address may be offered to the user to open.
[[nodiscard]] bool is_openable_profile_link(std::string_view url) noexcept;
// The card in its canonical JSON form (five fields, then the links that may be opened), read
// from the stored text; none when the text is no JSON object.
[[nodiscard]] std::optional<std::string> shown_profile_extensions(std::string_view stored_json);

void write_contact_view(codec::JsonWriter& writer, const storage::ContactView& contact);
void write_contact_views(codec::JsonWriter& writer, std::span<const storage::ContactView> contacts);
void write_contact_card(codec::JsonWriter& writer, const storage::ContactCard& card);

}  // namespace halvo::api
