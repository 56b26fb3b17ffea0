/*
 * Writes the profile, proxy and application status records as JSON objects, and tells whether two
 * application statuses would give the same text. The status is the largest record: it takes in the
 * fixed version members, the node's view and the proxy's object, and it derives two further lists
 * from the node's listen addresses. The comparison mirrors that writer member by member, so the
 * two must change together. The functions keep no state and write straight to the caller's writer.
 */
#include "api/views/profile_views.h"

#include <string_view>

#include "codec/json_members.h"
#include "core/version.h"

namespace halvo::api {

namespace {

// Writes only the array, so the caller puts the key first. An empty list gives [].
void write_strings(codec::JsonWriter& writer, const std::vector<std::string>& texts) {
  writer.begin_array();
  for (const auto& text : texts) {
    writer.write_string(text);
  }
  writer.end_array();
}

// The transports the node is listening on, in a fixed order: a relay circuit is reached through
// the relay's transport, not one of this node's listeners, and is left out.
std::vector<std::string> transport_protocols_of(const std::vector<std::string>& addresses) {
  // Each address is cut at its slashes and its parts are compared whole.
  // "/dns4/host/udp/4001/quic-v1" gives the parts dns4, host, udp, 4001 and quic-v1; the last one
  // sets `quic`, and `tcp` stays false.
  bool tcp = false;
  bool quic = false;
  for (const auto& address : addresses) {
    if (address.find("/p2p-circuit") != std::string::npos) {
      continue;
    }
    std::string_view rest(address);
    while (!rest.empty()) {
      // Each pass takes off a leading slash, a part, or both, so `rest` shrinks even where two
      // slashes follow each other, and the loop ends.
      rest.remove_prefix(rest.front() == '/' ? 1 : 0);
      const std::string_view part = rest.substr(0, rest.find('/'));
      rest.remove_prefix(part.size());
      tcp = tcp || part == "tcp";
      // Both spellings of the transport are reported under the one name "quic".
      quic = quic || part == "quic" || part == "quic-v1";
    }
  }
  std::vector<std::string> out;
  // The flags make each name appear at most once, with tcp before quic, however many addresses
  // there are and in whichever order they come.
  if (tcp) {
    out.emplace_back("tcp");
  }
  if (quic) {
    out.emplace_back("quic");
  }
  return out;
}

}  // namespace

// Writes bare members with no braces around them: the caller must have an object open and must
// close it.
void write_version_members(codec::JsonWriter& writer) {
  writer.key("app_version");
  writer.write_string(core::kVersion);
  writer.key("protocol_version");
  writer.write_string("halvo-p2pmsg/1.3");
  writer.key("message_envelope_version");
  // Like the other versions below app_version, this is a literal kept here. A change of the format
  // it describes does not reach this record by itself.
  writer.write_int(2);
  writer.key("backup_format_version");
  writer.write_int(2);
  writer.key("database_schema_version");
  writer.write_int(26);
  writer.key("crypto_suite_version");
  writer.write_string("x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2");
  writer.key("debug_build");
  writer.write_bool(false);
}

// Whether the profile is the active one is not read from the entry; the caller decides it and
// passes it in.
void write_local_profile_view(codec::JsonWriter& writer, const storage::ProfileEntry& entry,
                              bool active) {
  writer.begin_object();
  writer.key("id");
  writer.write_string(entry.id);
  writer.key("display_name");
  writer.write_string(entry.display_name);
  // A profile never unlocked has neither yet: both members are there, as null.
  writer.key("fingerprint");
  if (entry.fingerprint) {
    writer.write_string(*entry.fingerprint);
  } else {
    writer.write_null();
  }
  writer.key("last_used_at");
  if (entry.last_used_at) {
    writer.write_string(*entry.last_used_at);
  } else {
    writer.write_null();
  }
  writer.key("active");
  writer.write_bool(active);
  writer.end_object();
}

void write_my_profile_view(codec::JsonWriter& writer, const MyProfileView& view) {
  writer.begin_object();
  writer.key("display_name");
  writer.write_string(view.display_name);
  writer.key("public_id");
  writer.write_string(view.public_id);
  writer.key("peer_id");
  writer.write_string(view.peer_id);
  writer.key("public_key");
  writer.write_string(view.public_key);
  writer.key("fingerprint");
  writer.write_string(view.fingerprint);
  writer.key("invite_string");
  writer.write_string(view.invite_string);
  writer.key("listen_addresses");
  write_strings(writer, view.listen_addresses);
  // Here an absent value drops the key, unlike the null members of the local profile record.
  if (view.avatar_jpeg_base64) {
    writer.key("avatar_jpeg_base64");
    writer.write_string(*view.avatar_jpeg_base64);
  }
  writer.key("profile_extensions");
  // The text goes in unquoted as ready JSON, so it must be one complete value; a broken one would
  // spoil the whole object. A view whose field was never set carries the empty card as its
  // default.
  writer.write_raw(view.profile_extensions_json);
  writer.end_object();
}

void write_proxy_status_view(codec::JsonWriter& writer, const ProxyStatus& status) {
  writer.begin_object();
  writer.key("enabled");
  writer.write_bool(status.enabled);
  codec::text_or_null_member(writer, "active_id", status.active_id);
  codec::text_or_null_member(writer, "active_label", status.active_label);
  writer.key("health");
  writer.write_string(status.health);
  codec::text_or_null_member(writer, "last_error_code", status.last_error_code);
  writer.key("outage_id");
  writer.write_uint(status.outage_id);
  writer.end_object();
}

// A member added here must also be compared in same_app_status_text, or a change of it alone would
// pass for no change.
void write_app_status_view(codec::JsonWriter& writer, const AppStatusView& view) {
  writer.begin_object();
  writer.key("initialized");
  writer.write_bool(view.initialized);
  writer.key("locked");
  writer.write_bool(view.locked);
  codec::text_or_null_member(writer, "profile_display_name", view.profile_display_name);
  write_version_members(writer);
  // "running" is what the tray and the sidebar read as a live node; a node that ended or never
  // started (its key file unreadable) must not look online.
  writer.key("p2p_node_status");
  writer.write_string(view.node.running ? "running" : "stopped");
  writer.key("listen_addresses");
  write_strings(writer, view.node.listen_addresses);
  // Relay circuit addresses are listed a second time, not moved: with one direct tcp address and
  // one circuit, `listen_addresses` has both, this list has one, and `transport_protocols` is
  // ["tcp"].
  std::vector<std::string> circuit;
  for (const auto& address : view.node.listen_addresses) {
    if (address.find("/p2p-circuit") != std::string::npos) {
      circuit.push_back(address);
    }
  }
  writer.key("p2p_listen_addresses_circuit");
  write_strings(writer, circuit);
  writer.key("connected_peers");
  writer.write_uint(view.node.connected_peers);
  writer.key("contacts_count");
  writer.write_int(view.contacts_count);
  writer.key("chats_count");
  writer.write_int(view.chats_count);
  writer.key("pending_outbox_count");
  writer.write_int(view.pending_outbox_count);
  writer.key("failed_outbox_count");
  writer.write_int(view.failed_outbox_count);
  writer.key("bootstrap_nodes_count");
  writer.write_int(view.bootstrap_nodes_count);
  writer.key("reachability_status");
  writer.write_string(view.node.reachability);
  writer.key("active_relay_reservations");
  writer.write_uint(view.node.active_relay_reservations);
  writer.key("transport_protocols");
  write_strings(writer, transport_protocols_of(view.node.listen_addresses));
  writer.key("connect_policy");
  writer.write_string(view.connect_policy);
  writer.key("known_contact_routes");
  writer.write_int(view.known_contact_routes);
  writer.key("proxy");
  write_proxy_status_view(writer, view.proxy);
  writer.end_object();
}

// The circuit list and the transport list need no comparison of their own, as both are worked out
// from `listen_addresses`. Those are compared in order: the same addresses in another order count
// as a difference, and the written text differs too.
bool same_app_status_text(const AppStatusView& a, const AppStatusView& b) {
  // The members in the order write_app_status_view writes them; the version members are fixed.
  return a.initialized == b.initialized && a.locked == b.locked &&
         a.profile_display_name == b.profile_display_name && a.node.running == b.node.running &&
         a.node.listen_addresses == b.node.listen_addresses &&
         a.node.connected_peers == b.node.connected_peers && a.contacts_count == b.contacts_count &&
         a.chats_count == b.chats_count && a.pending_outbox_count == b.pending_outbox_count &&
         a.failed_outbox_count == b.failed_outbox_count &&
         a.bootstrap_nodes_count == b.bootstrap_nodes_count &&
         a.node.reachability == b.node.reachability &&
         a.node.active_relay_reservations == b.node.active_relay_reservations &&
         a.connect_policy == b.connect_policy && a.known_contact_routes == b.known_contact_routes &&
         a.proxy == b.proxy;
}

}  // namespace halvo::api
