// The records these commands answer with, and their compact JSON writers (members in their
// fixed order, snake_case names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/app_port.h"
#include "codec/json_writer.h"
#include "storage/profile_registry.h"

namespace halvo::api {

// An empty profile card, as the profile card's writer writes it.
inline constexpr std::string_view kEmptyProfileExtensionsJson =
    R"({"about":{"value":"","visibility":"contacts"},"status":{"value":"","visibility":"contacts"},)"
    R"("mood":{"value":"","visibility":"contacts"},"email":{"value":"","visibility":"contacts"},)"
    R"("phone":{"value":"","visibility":"contacts"},"links":[]})";

// One element of list_local_profiles: `fingerprint` and `last_used_at` are left out when the
// entry has none.
// The fixed version members that both the version record and the app status start with:
// the program, wire, envelope, backup, schema and suite versions, and the build kind.
void write_version_members(codec::JsonWriter& writer);

void write_local_profile_view(codec::JsonWriter& writer, const storage::ProfileEntry& entry,
                              bool active);

struct MyProfileView {
  std::string display_name;
  std::string public_id;
  std::string peer_id;
  std::string public_key;
  std::string fingerprint;
  std::string invite_string;
  std::vector<std::string> listen_addresses;
  std::optional<std::string> avatar_jpeg_base64;  // left out when absent
  std::string profile_extensions_json = std::string(kEmptyProfileExtensionsJson);
};
void write_my_profile_view(codec::JsonWriter& writer, const MyProfileView& view);

void write_proxy_status_view(codec::JsonWriter& writer, const ProxyStatus& status);

struct AppStatusView {
  bool initialized = false;
  bool locked = true;
  std::optional<std::string> profile_display_name;
  NodeView node;
  std::int64_t contacts_count = 0;
  std::int64_t chats_count = 0;
  std::int64_t pending_outbox_count = 0;
  std::int64_t failed_outbox_count = 0;
  std::int64_t bootstrap_nodes_count = 0;
  std::string connect_policy = "standard";
  std::int64_t known_contact_routes = 0;
  ProxyStatus proxy;
};
void write_app_status_view(codec::JsonWriter& writer, const AppStatusView& view);
// Whether write_app_status_view writes the same text for `a` and `b`: every member it writes
// compared (of the node's view only the five it shows), nothing else.
[[nodiscard]] bool same_app_status_text(const AppStatusView& a, const AppStatusView& b);

}  // namespace halvo::api
