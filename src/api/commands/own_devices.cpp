#include "api/commands/own_devices.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/commands/body_frame.h"
#include "api/commands/invites.h"
#include "api/commands/kept_reads.h"
#include "codec/json_members.h"
#include "core/text.h"
#include "core/time.h"
#include "core/version.h"
#include "crypto/secret.h"
#include "p2p/base/pairing_slot.h"
#include "storage/devices.h"
#include "storage/local_device.h"
#include "storage/pairing_codes.h"
#include "storage/settings.h"

namespace halvo::api {
namespace {

constexpr std::size_t kDirectPairingAddresses = 3;
constexpr std::size_t kRelayedPairingAddresses = 2;

struct LabelArgs {
  std::string label;
  static const codec::RecordTable<LabelArgs>& codec_table() {
    static const codec::RecordTable<LabelArgs> table{"LabelArgs",
                                                     {codec::field<&LabelArgs::label>("label")}};
    return table;
  }
};

struct DeviceEnabledArgs {
  std::string device_id;
  bool enabled = false;
  static const codec::RecordTable<DeviceEnabledArgs>& codec_table() {
    static const codec::RecordTable<DeviceEnabledArgs> table{
        "DeviceEnabledArgs",
        {codec::field<&DeviceEnabledArgs::device_id>("deviceId"),
         codec::field<&DeviceEnabledArgs::enabled>("enabled")}};
    return table;
  }
};

struct ModeArgs {
  std::string mode;
  static const codec::RecordTable<ModeArgs>& codec_table() {
    static const codec::RecordTable<ModeArgs> table{"ModeArgs",
                                                    {codec::field<&ModeArgs::mode>("mode")}};
    return table;
  }
};

struct OwnDeviceView {
  std::string device_id;
  std::string device_peer_id;
  std::string status;
  std::string first_seen_at;
  std::string last_seen_at;
  bool is_current = false;
  std::optional<std::string> label;
  std::optional<std::string> app_version;
};

struct PairingCodeView {
  std::string code;
  std::string expires_at;
};

void write_devices(codec::JsonWriter& writer, const std::vector<OwnDeviceView>& devices) {
  writer.begin_array();
  for (const auto& d : devices) {
    writer.begin_object();
    writer.key("device_id");
    writer.write_string(d.device_id);
    writer.key("device_peer_id");
    writer.write_string(d.device_peer_id);
    writer.key("status");
    writer.write_string(d.status);
    writer.key("first_seen_at");
    writer.write_string(d.first_seen_at);
    writer.key("last_seen_at");
    writer.write_string(d.last_seen_at);
    writer.key("is_current");
    writer.write_bool(d.is_current);
    codec::text_or_null_member(writer, "label", d.label);
    codec::text_or_null_member(writer, "app_version", d.app_version);
    writer.end_object();
  }
  writer.end_array();
}

std::size_t scalar_count(std::string_view text) {
  // Every byte that does not continue a sequence starts a character.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The devices as stored; this device's peer id is the node's, filled in at each call.
core::Result<std::vector<OwnDeviceView>> stored_devices(CommandContext& context) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto local, storage::get_local_device(*db));
  std::vector<OwnDeviceView> out;
  if (local) {
    out.push_back({local->device_id, std::string(), "active", "", "", true, local->label,
                   std::string(core::kVersion)});
  }
  HALVO_TRY_ASSIGN(auto devices, storage::list_account_devices(*db, session.public_key));
  for (auto& device : devices) {
    if (local && device.device_id == local->device_id) {
      continue;
    }
    out.push_back({std::move(device.device_id), std::move(device.device_peer_id),
                   std::move(device.status), std::move(device.first_seen_at),
                   std::move(device.last_seen_at), false, std::move(device.label),
                   std::move(device.app_version)});
  }
  return out;
}

core::Result<std::vector<OwnDeviceView>> list_body(CommandContext& context,
                                                   const std::optional<std::string>& peer_id) {
  HALVO_TRY_ASSIGN(auto devices,
                   read_kept<std::vector<OwnDeviceView>>(context, "list_own_devices",
                                                         [&] { return stored_devices(context); }));
  if (!devices.empty() && devices.front().is_current) {
    devices.front().device_peer_id = peer_id.value_or(std::string());
  }
  return devices;
}

// What list_own_devices answered last under one database state and session, with the node's
// peer id it showed for this device: the same peer id gives the same text, answered again
// without the rows copied or the list written anew.
struct AnsweredOwnDevices {
  std::optional<std::string> peer_id;
  std::string json;
};
constexpr std::string_view kAnsweredOwnDevicesSlot = "list_own_devices_answer";

core::Result<void> rename_body(CommandContext& context, const LabelArgs& args) {
  HALVO_TRY(require_unlocked(context));
  const std::string_view label = core::trim_unicode(args.label);
  if (label.empty() || scalar_count(label) > kMaxDeviceLabelChars) {
    return core::fail(core::AppError::internal("invalid_device_label"));
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY(db->execute("UPDATE local_device SET label = ?1 WHERE id = 1", {label}));
  return {};
}

core::Result<bool> enable_body(CommandContext& context, const DeviceEnabledArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto local, storage::get_local_device(*db));
  if (local && local->device_id == args.device_id) {
    return core::fail(core::AppErrorKind::IllegalState);
  }
  HALVO_TRY_ASSIGN(
      auto changed,
      db->execute("UPDATE account_devices SET status = ?3 WHERE account_id = ?1 AND "
                  "device_id = ?2",
                  {std::string_view(session.public_key), std::string_view(args.device_id),
                   std::string_view(args.enabled ? "active" : "disabled_local")}));
  if (changed == 0) {
    return core::fail(core::AppError::internal("device not found"));
  }
  return true;
}

core::Result<PairingCodeView> begin_pairing_body(CommandContext& context) {
  HALVO_TRY(require_unlocked(context));
  const NodeView node = context.port().node();
  auto issued = storage::create_pairing_code(node.peer_id.value_or(std::string()),
                                             pairing_code_addresses(node.listen_addresses),
                                             std::chrono::system_clock::now());
  PairingCodeView view{std::move(issued.code), core::format_rfc3339(issued.expires_at)};
  p2p::PendingPairing pending;
  pending.pairing_id = std::move(issued.pairing_id);
  pending.psk_b64 = crypto::SecretBytes(core::ByteView(
      reinterpret_cast<const std::uint8_t*>(issued.psk_b64.data()), issued.psk_b64.size()));
  crypto::secure_wipe(issued.psk_b64);
  pending.expires_at = issued.expires_at;
  pending.deadline = std::chrono::steady_clock::now() + storage::kPairingCodeLifetime;
  context.port().begin_device_pairing(std::move(pending));
  return view;
}

core::Result<std::string> get_mode_body(CommandContext& context) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::device_sync_mode(*db);
}

