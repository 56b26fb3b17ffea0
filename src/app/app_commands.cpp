#include "app/app_commands.h"

#include <memory>

#include "codec/app_error_json.h"
#include "core/version.h"
#include "shell/json_text.h"
#include "storage/settings.h"

namespace halvo::app {

std::string version_info_json() {
  return R"({"app_version":")" + std::string(core::kVersion) +
         R"(","protocol_version":"halvo-p2pmsg/1.3",)"
         R"("message_envelope_version":2,"backup_format_version":2,"database_schema_version":26,)"
         R"("crypto_suite_version":"x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2",)"
         R"("debug_build":false})";
}

bool parse_bool_setting(std::string_view text, bool fallback) noexcept {
  return storage::parse_bool_setting(text, fallback);
}

core::Result<bool> should_show_main_window_on_startup(bool autostart_launch,
                                                      const CloseToTrayReader& read_close_to_tray) {
  if (!autostart_launch) {
    return true;
  }
  core::Result<std::optional<std::string>> stored = read_close_to_tray();
  if (!stored) {
    return core::fail(stored.error());
  }
  if (!stored->has_value()) {
    return false;
  }
  return !parse_bool_setting(**stored, true);
}

std::string app_error_json(const core::AppError& error) {
  return codec::app_error_body_json(core::app_error_body_from(error));
}

std::string media_server_info_json(
    const std::optional<std::pair<std::uint16_t, std::string>>& server) {
  if (!server) {
    return "null";
  }
  return R"({"port":)" + std::to_string(server->first) + R"(,"token":)" +
         shell::json_quote(server->second) + "}";
}

std::vector<CommandSpec> app_commands(AppCommandContext context) {
  auto shared = std::make_shared<const AppCommandContext>(std::move(context));
  std::vector<CommandSpec> commands;
  commands.push_back({"get_version_info", CommandKind::Sync,
                      [](const shell::InvokeRequest&, shell::Responder responder) {
                        responder.resolve(version_info_json());
                      }});
  commands.push_back({"should_show_main_window_on_startup", CommandKind::Sync,
                      [shared](const shell::InvokeRequest&, shell::Responder responder) {
                        core::Result<bool> show = should_show_main_window_on_startup(
                            shared->autostart_launch, shared->read_close_to_tray);
                        if (show) {
                          responder.resolve(*show ? "true" : "false");
                        } else {
                          responder.reject(app_error_json(show.error()));
                        }
                      }});
  commands.push_back({"get_media_server_info", CommandKind::Sync,
                      [shared](const shell::InvokeRequest&, shell::Responder responder) {
                        responder.resolve(media_server_info_json(
                            shared->media_server ? shared->media_server() : std::nullopt));
                      }});
  commands.push_back({"quit_app", CommandKind::Sync,
                      [shared](const shell::InvokeRequest&, shell::Responder responder) {
                        responder.resolve("null");
                        if (shared->quit) {
                          shared->quit();
                        }
                      }});
  return commands;
}

}  // namespace halvo::app
