/*
 * Works out how present each contact is and writes contacts, invite cards and profile cards as
 * JSON. presence_text has to run before write_contact_view for the presence texts to be current,
 * since the writer copies them as they stand. A profile card is parsed and rebuilt member by
 * member in shown_profile_extensions, so members it does not name, and links
 * is_openable_profile_link turns down, do not reach the output.
 */
#include "api/views/contact_views.h"

#include <array>
#include <cctype>

#include "codec/json_members.h"
#include "codec/value.h"
#include "core/time.h"

namespace halvo::api {

namespace {

constexpr std::array<std::string_view, 5> kProfileFields = {"about", "status", "mood", "email",
                                                            "phone"};
constexpr std::string_view kDefaultVisibility = "contacts";

// Folds only `text`, so `prefix` has to be given in lower case: an upper-case letter there would
// never match.
bool starts_with_folded(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char holding a
    // non-ASCII byte can be; hence the cast.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

// A missing member and one that is not text both give the fallback. The view may point into
// `object`, which must outlive its use.
std::string_view text_member(const codec::Value& object, std::string_view key,
                             std::string_view fallback) {
  const codec::Value* value = object.find(key);
  if (value == nullptr || !value->is_text()) {
    return fallback;
  }
  return value->as_text();
}

// A null or non-map field still comes out as an object, with an empty value and the default
// visibility, so the reader finds the same shape every time.
void write_field(codec::JsonWriter& writer, const codec::Value* field) {
  writer.begin_object();
  writer.key("value");
  writer.write_string(field != nullptr && field->is_map() ? text_member(*field, "value", "") : "");
  writer.key("visibility");
  writer.write_string(field != nullptr && field->is_map()
                          ? text_member(*field, "visibility", kDefaultVisibility)
                          : kDefaultVisibility);
  writer.end_object();
}

void write_link(codec::JsonWriter& writer, const codec::Value& link) {
  writer.begin_object();
  writer.key("type");
  writer.write_string(text_member(link, "type", ""));
  writer.key("label");
  const codec::Value* label = link.find("label");
  // Unlike the other members, a label that is missing or not text becomes null, which keeps it
  // distinct from an empty label.
  if (label != nullptr && label->is_text()) {
    writer.write_string(label->as_text());
  } else {
    writer.write_null();
  }
  writer.key("url");
  writer.write_string(text_member(link, "url", ""));
  writer.key("visibility");
  writer.write_string(text_member(link, "visibility", kDefaultVisibility));
  writer.end_object();
}

}  // namespace

std::string describe_presence(const PeerPresence& presence) {
  switch (presence.kind) {
    case PresenceKind::Offline:
      return "Offline";
    case PresenceKind::LastSeen:
      return presence.last_seen_at ? "Last seen " + *presence.last_seen_at : "Offline";
    case PresenceKind::RecentlyOnline:
      return "Recently online";
    case PresenceKind::OnlineWeb:
      return "Online (WEB)";
    case PresenceKind::OnlineP2p:
      return "Online (P2P)";
    case PresenceKind::OnlineLan:
      return "Online (LAN)";
  }
  return "Offline";
}

PeerPresence peer_presence_status(const PresenceTable& presence, std::string_view peer_id,
                                  const std::optional<std::string>& last_seen_at,
                                  std::chrono::system_clock::time_point now) {
  if (auto found = presence.find(peer_id); found != presence.end()) {
    return found->second;
  }
  if (!last_seen_at) {
    return {};
  }
  // Text that does not parse counts as not recent and is still passed on as the last-seen time.
  // With the 600-second window, a time 600 seconds old is recent and one 601 seconds old is not; a
  // time ahead of `now` gives a negative age and is recent.
  const auto seen = core::parse_rfc3339(*last_seen_at);
  const bool recent = seen && now - *seen <= kRecentlyOnlineWindow;
  return {recent ? PresenceKind::RecentlyOnline : PresenceKind::LastSeen, last_seen_at};
}

void presence_text(std::vector<storage::ContactView>& contacts, const PresenceTable& presence,
                   const DevicePeers& devices, std::chrono::system_clock::time_point now) {
  // Keyed by peer id: two contacts sharing one end with the later contact's presence.
  PresenceTable merged;
  // Results are gathered before any contact is changed, since the second loop overwrites the
  // last_seen_at this one reads.
  for (const auto& contact : contacts) {
    PeerPresence best = peer_presence_status(presence, contact.peer_id, contact.last_seen_at, now);
    if (auto own = devices.find(contact.public_key); own != devices.end()) {
      for (const auto& device : own->second) {
        if (device == contact.peer_id) {
          continue;
        }
        // No stored time is passed for the other devices, so one absent from the table counts as
        // Offline and cannot win.
        PeerPresence other = peer_presence_status(presence, device, std::nullopt, now);
        if (other.kind > best.kind) {
          best = std::move(other);
        }
      }
    }
    merged.insert_or_assign(contact.peer_id, std::move(best));
  }
  for (auto& contact : contacts) {
    // The lookup cannot throw: the first loop stored a record under each contact's peer_id.
    const PeerPresence& record = merged.at(contact.peer_id);
    // Leans on the enum order: RecentlyOnline ranks below OnlineWeb, so such a contact has status
    // offline beside the label "Recently online".
    contact.presence_status = record.kind >= PresenceKind::OnlineWeb ? "online" : "offline";
    contact.presence_label = describe_presence(record);
    // Without a time in the record the contact keeps the one it had.
    if (record.last_seen_at) {
      contact.last_seen_at = record.last_seen_at;
    }
  }
}

bool is_openable_profile_link(std::string_view url) noexcept {
  return starts_with_folded(url, "http://") || starts_with_folded(url, "https://") ||
         starts_with_folded(url, "mailto:") || starts_with_folded(url, "tel:");
}

std::optional<std::string> shown_profile_extensions(std::string_view stored_json) {
  auto parsed = codec::parse_json_value(stored_json);
  if (!parsed || !parsed->is_map()) {
    return std::nullopt;
  }
  const codec::Value& card = *parsed;
  std::string out;
  codec::JsonWriter writer(out);
  writer.begin_object();
  for (std::string_view name : kProfileFields) {
    writer.key(name);
    write_field(writer, card.find(name));
  }
  writer.key("links");
  writer.begin_array();
  // A `links` member that is missing or no array leaves the array just begun empty.
  if (const codec::Value* links = card.find("links"); links != nullptr && links->is_seq()) {
    for (const codec::Value& link : links->as_seq()) {
      // A link with no text url is tested as an empty address, matches no scheme and is dropped.
      if (link.is_map() && is_openable_profile_link(text_member(link, "url", ""))) {
        write_link(writer, link);
      }
    }
  }
  writer.end_array();
  writer.end_object();
  return out;
}

void write_contact_view(codec::JsonWriter& writer, const storage::ContactView& contact) {
  writer.begin_object();
  writer.key("local_id");
  writer.write_string(contact.local_id);
  writer.key("display_name");
  writer.write_string(contact.display_name);
  writer.key("peer_id");
  writer.write_string(contact.peer_id);
  writer.key("public_key");
  writer.write_string(contact.public_key);
  writer.key("fingerprint");
  writer.write_string(contact.fingerprint);
  writer.key("known_multiaddrs");
  writer.begin_array();
  for (const auto& address : contact.known_multiaddrs) {
    writer.write_string(address);
  }
  writer.end_array();
  writer.key("trust_status");
  writer.write_string(contact.trust_status);
  writer.key("created_at");
  writer.write_string(contact.created_at);
  writer.key("updated_at");
  writer.write_string(contact.updated_at);
  codec::text_or_null_member(writer, "last_seen_at", contact.last_seen_at);
  writer.key("presence_status");
  writer.write_string(contact.presence_status);
  writer.key("presence_label");
  writer.write_string(contact.presence_label);
  writer.key("is_self");
  writer.write_bool(contact.is_self);
  // The avatar and profile keys are left out altogether when there is nothing to give; a stored
  // profile that is no JSON object counts as nothing.
  if (contact.peer_avatar_jpeg_base64) {
    writer.key("peer_avatar_jpeg_base64");
    writer.write_string(*contact.peer_avatar_jpeg_base64);
  }
  if (contact.peer_avatar_content_version) {
    writer.key("peer_avatar_content_version");
    writer.write_uint(*contact.peer_avatar_content_version);
  }
  if (contact.peer_profile_extensions_json) {
    if (auto shown = shown_profile_extensions(*contact.peer_profile_extensions_json)) {
      writer.key("peer_profile_extensions");
      // The text is finished JSON, so it goes in raw; write_string would turn the object into a
      // quoted string.
      writer.write_raw(*shown);
    }
  }
  writer.end_object();
}

void write_contact_views(codec::JsonWriter& writer,
                         std::span<const storage::ContactView> contacts) {
  writer.begin_array();
  for (const auto& contact : contacts) {
    write_contact_view(writer, contact);
  }
  writer.end_array();
}

void write_contact_card(codec::JsonWriter& writer, const storage::ContactCard& card) {
  writer.begin_object();
  writer.key("version");
  writer.write_string(card.version);
  writer.key("legacy");
  writer.write_bool(card.legacy);
  writer.key("peer_id");
  writer.write_string(card.peer_id);
  writer.key("public_key_base64");
  writer.write_string(card.public_key_base64);
  writer.key("fingerprint");
  writer.write_string(card.fingerprint);
  writer.key("multiaddrs");
  writer.begin_array();
  for (const auto& address : card.multiaddrs) {
    writer.write_string(address);
  }
  writer.end_array();
  writer.key("routing_hint_count");
  writer.write_uint(card.routing_hint_count);
  codec::text_or_null_member(writer, "suggested_display_name", card.suggested_display_name);
  writer.end_object();
}

}  // namespace halvo::api