core::Result<void> set_mode_body(CommandContext& context, const ModeArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::store_device_sync_mode(*db, args.mode);
}

}  // namespace

std::vector<std::string> pairing_code_addresses(const std::vector<std::string>& listen_addresses) {
  std::vector<std::pair<int, std::string>> direct;
  for (const auto& text : listen_addresses) {
    if (!is_local_listen_address(text)) {
      direct.emplace_back(multiaddr_route_class(text), text);
    }
  }
  std::stable_sort(direct.begin(), direct.end());
  direct.erase(std::unique(direct.begin(), direct.end()), direct.end());
  std::vector<std::string> out;
  for (auto& [route_class, text] : direct) {
    if (out.size() == kDirectPairingAddresses) {
      break;
    }
    out.push_back(std::move(text));
  }
  std::size_t relayed = 0;
  for (const auto& text : listen_addresses) {
    if (relayed == kRelayedPairingAddresses) {
      break;
    }
    if (text.find("/p2p-circuit") != std::string::npos) {
      out.push_back(text);
      ++relayed;
    }
  }
  return out;
}

namespace {

// The answer kept at `key` when it was made for the same peer id of this device.
std::shared_ptr<const AnsweredOwnDevices> kept_own_devices(
    const CommandContext& context, const StoreReadKey& key,
    const std::optional<std::string>& peer_id) {
  auto kept = context.store_reads().find<AnsweredOwnDevices>(kAnsweredOwnDevicesSlot, key);
  return kept && kept->peer_id == peer_id ? kept : nullptr;
}

}  // namespace

bool answer_kept_own_devices(const CommandContext& context, shell::Responder& responder) {
  std::optional<StoreReadKey> key = current_unlocked_store_key(context);
  if (!key) {
    return false;
  }
  auto kept = kept_own_devices(context, *key, context.port().node().peer_id);
  if (!kept) {
    return false;
  }
  shell::Responder taken = std::move(responder);
  taken.resolve(kept->json);
  return true;
}

void list_own_devices(CommandContext& context, const shell::InvokeRequest&,
                      shell::Responder& responder) {
  // The key before the rows: a write or a lock from here on makes what is answered now
  // unkeepable.
  std::optional<StoreReadKey> key = current_unlocked_store_key(context);
  std::optional<std::string> peer_id = context.port().node().peer_id;
  if (key) {
    if (auto kept = kept_own_devices(context, *key, peer_id)) {
      responder.resolve(kept->json);
      return;
    }
  }
  auto devices = list_body(context, peer_id);
  if (!devices) {
    reject_error(responder, devices.error());
    return;
  }
  WrittenAnswer answer =
      written_answer([&](codec::JsonWriter& writer) { write_devices(writer, *devices); });
  if (!answer.ok) {
    responder.reject(std::move(answer.text));
    return;
  }
  if (key) {
    context.store_reads().store(kAnsweredOwnDevicesSlot, *std::move(key),
                                AnsweredOwnDevices{std::move(peer_id), answer.text});
  }
  responder.resolve(std::move(answer.text));
}

void rename_own_device(CommandContext& context, const shell::InvokeRequest& request,
                       shell::Responder& responder) {
  if (auto args = args_or_reject<LabelArgs>(request, responder)) {
    answer_void(responder, rename_body(context, *args));
  }
}

void set_own_device_enabled(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder) {
  if (auto args = args_or_reject<DeviceEnabledArgs>(request, responder)) {
    answer_value(responder, enable_body(context, *args),
                 [](codec::JsonWriter& writer, bool changed) { writer.write_bool(changed); });
  }
}

void begin_device_pairing(CommandContext& context, const shell::InvokeRequest&,
                          shell::Responder& responder) {
  answer_value(responder, begin_pairing_body(context),
               [](codec::JsonWriter& writer, const PairingCodeView& view) {
                 writer.begin_object();
                 writer.key("code");
                 writer.write_string(view.code);
                 writer.key("expires_at");
                 writer.write_string(view.expires_at);
                 writer.end_object();
               });
}

void cancel_device_pairing(CommandContext& context, const shell::InvokeRequest&,
                           shell::Responder& responder) {
  context.port().cancel_device_pairing();
  resolve_null(responder);
}

void get_device_sync_mode(CommandContext& context, const shell::InvokeRequest&,
                          shell::Responder& responder) {
  answer_value(
      responder, get_mode_body(context),
      [](codec::JsonWriter& writer, const std::string& mode) { writer.write_string(mode); });
}

void set_device_sync_mode(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder) {
  if (auto args = args_or_reject<ModeArgs>(request, responder)) {
    answer_void(responder, set_mode_body(context, *args));
  }
}

}  // namespace halvo::api
