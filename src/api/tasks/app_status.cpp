#include "api/tasks/app_status.h"

#include <chrono>

#include "api/registry/answer.h"
#include "api/views/profile_views.h"
#include "core/log.h"
#include "storage/connect_policy.h"
#include "storage/db.h"
#include "storage/identity.h"
#include "storage/text_bounds.h"

namespace halvo::api {

namespace {

const core::Logger kLog{"halvo::api::commands"};

core::Result<std::int64_t> count_outbox(storage::Storage& db, std::string_view sql) {
  HALVO_TRY_ASSIGN(auto statement, db.prepare_cached(sql));
  HALVO_TRY(statement.step());
  return statement.column_int(0);
}

// The status counts, all over one connection.
core::Result<void> read_counts(const std::filesystem::path& location, AppStatusView& view,
                               std::optional<std::string>& hint) {
  HALVO_TRY_ASSIGN(auto db, storage::open_db(location));
  HALVO_TRY_ASSIGN(view.initialized, storage::count_identities(db));
  HALVO_TRY_ASSIGN(hint, db.get_profile_display_name_hint());
  HALVO_TRY_ASSIGN(auto policy, storage::get_connect_policy(db));
  view.connect_policy = std::string(storage::connect_policy_text(policy));
  HALVO_TRY_ASSIGN(view.known_contact_routes, db.count_table_rows("contact_peer_routes"));
  HALVO_TRY_ASSIGN(view.contacts_count, db.count_table_rows("contacts"));
  HALVO_TRY_ASSIGN(view.chats_count, db.count_table_rows("chats"));
  HALVO_TRY_ASSIGN(view.pending_outbox_count,
                   count_outbox(db,
                                "SELECT COUNT(*) FROM outbox WHERE status IN "
                                "('pending', 'mailbox_wait')"));
  HALVO_TRY_ASSIGN(view.failed_outbox_count,
                   count_outbox(db, "SELECT COUNT(*) FROM outbox WHERE status = 'failed'"));
  HALVO_TRY_ASSIGN(view.bootstrap_nodes_count, db.count_table_rows("bootstrap_nodes"));
  return {};
}

}  // namespace

void get_app_status(CommandContext& context, const shell::InvokeRequest&,
                    shell::Responder& responder) {
  auto start = std::chrono::steady_clock::now();
  AppStatusView view;
  std::filesystem::path location = context.port().active_profile_location();
  view.node = context.port().node();
  std::optional<std::string> session_name;
  if (auto session = context.port().session()) {
    view.locked = false;
    session_name = session->display_name;
  }
  std::optional<std::string> hint;
  core::Result<void> counted = read_counts(location, view, hint);
  if (counted) {
    view.proxy = context.port().proxy_status();
    view.profile_display_name = session_name ? session_name : hint;
    if (view.profile_display_name) {
      // A name stored before names were bounded rides in every status answer otherwise.
      *view.profile_display_name = storage::clip_display_name(*view.profile_display_name);
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  log_debug(
      kLog, "",
      {{"ipc", std::string("get_app_status")},
       {"duration_ms", static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
       {"ok", counted.has_value()}});
  if (!counted) {
    reject_error(responder, counted.error());
    return;
  }
  resolve_with(responder, [&](codec::JsonWriter& writer) { write_app_status_view(writer, view); });
}

}  // namespace halvo::api
