#include "api/tasks/app_status.h"

#include <chrono>

#include "api/file_watch.h"
#include "api/registry/answer.h"
#include "api/store_read_cache.h"
#include "api/views/profile_views.h"
#include "core/log.h"
#include "crypto/secret.h"
#include "storage/connect_policy.h"
#include "storage/db.h"
#include "storage/identity.h"
#include "storage/store_pool.h"
#include "storage/text_bounds.h"
#include "storage/wal_checkpoint.h"

namespace halvo::api {

namespace {

const core::Logger kLog{"halvo::api::commands"};

core::Result<std::int64_t> count_outbox(storage::Storage& db, std::string_view sql) {
  HALVO_TRY_ASSIGN(auto statement, db.prepare_cached(sql));
  HALVO_TRY(statement.step());
  return statement.column_int(0);
}

// The status counts, all over one connection.
core::Result<AppStatusCounts> read_counts(storage::Storage& db) {
  AppStatusCounts counts;
  HALVO_TRY_ASSIGN(counts.initialized, storage::count_identities(db));
  HALVO_TRY_ASSIGN(counts.display_name_hint, db.get_profile_display_name_hint());
  HALVO_TRY_ASSIGN(auto policy, storage::get_connect_policy(db));
  counts.connect_policy = std::string(storage::connect_policy_text(policy));
  HALVO_TRY_ASSIGN(counts.known_contact_routes, db.count_table_rows("contact_peer_routes"));
  HALVO_TRY_ASSIGN(counts.contacts_count, db.count_table_rows("contacts"));
  HALVO_TRY_ASSIGN(counts.chats_count, db.count_table_rows("chats"));
  HALVO_TRY_ASSIGN(counts.pending_outbox_count,
                   count_outbox(db,
                                "SELECT COUNT(*) FROM outbox WHERE status IN "
                                "('pending', 'mailbox_wait')"));
  HALVO_TRY_ASSIGN(counts.failed_outbox_count,
                   count_outbox(db, "SELECT COUNT(*) FROM outbox WHERE status = 'failed'"));
  HALVO_TRY_ASSIGN(counts.bootstrap_nodes_count, db.count_table_rows("bootstrap_nodes"));
  return counts;
}

// The key of what the database holds now, or none when it cannot be told (no file yet, or no
// connection of this process has it open, so its commits are not followed): then it is read.
std::optional<AppStatusKey> current_key(CommandContext& context, const std::string& folder,
                                        bool unlocked) {
  const std::filesystem::path& file = profile_database_file(folder);
  // The file's device and inode as a stat now tells them (api/file_watch.h).
  const std::optional<FileState> state = watched_file_state(file.native());
  if (!state)
    return std::nullopt;
  // The mark is read before anything is counted: a commit from here on moves it.
  const auto mark = storage::file_commit_mark(file);
  if (!mark)
    return std::nullopt;
  return AppStatusKey{folder,  state->device, state->inode, *mark, context.lock_generation(),
                      unlocked};
}

// The counts of the database in the profile folder `folder`: from the cache while nothing
// changed, otherwise read over a pooled connection (which also keeps the file's commits
// followed).
core::Result<AppStatusCounts> counts_for(CommandContext& context, const std::string& folder,
                                         bool unlocked) {
  auto key = current_key(context, folder, unlocked);
  if (key) {
    if (auto cached = context.app_status_cache().find(*key))
      return *std::move(cached);
  }
  HALVO_TRY_ASSIGN(auto db, storage::borrow_db(&context.stores(), std::filesystem::path(folder)));
  if (!key)
    key = current_key(context, folder, unlocked);  // now that a connection follows the file
  HALVO_TRY_ASSIGN(auto counts, read_counts(*db));
  if (key)
    context.app_status_cache().store(*std::move(key), counts);
  return counts;
}

// Answers from the counts `count` finds; false when it found none (cache only) and nothing
// was answered.
template <class Count>
bool answer_status(CommandContext& context, shell::Responder& responder, Count&& count) {
  auto start = std::chrono::steady_clock::now();
  AppStatusView view;
  // The folder as text: the counts' key compares it, and a path object would be split into its
  // components at each call.
  const std::string folder = context.port().active_profile_folder();
  std::optional<std::string> session_name;
  if (auto name = context.port().session_display_name()) {
    view.locked = false;
    session_name = std::move(name);
  }
  std::optional<core::Result<AppStatusCounts>> counted = count(folder, !view.locked);
  if (!counted)
    return false;
  view.node = context.port().node();
  if (*counted) {
    const AppStatusCounts& c = **counted;
    view.initialized = c.initialized;
    view.connect_policy = c.connect_policy;
    view.known_contact_routes = c.known_contact_routes;
    view.contacts_count = c.contacts_count;
    view.chats_count = c.chats_count;
    view.pending_outbox_count = c.pending_outbox_count;
    view.failed_outbox_count = c.failed_outbox_count;
    view.bootstrap_nodes_count = c.bootstrap_nodes_count;
    view.proxy = context.port().proxy_status();
    view.profile_display_name = session_name ? session_name : c.display_name_hint;
    if (view.profile_display_name) {
      // A name stored before names were bounded rides in every status answer otherwise.
      *view.profile_display_name = storage::clip_display_name(*view.profile_display_name);
    }
  }
  // The event's fields are made only when it is written (a status is asked for at every page
  // load and unlock).
  if (kLog.enabled(core::LogLevel::Debug)) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    log_debug(kLog, "",
              {{"ipc", std::string_view("get_app_status")},
               {"duration_ms",
                static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
               {"ok", counted->has_value()}});
  }
  if (!*counted) {
    reject_error(responder, counted->error());
    return true;
  }
  // The same view writes the same text: the text written last is answered again while nothing
  // it shows has changed.
  AppStatusCache& cache = context.app_status_cache();
  if (std::optional<std::string> kept = cache.find_written(view)) {
    responder.resolve(*std::move(kept));
    return true;
  }
  WrittenAnswer answer =
      written_answer([&](codec::JsonWriter& writer) { write_app_status_view(writer, view); });
  if (!answer.ok) {
    responder.reject(std::move(answer.text));
    return true;
  }
  cache.store_written(std::move(view), answer.text);
  responder.resolve(std::move(answer.text));
  return true;
}

}  // namespace

void AppStatusCache::wipe(std::optional<WrittenStatus>& dropped) noexcept {
  if (!dropped)
    return;
  crypto::secure_wipe(dropped->json);
  if (dropped->view.profile_display_name)
    crypto::secure_wipe(*dropped->view.profile_display_name);
}

void get_app_status(CommandContext& context, const shell::InvokeRequest&,
                    shell::Responder& responder) {
  answer_status(context, responder, [&](const std::string& folder, bool unlocked) {
    return std::optional(counts_for(context, folder, unlocked));
  });
}

bool answer_app_status_at_once(CommandContext& context, const shell::InvokeRequest&,
                               shell::Responder& responder) {
  return answer_status(context, responder,
                       [&](const std::string& folder,
                           bool unlocked) -> std::optional<core::Result<AppStatusCounts>> {
                         auto key = current_key(context, folder, unlocked);
                         if (!key)
                           return std::nullopt;
                         auto cached = context.app_status_cache().find(*key);
                         if (!cached)
                           return std::nullopt;
                         return core::Result<AppStatusCounts>(*std::move(cached));
                       });
}

}  // namespace halvo::api
