// The one command table. A row is added here when its body exists; README.md lists the
// commands of the UI that have none yet.
#include "api/registry/command_table.h"

#include <array>

#include "api/commands/app_info.h"
#include "api/commands/profiles.h"
#include "api/commands/settings.h"
#include "api/tasks/app_status.h"
#include "api/tasks/profiles.h"

namespace halvo::api {

namespace {

using enum CommandKind;

constexpr std::array kRows = std::to_array<CommandRow>({
    {"change_master_password", Async, &change_master_password},
    {"clear_duress_password", Async, &clear_duress_password},
    {"create_local_profile", Async, &create_local_profile},
    {"delete_local_profile", Sync, &delete_local_profile},
    {"get_app_status", Async, &get_app_status},
    {"get_file_logging_status", Sync, &get_file_logging_status},
    {"get_media_server_info", Sync, &get_media_server_info},
    {"get_my_profile", Sync, &get_my_profile},
    {"get_notification_prefs", Sync, &get_notification_prefs},
    {"get_ui_locale", Sync, &get_ui_locale},
    {"get_ui_prefs", Sync, &get_ui_prefs},
    {"get_update_check_status", Sync, &get_update_check_status},
    {"get_version_info", Sync, &get_version_info},
    {"init_profile", Async, &init_profile},
    {"list_local_profiles", Sync, &list_local_profiles},
    {"lock_profile", Sync, &lock_profile},
    {"mark_active_local_profile", Sync, &mark_active_local_profile},
    {"prepare_local_profile_for_import", Async, &prepare_local_profile_for_import},
    {"quit_app", Sync, &quit_app},
    {"rename_profile", Sync, &rename_profile},
    {"set_duress_password", Async, &set_duress_password},
    {"set_file_logging_enabled", Sync, &set_file_logging_enabled},
    {"set_notification_prefs", Sync, &set_notification_prefs},
    {"set_ui_locale", Sync, &set_ui_locale},
    {"set_ui_prefs", Sync, &set_ui_prefs},
    {"set_update_auto_check", Sync, &set_update_auto_check},
    {"should_show_main_window_on_startup", Sync, &should_show_main_window_on_startup},
    {"transform_to_decoy_profile", Async, &transform_to_decoy_profile},
    {"unlock_local_profile", Async, &unlock_local_profile},
    {"unlock_profile", Async, &unlock_profile},
});

}  // namespace

std::span<const CommandRow> command_table() {
  return kRows;
}

}  // namespace halvo::api
