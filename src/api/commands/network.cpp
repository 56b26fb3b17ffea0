#include "api/commands/network.h"

#include <chrono>

#include "address/multiaddr.h"
#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "storage/connect_policy.h"
#include "storage/settings.h"

namespace halvo::api {

namespace {

constexpr std::string_view kOfflineDeliveryKey = "offline_delivery_enabled";

struct MultiaddrArgs {
  std::string multiaddr;
  static const codec::RecordTable<MultiaddrArgs>& codec_table() {
    static const codec::RecordTable<MultiaddrArgs> table{
        "MultiaddrArgs", {codec::field<&MultiaddrArgs::multiaddr>("multiaddr")}};
    return table;
  }
};

struct PolicyArgs {
  std::string policy;
  static const codec::RecordTable<PolicyArgs>& codec_table() {
    static const codec::RecordTable<PolicyArgs> table{
        "PolicyArgs", {codec::field<&PolicyArgs::policy>("policy")}};
    return table;
  }
};

core::Result<void> connect_body(CommandContext& context, const MultiaddrArgs& args) {
  if (!address::Multiaddr::parse(args.multiaddr)) {
    return core::fail(core::AppErrorKind::InvalidBootstrapNodeAddress);
  }
  return context.port().dial_address(args.multiaddr);
}

core::Result<std::string> get_policy_body(CommandContext& context) {
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto policy, storage::get_connect_policy(db));
  return std::string(storage::connect_policy_text(policy));
}

core::Result<void> set_policy_body(CommandContext& context, const PolicyArgs& args) {
  const std::optional<storage::ConnectPolicy> policy = storage::connect_policy_named(args.policy);
  if (!policy) {
    return core::fail(core::AppError::internal("unknown connect policy"));
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY(storage::set_connect_policy(db, *policy));
  // Queued messages are retried at once under the new policy; the node reads the policy from
  // the store whenever it dials.
  context.port().reset_outbox_backoff();
  context.port().wake_pending_outbox();
  return {};
}

core::Result<bool> get_offline_body(CommandContext& context) {
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto stored, db->get_app_meta(kOfflineDeliveryKey));
  return !stored || storage::parse_bool_setting(*stored, true);
}

core::Result<void> set_offline_body(CommandContext& context, const EnabledArgs& args) {
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return db->set_app_meta(kOfflineDeliveryKey, args.enabled ? "true" : "false");
}

std::uint64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

NetworkRoutesStatus network_routes_status(const NodeView& node) {
  NetworkRoutesStatus status;
  status.connected_peer_ids = node.connected_peer_ids;
  for (const auto& route : node.routes) {
    const std::string& kind = route.kind;
    status.direct_tcp = status.direct_tcp || kind == "direct_tcp";
    status.direct_quic = status.direct_quic || kind == "direct_quic";
    status.direct_wss = status.direct_wss || kind == "direct_wss";
    status.relay_quic = status.relay_quic || kind == "quic_relay";
    status.relay_wss = status.relay_wss || kind == "wss_relay";
    status.relay_other = status.relay_other || kind == "relay";
    status.lan =
        status.lan || kind == "direct_lan_tcp" || kind == "direct_lan_quic" || route.scope == "lan";
    status.internet = status.internet || route.scope == "internet";
  }
  status.webrtc = !node.webrtc_session_peers.empty();
  return status;
}

void write_network_routes_status(codec::JsonWriter& writer, const NetworkRoutesStatus& status) {
  writer.begin_object();
  writer.key("connected_peer_ids");
  writer.begin_array();
  for (const auto& peer : status.connected_peer_ids) {
    writer.write_string(peer);
  }
  writer.end_array();
  const std::pair<std::string_view, bool> flags[] = {
      {"lan", status.lan},
      {"internet", status.internet},
      {"direct_tcp", status.direct_tcp},
      {"direct_quic", status.direct_quic},
      {"direct_wss", status.direct_wss},
      {"relay_quic", status.relay_quic},
      {"relay_wss", status.relay_wss},
      {"relay_other", status.relay_other},
      {"webrtc", status.webrtc},
  };
  for (const auto& [name, value] : flags) {
    writer.key(name);
    writer.write_bool(value);
  }
  writer.end_object();
}

void connect_peer(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder) {
  if (auto args = args_or_reject<MultiaddrArgs>(request, responder)) {
    answer_void(responder, connect_body(context, *args));
  }
}

void get_connect_policy(CommandContext& context, const shell::InvokeRequest&,
                        shell::Responder& responder) {
  answer_value(
      responder, get_policy_body(context),
      [](codec::JsonWriter& writer, const std::string& text) { writer.write_string(text); });
}

void set_connect_policy(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder) {
  if (auto args = args_or_reject<PolicyArgs>(request, responder)) {
    answer_void(responder, set_policy_body(context, *args));
  }
}

void notify_app_resumed(CommandContext& context, const shell::InvokeRequest&,
                        shell::Responder& responder) {
  auto start = std::chrono::steady_clock::now();
  context.raise_warmup_deadline(unix_ms_now() + kResumeWarmupMs);
  AppPort& port = context.port();
  port.set_app_background(false);
  port.reconnect_bootstrap_nodes();
  port.reset_outbox_backoff();
  port.wake_pending_outbox();
  log_timing("notify_app_resumed", start, true);
  resolve_null(responder);
}

void notify_app_backgrounded(CommandContext& context, const shell::InvokeRequest&,
                             shell::Responder& responder) {
  auto start = std::chrono::steady_clock::now();
  context.port().set_app_background(true);
  log_timing("notify_app_backgrounded", start, true);
  resolve_null(responder);
}

void force_relay_refresh(CommandContext& context, const shell::InvokeRequest&,
                         shell::Responder& responder) {
  answer_value(responder, context.port().refresh_relay_reservations(),
               [](codec::JsonWriter& writer, std::uint64_t count) { writer.write_uint(count); });
}

void get_network_routes_status(CommandContext& context, const shell::InvokeRequest&,
                               shell::Responder& responder) {
  if (auto unlocked = require_unlocked(context); !unlocked) {
    reject_error(responder, unlocked.error());
    return;
  }
  NetworkRoutesStatus status = network_routes_status(context.port().node());
  resolve_with(responder,
               [&](codec::JsonWriter& writer) { write_network_routes_status(writer, status); });
}

void get_offline_delivery_enabled(CommandContext& context, const shell::InvokeRequest&,
                                  shell::Responder& responder) {
  answer_value(responder, get_offline_body(context),
               [](codec::JsonWriter& writer, bool on) { writer.write_bool(on); });
}

void set_offline_delivery_enabled(CommandContext& context, const shell::InvokeRequest& request,
                                  shell::Responder& responder) {
  if (auto args = args_or_reject<EnabledArgs>(request, responder)) {
    answer_void(responder, set_offline_body(context, *args));
  }
}

}  // namespace halvo::api
