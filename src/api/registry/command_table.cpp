// The one command table. A row is added here when its body exists; docs/status.md lists the
// commands of the UI that have none yet. A row marked FromMemory reads only fixed values, the
// node's published snapshots, the proxy's state, the log's few file sizes or the status cache,
// or works on its arguments alone (command_table.h): the loopback shell runs it where it read
// the call. A row marked FromStore answers only with what it reads from the profile's database,
// so the registry keeps its answer until the database or the session changes; one marked
// FromStoreParts keeps its stored part itself and adds what is live.
#include "api/registry/command_table.h"

#include <array>

#include "api/commands/access_bundles.h"
#include "api/commands/app_info.h"
#include "api/commands/attachment_files.h"
#include "api/commands/attachment_share.h"
#include "api/commands/attachment_transfers.h"
#include "api/commands/bootstrap_nodes.h"
#include "api/commands/call_audio_session.h"
#include "api/commands/calls.h"
#include "api/commands/chat_statistics.h"
#include "api/commands/chats.h"
#include "api/commands/contacts.h"
#include "api/commands/desktop_integration.h"
#include "api/commands/invites.h"
#include "api/commands/messages.h"
#include "api/commands/network.h"
#include "api/commands/node_status.h"
#include "api/commands/own_devices.h"
#include "api/commands/profile_card.h"
#include "api/commands/profiles.h"
#include "api/commands/proxies.h"
#include "api/commands/settings.h"
#include "api/tasks/app_status.h"
#include "api/tasks/app_update.h"
#include "api/tasks/attachments.h"
#include "api/tasks/backups.h"
#include "api/tasks/bootstrap_nodes.h"
#include "api/tasks/chat_reads.h"
#include "api/tasks/chat_restore.h"
#include "api/tasks/chat_restore_contact.h"
#include "api/tasks/device_pairing.h"
#include "api/tasks/device_sync.h"
#include "api/tasks/node_passport.h"
#include "api/tasks/profiles.h"

