// The bodies of the network commands: dialling an address by hand, the connect policy, the
// window's foreground and background, a relay-reservation pass, which kinds of routes are up,
// and the offline-delivery switch. Only get_network_routes_status needs the unlocked profile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/app_port.h"
#include "api/context.h"
#include "codec/json_writer.h"
#include "shell/shell.h"

namespace halvo::api {

struct NetworkRoutesStatus {
  std::vector<std::string> connected_peer_ids;
  bool lan = false;
  bool internet = false;
  bool direct_tcp = false;
  bool direct_quic = false;
  bool direct_wss = false;
  bool relay_quic = false;
  bool relay_wss = false;
  bool relay_other = false;
  bool webrtc = false;
};

[[nodiscard]] NetworkRoutesStatus network_routes_status(const NodeView& node);
void write_network_routes_status(codec::JsonWriter& writer, const NetworkRoutesStatus& status);

// The warm-up deadline after the window returns: now + 12 s (12 s when the clock reads before
// 1970).
inline constexpr std::uint64_t kResumeWarmupMs = 12000;

void connect_peer(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder);
void get_connect_policy(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder);
void set_connect_policy(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder);
void notify_app_resumed(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder);
void notify_app_backgrounded(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
void force_relay_refresh(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder);
void get_network_routes_status(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder);
void get_offline_delivery_enabled(CommandContext& context, const shell::InvokeRequest& request,
                                  shell::Responder& responder);
void set_offline_delivery_enabled(CommandContext& context, const shell::InvokeRequest& request,
                                  shell::Responder& responder);

}  // namespace halvo::api