namespace halvo::api {

namespace {

using enum CommandKind;
using enum CommandCost;

// Fields are filled by position: name, kind and handler, then optional ones that keep their
// defaults when left out. A row that sets a later field must fill those before it, hence the
// nullptr in front of most costs; list_local_profiles spells out Blocking only to reach the two
// functions after it. Names are not in sorted order: serialize_backup stands before
// send_attachment_message, and the call commands follow verify_contact. A binary search over the
// rows as they stand would miss some. to_array counts the rows itself, but two rows with the same
// name would still compile.
constexpr std::array kRows = std::to_array<CommandRow>({
    {"abort_attachment_upload", Sync, &abort_attachment_upload},
    {"accept_attachment", Sync, &accept_attachment},
    {"accept_contact_request", Sync, &accept_contact_request},
    {"add_bootstrap_node", Sync, &add_bootstrap_node},
    {"add_contact", Sync, &add_contact},
    {"add_probed_bootstrap_node", Sync, &add_probed_bootstrap_node},
    {"add_proxy", Sync, &add_proxy},
    {"append_attachment_upload", Sync, &append_attachment_upload},
    {"auto_check_app_update", Async, &auto_check_app_update},
    {"begin_attachment_upload", Sync, &begin_attachment_upload},
    {"begin_device_pairing", Sync, &begin_device_pairing},
    {"block_bootstrap_node", Sync, &block_bootstrap_node},
    {"block_contact", Sync, &block_contact},
    {"cancel_attachment_transfer", Sync, &cancel_attachment_transfer},
    {"cancel_device_pairing", Sync, &cancel_device_pairing},
    {"change_master_password", Async, &change_master_password},
    {"check_app_update", Async, &check_app_update},
    {"clear_chat_history", Async, &clear_chat_history},
    {"clear_duress_password", Async, &clear_duress_password},
    {"clear_my_avatar", Sync, &clear_my_avatar},
    {"clear_outbox", Sync, &clear_outbox},
    {"complete_device_pairing", Async, &complete_device_pairing},
    {"connect_bootstrap_nodes", Async, &connect_bootstrap_nodes},
    {"connect_peer", Sync, &connect_peer},
    {"create_backup_import_temp_file", Sync, &create_backup_import_temp_file},
    {"create_direct_chat", Sync, &create_direct_chat},
    {"create_local_profile", Async, &create_local_profile},
    {"decline_attachment", Sync, &decline_attachment},
    {"delete_attachment_local", Sync, &delete_attachment_local},
    {"delete_attachment_temp_file", Sync, &delete_attachment_temp_file},
    {"delete_backup_temp_file", Sync, &delete_backup_temp_file},
    {"delete_chat", Async, &delete_chat},
    {"delete_contact", Sync, &delete_contact},
    {"delete_local_profile", Sync, &delete_local_profile},
    {"delete_message", Sync, &delete_message},
    {"disable_proxy", Sync, &disable_proxy},
    {"edit_message", Sync, &edit_message},
    {"enable_proxy", Async, &enable_proxy},
    {"export_access_bundle", Sync, &export_access_bundle},
    {"export_attachment_to_temp", Async, &export_attachment_to_temp},
    {"export_backup", Async, &export_backup},
    {"export_backup_temp_file", Async, &export_backup_temp_file},
    {"export_bootstrap_catalog", Sync, &export_bootstrap_catalog},
    {"export_local_profile_backup", Async, &export_local_profile_backup},
    {"export_local_profile_backup_temp_file", Async, &export_local_profile_backup_temp_file},
    {"fetch_node_passport", Async, &fetch_node_passport},
    {"finalize_attachment_upload", Async, &finalize_attachment_upload},
    {"force_relay_refresh", Sync, &force_relay_refresh},
    {"forward_attachment_message", Async, &forward_attachment_message},
    {"generate_invite_string", Sync, &generate_invite_string},
    {"generate_invite_with_routing", Sync, &generate_invite_with_routing},
    {"get_app_status", Async, &get_app_status, &answer_app_status_at_once, FromMemory},
    {"get_attachment_bytes", Async, &get_attachment_bytes},
    {"get_attachment_poster", Async, &get_attachment_poster},
    {"get_attachment_receive_settings", Sync, &get_attachment_receive_settings, nullptr, FromStore},
    {"get_background_restriction_status", Sync, &get_background_restriction_status, nullptr,
     FromStore},
    {"get_bootstrap_network_summary", Sync, &get_bootstrap_network_summary, nullptr,
     FromStoreParts},
    {"get_chat_message_states", Async, &get_chat_message_states},
    {"get_chat_messages", Async, &get_chat_messages},
    {"get_chat_messages_delta", Async, &get_chat_messages_delta},
    {"get_chat_messages_page", Async, &get_chat_messages_page, nullptr, BriefRead},
    {"get_chat_statistics", Sync, &get_chat_statistics},
    {"get_chat_transport", Sync, &get_chat_transport},
    {"get_connect_policy", Sync, &get_connect_policy, nullptr, FromStore},
    {"get_contact_attachment_denied_kinds", Sync, &get_contact_attachment_denied_kinds},
    {"get_desktop_integration_prefs", Sync, &get_desktop_integration_prefs},
    {"get_device_sync_mode", Sync, &get_device_sync_mode, nullptr, FromStore},
    {"get_file_logging_status", Sync, &get_file_logging_status, nullptr, FromMemory},
    {"get_listen_addresses", Sync, &get_listen_addresses, nullptr, FromMemory},
    {"get_media_server_info", Sync, &get_media_server_info, nullptr, FromMemory},
    {"get_my_profile", Sync, &get_my_profile, nullptr, FromStoreParts, nullptr,
     &answer_kept_my_profile},
    {"get_network_routes_status", Sync, &get_network_routes_status, nullptr, FromMemory},
    {"get_notification_prefs", Sync, &get_notification_prefs, nullptr, FromStore},
    {"get_offline_delivery_enabled", Sync, &get_offline_delivery_enabled, nullptr, FromStore},
    {"get_proxy_status", Sync, &get_proxy_status, nullptr, FromMemory},
    {"get_reachability_status", Sync, &get_reachability_status, nullptr, FromMemory},
    {"get_ui_locale", Sync, &get_ui_locale, nullptr, FromStore},
    {"get_ui_prefs", Sync, &get_ui_prefs, nullptr, FromStore},
    {"get_update_check_status", Sync, &get_update_check_status, nullptr, FromStore},
    {"get_version_info", Sync, &get_version_info, nullptr, FromMemory},
    {"import_access_bundle", Sync, &import_access_bundle},
    {"import_access_bundle_text", Sync, &import_access_bundle_text},
    {"import_backup", Async, &import_backup},
    {"import_backup_bytes", Async, &import_backup_bytes},
    {"import_bootstrap_catalog", Sync, &import_bootstrap_catalog},
    {"import_bootstrap_catalog_text", Sync, &import_bootstrap_catalog_text},
    {"init_profile", Async, &init_profile},
    {"inspect_backup", Sync, &inspect_backup},
    {"inspect_backup_bytes", Sync, &inspect_backup_bytes},
    {"list_access_bundle_imports", Sync, &list_access_bundle_imports, nullptr, FromStore},
    {"list_bootstrap_nodes", Sync, &list_bootstrap_nodes, nullptr, FromStore},
    {"list_chats", Async, &list_chats, nullptr, FromStore},
    {"list_connected_peers", Sync, &list_connected_peers, nullptr, FromMemory},
    {"list_contacts", Async, &list_contacts, nullptr, FromStoreParts},
    {"list_local_profiles", Sync, &list_local_profiles, nullptr, Blocking,
     &local_profiles_listing_current, &answer_kept_local_profiles},
    {"list_own_devices", Sync, &list_own_devices, nullptr, FromStoreParts, nullptr,
     &answer_kept_own_devices},
    {"list_pending_outbox_per_peer", Sync, &list_pending_outbox_per_peer, nullptr, FromStoreParts},
    {"list_proxies", Sync, &list_proxies, nullptr, FromStore},
    {"list_relay_reservations", Sync, &list_relay_reservations, nullptr, FromMemory},
    {"lock_profile", Sync, &lock_profile},
    {"mark_active_local_profile", Sync, &mark_active_local_profile},
    {"mark_chat_opened", Sync, &mark_chat_opened},
    {"notify_app_backgrounded", Sync, &notify_app_backgrounded},
    {"notify_app_resumed", Sync, &notify_app_resumed},
    {"parse_invite_string", Sync, &parse_invite_string},
    {"parse_proxy_line", Sync, &parse_proxy_line, nullptr, FromMemory},
    {"pause_attachment_transfer", Sync, &pause_attachment_transfer},
    {"prepare_local_profile_for_import", Async, &prepare_local_profile_for_import},
    {"preview_access_bundle", Sync, &preview_access_bundle},
    {"probe_bootstrap_node", Async, &probe_bootstrap_node},
    {"quit_app", Sync, &quit_app},
    {"refresh_contact_presence", Sync, &refresh_contact_presence},
    {"reject_contact_request", Sync, &reject_contact_request},
    {"remove_access_bundle_import", Sync, &remove_access_bundle_import},
    {"remove_bootstrap_node", Sync, &remove_bootstrap_node},
    {"remove_proxy", Sync, &remove_proxy},
    {"rename_contact", Sync, &rename_contact},
    {"rename_own_device", Sync, &rename_own_device},
    {"rename_profile", Sync, &rename_profile},
    {"request_attachment_transfer", Sync, &request_attachment_transfer},
    {"request_bootstrap_catalog_from_connected_peers", Async,
     &request_bootstrap_catalog_from_connected_peers},
    {"request_bootstrap_catalog_from_peer", Async, &request_bootstrap_catalog_from_peer},
    {"request_system_microphone_access", Sync, &request_system_microphone_access},
    {"resend_attachment", Sync, &resend_attachment},
    {"resend_attachment_as_new", Async, &resend_attachment_as_new},
    {"restart_app", Sync, &restart_app},
    {"respond_chat_restore_consent", Sync, &respond_chat_restore_consent},
    {"restore_chat_history", Async, &restore_chat_history},
    {"restore_chat_history_from_contact", Async, &restore_chat_history_from_contact},
    {"resume_attachment_transfer", Sync, &resume_attachment_transfer},
    {"retry_message", Sync, &retry_message},
    {"save_attachment", Sync, &save_attachment},
    {"serialize_backup", Async, &serialize_backup},
    {"serialize_bootstrap_catalog", Sync, &serialize_bootstrap_catalog},
    {"serialize_local_profile_backup", Async, &serialize_local_profile_backup},
    {"send_attachment_message", Async, &send_attachment_message},
    {"send_message", Sync, &send_message},
    {"set_attachment_poster", Async, &set_attachment_poster},
    {"set_attachment_receive_settings", Sync, &set_attachment_receive_settings},
    {"set_autostart_enabled", Sync, &set_autostart_enabled},
    {"set_chat_pinned", Sync, &set_chat_pinned},
    {"set_close_to_tray_enabled", Sync, &set_close_to_tray_enabled},
    {"set_connect_policy", Sync, &set_connect_policy},
    {"set_contact_attachment_denied_kinds", Sync, &set_contact_attachment_denied_kinds},
    {"set_desktop_badge_state", Sync, &set_desktop_badge_state},
    {"set_device_sync_mode", Sync, &set_device_sync_mode},
    {"set_duress_password", Async, &set_duress_password},
    {"set_file_logging_enabled", Sync, &set_file_logging_enabled},
    {"set_my_avatar_jpeg", Async, &set_my_avatar_jpeg},
    {"set_my_profile_extensions", Sync, &set_my_profile_extensions},
    {"set_notification_prefs", Sync, &set_notification_prefs},
    {"set_offline_delivery_enabled", Sync, &set_offline_delivery_enabled},
    {"set_own_device_enabled", Sync, &set_own_device_enabled},
    {"set_privacy_shield_light", Sync, &set_privacy_shield_light},
    {"set_ui_locale", Sync, &set_ui_locale},
    {"set_ui_prefs", Sync, &set_ui_prefs},
    {"set_update_auto_check", Sync, &set_update_auto_check},
    {"share_attachment", Sync, &share_attachment},
    {"should_show_main_window_on_startup", Sync, &should_show_main_window_on_startup},
    {"sync_own_device", Async, &sync_own_device},
    {"sync_peer_avatar_for_contact", Sync, &sync_peer_avatar_for_contact},
    {"sync_peer_profile_card_for_contact", Sync, &sync_peer_profile_card_for_contact},
    {"test_bootstrap_node", Async, &test_bootstrap_node},
    {"test_proxy", Async, &test_proxy},
    {"trigger_haptic", Sync, &trigger_haptic},
    {"transform_to_decoy_profile", Async, &transform_to_decoy_profile},
    {"unblock_contact", Sync, &unblock_contact},
    {"unlock_local_profile", Async, &unlock_local_profile},
    {"unlock_profile", Async, &unlock_profile},
    {"update_proxy", Sync, &update_proxy},
    {"verify_contact", Sync, &verify_contact},
    {"answer_call", Sync, &answer_call},
    {"begin_call", Sync, &begin_call},
    {"fail_call", Sync, &fail_call},
    {"get_current_call", Sync, &get_current_call},
    {"hangup_call", Sync, &hangup_call},
    {"list_call_log", Sync, &list_call_log},
    {"log_call_media_diagnostic", Sync, &log_call_media_diagnostic},
    {"no_microphone_call", Sync, &no_microphone_call},
    {"reject_call", Sync, &reject_call},
    {"send_call_ice_candidate", Sync, &send_call_ice_candidate},
    {"send_call_offer", Sync, &send_call_offer},
    {"start_call", Sync, &start_call},
    {"timeout_call", Sync, &timeout_call},
    {"get_call_ice_servers", Sync, &get_call_ice_servers},
    {"call_audio_session_set_speaker", Sync, &call_audio_session_set_speaker},
    {"call_audio_session_start", Sync, &call_audio_session_start},
    {"call_audio_session_stop", Sync, &call_audio_session_stop},
    {"report_call_media_ice_outcome", Sync, &report_call_media_ice_outcome},
});

}  // namespace

// The span refers to the constant array itself and copies nothing. The array has static storage,
// so the span, the rows and pointers to them stay valid for the whole program, and concurrent
// readers need no lock. Rows come in the order written above, so a caller that needs lookup by
// name has to scan them or build its own index.
std::span<const CommandRow> command_table() {
  return kRows;
}

}  // namespace halvo::api
