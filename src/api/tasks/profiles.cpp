#include "api/tasks/profiles.h"

#include "api/commands/proxies.h"
#include "core/active_proxy.h"

#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>

#include <boost/asio/post.hpp>

#include "api/commands/profiles.h"
#include "api/registry/answer.h"
#include "api/registry/arguments.h"
#include "api/tasks/attachment_rekey.h"
#include "api/tasks/bootstrap_nodes.h"
#include "api/tasks/decoy.h"
#include "api/tasks/profile_exchange.h"
#include "core/file_log.h"
#include "core/log.h"
#include "core/log_if_failed.h"
#include "storage/attachment_chunks.h"
#include "storage/db.h"
#include "storage/duress.h"
#include "storage/key_gate.h"
#include "storage/profile_registry.h"
#include "storage/proxies.h"
#include "storage/removed_folder.h"
#include "storage/settings.h"
#include "storage/store_pool.h"

namespace halvo::api {

namespace {

namespace fs = std::filesystem;

const core::Logger kLog{"halvo::api::commands"};

constexpr std::uint64_t kWarmupMs = 12000;

struct CreateArgs {
  std::string display_name;
  std::string master_password;
  std::string ui_locale;
  static const codec::RecordTable<CreateArgs>& codec_table() {
    static const codec::RecordTable<CreateArgs> table{
        "CreateArgs",
        {codec::field<&CreateArgs::display_name>("displayName"),
         codec::field<&CreateArgs::master_password>("masterPassword"),
         codec::field<&CreateArgs::ui_locale>("uiLocale")}};
    return table;
  }
};

struct PrepareArgs {
  std::string display_name;
  static const codec::RecordTable<PrepareArgs>& codec_table() {
    static const codec::RecordTable<PrepareArgs> table{
        "PrepareArgs", {codec::field<&PrepareArgs::display_name>("displayName")}};
    return table;
  }
};

struct UnlockArgs {
  std::string master_password;
  static const codec::RecordTable<UnlockArgs>& codec_table() {
    static const codec::RecordTable<UnlockArgs> table{
        "UnlockArgs", {codec::field<&UnlockArgs::master_password>("masterPassword")}};
    return table;
  }
};

struct UnlockLocalArgs {
  std::string profile_id;
  std::string master_password;
  static const codec::RecordTable<UnlockLocalArgs>& codec_table() {
    static const codec::RecordTable<UnlockLocalArgs> table{
        "UnlockLocalArgs",
        {codec::field<&UnlockLocalArgs::profile_id>("profileId"),
         codec::field<&UnlockLocalArgs::master_password>("masterPassword")}};
    return table;
  }
};

struct SetDuressArgs {
  std::string master_password;
  std::string duress_password;
  static const codec::RecordTable<SetDuressArgs>& codec_table() {
    static const codec::RecordTable<SetDuressArgs> table{
        "SetDuressArgs",
        {codec::field<&SetDuressArgs::master_password>("masterPassword"),
         codec::field<&SetDuressArgs::duress_password>("duressPassword")}};
    return table;
  }
};

struct DecoyArgs {
  std::string duress_password;
  static const codec::RecordTable<DecoyArgs>& codec_table() {
    static const codec::RecordTable<DecoyArgs> table{
        "DecoyArgs", {codec::field<&DecoyArgs::duress_password>("duressPassword")}};
    return table;
  }
};

struct ChangePasswordArgs {
  std::string old_password;
  std::string new_password;
  static const codec::RecordTable<ChangePasswordArgs>& codec_table() {
    static const codec::RecordTable<ChangePasswordArgs> table{
        "ChangePasswordArgs",
        {codec::field<&ChangePasswordArgs::old_password>("oldPassword"),
         codec::field<&ChangePasswordArgs::new_password>("newPassword")}};
    return table;
  }
};

core::AppError locked() {
  return core::AppError(core::AppErrorKind::ProfileLocked);
}

// Creates the identity in `folder` and stores the normalised UI locale.
core::Result<storage::UnlockedSession> creation_step(const fs::path& folder,
                                                     const CreateArgs& args) {
  HALVO_TRY_ASSIGN(auto db, storage::open_db(folder));
  HALVO_TRY_ASSIGN(auto session,
                   storage::create_identity(db, args.display_name, args.master_password));
  HALVO_TRY(db.set_app_meta("ui_locale", storage::normalize_ui_locale(args.ui_locale)));
  return session;
}

core::Result<storage::UnlockedSession> unlock_step(storage::StorePool& stores,
                                                   const fs::path& folder,
                                                   std::string_view password) {
  HALVO_TRY_ASSIGN(auto db, stores.acquire(folder));
  HALVO_TRY_ASSIGN(auto session, storage::unlock_profile_storage(db, password));
  // A password change that was cut off leaves attachment files under the old key: finish it
  // (or roll it back) before anything reads them. Its failure is retried at the next unlock.
  if (auto finished = finish_interrupted_rekey(folder, password, session.storage_key.view());
      !finished) {
    log_warn(kLog, "finishing an interrupted attachment re-key failed",
             {{"err", finished.error()}});
  }
  HALVO_TRY_ASSIGN(auto pending, db->get_app_meta("link_import_pending_salt_rotation"));
  if (!pending) {
    return session;
  }
  // The fresh salt changes the storage key: the attachment files move to it as after a password
  // change, behind the same marker, so that an interruption is finished at the next unlock.
  HALVO_TRY(write_rekey_marker(folder, password, session.storage_key.view()));
  auto rotated = storage::finish_link_import_salt_rotation(db, password, session);
  if (!rotated) {
    discard_rekey(folder);
    return core::fail(rotated.error());
  }
  if (auto resealed =
          reseal_attachment_files(folder, session.storage_key.view(), rotated->storage_key.view());
      !resealed) {
    log_warn(kLog, "re-sealing the attachments after the salt rotation failed",
             {{"err", resealed.error()}});
  }
  return rotated;
}

// Makes the registered profile `id` the active one (creating its folder when missing).
core::Result<void> activate_profile(CommandContext& context, std::string_view id) {
  AppPort& port = context.port();
  if (port.session()) {
    return core::fail(core::AppErrorKind::ProfileSwitchRequiresLock);
  }
  const fs::path base = port.base_data_dir();
  HALVO_TRY_ASSIGN(auto entry, storage::find_profile_entry(base, id));
  std::optional<fs::path> folder;
  if (entry) {
    folder = storage::profile_folder(base, entry->id);
  }
  if (!folder) {
    return core::fail(core::AppErrorKind::LocalProfileNotFound);
  }
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) {
    return core::fail(core::AppError::internal("failed to create profile dir: " + ec.message()));
  }
  HALVO_TRY(port.switch_active_profile(*folder));
  bool logging = false;
  if (auto db = storage::open_db(*folder)) {
    auto flag = db->get_app_meta("file_logging_enabled");
    logging = flag && *flag && **flag == "1";
  }
  core::configure_file_log_target(*folder / "logs", logging);
  return {};
}

std::uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void post_unlock_maintenance(CommandContext& context, std::string_view public_id) {
  const auto started = std::chrono::steady_clock::now();
  AppPort& port = context.port();
  const auto session = port.session();
  if (!session) {
    log_debug(kLog, "post-unlock maintenance skipped because profile is locked");
    return;
  }
  if (session->public_id != public_id) {
    log_debug(kLog, "post-unlock maintenance skipped because active profile changed");
    return;
  }
  auto db = context.stores().acquire(port.active_profile_location());
  if (!db) {
    log_warn(kLog, "post-unlock maintenance could not open database", {{"err", db.error()}});
    return;
  }
  // Chunk folders a completed transfer moved out and an end of the program kept from deleting,
  // deleted on the pool: a gigabyte of them takes a second, which the pass does not wait for.
  boost::asio::post(context.blocking_pool(), [dir = port.active_profile_location()] {
    storage::remove_leftover_folders(dir);
  });
  // The proxy settings are readable now: a node that started without them, or held closed
  // while locked, restarts on the stack of the proxy they name. This comes before the requests
  // below, which the restarted node would otherwise have dropped.
  const std::uint64_t proxy_before = core::ActiveProxy::instance().generation();
  if (auto refreshed = refresh_active_proxy(context); !refreshed) {
    log_warn(kLog, "proxy settings could not be loaded", {{"err", refreshed.error()}});
  } else if (core::ActiveProxy::instance().generation() != proxy_before) {
    if (auto restarted = port.restart_p2p_runtime(); !restarted)
      log_warn(kLog, "node restart for the proxy failed", {{"err", restarted.error()}});
  }
  // The proxy in force is checked now, on its own thread, instead of after the first requests
  // that fail through it: its health shows online or down soon after the unlock.
  if (auto proxy = core::ActiveProxy::instance().current();
      proxy && !storage::is_closed_proxy(*proxy))
    core::ActiveProxy::instance().probe_now();
  (void)auto_connect_bootstrap_nodes(context, **db);
  port.recover_realtime_bridge();
  port.reset_outbox_backoff();
  port.wake_pending_outbox();
  core::log_if_failed(kLog, "post-unlock profile exchange",
                      post_unlock_profile_exchange(context, **db, *session));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log_debug(kLog, "post-unlock maintenance finished", {{"duration_ms", took.count()}});
}

namespace {

// What a session start gives its command: the answer, and the identity whose maintenance pass
// starts once the answer is out.
struct StartedSession {
  MyProfileView view;
  std::string public_id;
};

// Stores the session (unless a lock came after `generation`), builds the answer, refreshes the
// registry entry (best effort) and raises the notification warm-up deadline.
core::Result<StartedSession> start_session(CommandContext& context,
                                           storage::UnlockedSession session,
                                           std::uint64_t generation,
                                           std::string_view refresh_label) {
  if (!context.install_session(session.clone(), generation)) {
    return core::fail(locked());
  }
  HALVO_TRY_ASSIGN(auto view, build_my_profile(context, session));
  if (!refresh_label.empty()) {
    auto refreshed = storage::refresh_profile_entry(context.port().base_data_dir(),
                                                    context.port().active_profile_location(),
                                                    view.display_name, view.fingerprint);
    if (!refreshed) {
      log_warn(kLog,
               std::string("profile registry refresh failed after ") + std::string(refresh_label),
               {{"err", refreshed.error()}});
    }
  }
  std::uint64_t now = now_unix_ms();
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  context.raise_warmup_deadline(now > limit - kWarmupMs ? limit : now + kWarmupMs);
  return StartedSession{std::move(view), std::move(session.public_id)};
}

// Answers a session start, and then starts its maintenance pass in the background: the unlock
// waits neither for the helper-node requests nor for a node restart that a proxy asks for. The
// pass checks for itself that its session is still the one unlocked.
void answer_started(CommandContext& context, shell::Responder& responder,
                    core::Result<StartedSession> started) {
  if (!started) {
    reject_error(responder, started.error());
    return;
  }
  auto pass = context.reserve_background();
  resolve_with(responder,
               [&](codec::JsonWriter& writer) { write_my_profile_view(writer, started->view); });
  pass.start([&context, public_id = std::move(started->public_id)] {
    post_unlock_maintenance(context, public_id);
  });
}

core::Result<StartedSession> create_in_active(CommandContext& context, const CreateArgs& args,
                                              std::uint64_t generation) {
  HALVO_TRY_ASSIGN(auto session, creation_step(context.port().active_profile_location(), args));
  return start_session(context, std::move(session), generation, "init");
}

core::Result<StartedSession> unlock_active(CommandContext& context, std::string_view password,
                                           std::uint64_t generation) {
  HALVO_TRY_ASSIGN(auto session, unlock_step(context.stores(),
                                             context.port().active_profile_location(), password));
  return start_session(context, std::move(session), generation, "unlock");
}

// Registers a new profile and makes it active; its id.
core::Result<std::string> register_and_activate(CommandContext& context, std::string display_name) {
  if (context.port().session()) {
    return core::fail(core::AppErrorKind::ProfileSwitchRequiresLock);
  }
  HALVO_TRY_ASSIGN(auto entry, storage::create_profile_dir(context.port().base_data_dir(),
                                                           std::move(display_name)));
  HALVO_TRY(activate_profile(context, entry.id));
  return entry.id;
}

template <class Args>
std::optional<Args> args_or_reject(const shell::InvokeRequest& request,
                                   shell::Responder& responder) {
  auto args = read_args<Args>(request);
  if (!args) {
    reject_text(responder, args.error());
    return std::nullopt;
  }
  return std::move(*args);
}

// The active profile's store for a command that needs the unlocked session; the locked error
// without one.
core::Result<storage::PooledStore> unlocked_store(CommandContext& context) {
  if (!context.port().session()) {
    return core::fail(locked());
  }
  return context.stores().acquire(context.port().active_profile_location());
}

void answer_void(shell::Responder& responder, const core::Result<void>& done) {
  if (!done) {
    reject_error(responder, done.error());
    return;
  }
  resolve_null(responder);
}

}  // namespace

void init_profile(CommandContext& context, const shell::InvokeRequest& request,
                  shell::Responder& responder) {
  auto args = args_or_reject<CreateArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_started(context, responder, create_in_active(context, *args, context.lock_generation()));
}

void create_local_profile(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder) {
  auto args = args_or_reject<CreateArgs>(request, responder);
  if (!args) {
    return;
  }
  std::uint64_t generation = context.lock_generation();
  auto view = [&]() -> core::Result<StartedSession> {
    HALVO_TRY(register_and_activate(context, args->display_name));
    return create_in_active(context, *args, generation);
  }();
  answer_started(context, responder, std::move(view));
}

void prepare_local_profile_for_import(CommandContext& context, const shell::InvokeRequest& request,
                                      shell::Responder& responder) {
  auto args = args_or_reject<PrepareArgs>(request, responder);
  if (!args) {
    return;
  }
  auto id = register_and_activate(context, args->display_name);
  if (!id) {
    reject_error(responder, id.error());
    return;
  }
  resolve_with(responder, [&](codec::JsonWriter& writer) { writer.write_string(*id); });
}

void unlock_profile(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder) {
  auto args = args_or_reject<UnlockArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_started(context, responder,
                 unlock_active(context, args->master_password, context.lock_generation()));
}

void unlock_local_profile(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder) {
  auto args = args_or_reject<UnlockLocalArgs>(request, responder);
  if (!args) {
    return;
  }
  std::uint64_t generation = context.lock_generation();
  auto view = [&]() -> core::Result<StartedSession> {
    HALVO_TRY(activate_profile(context, args->profile_id));
    return unlock_active(context, args->master_password, generation);
  }();
  answer_started(context, responder, std::move(view));
}

void transform_to_decoy_profile(CommandContext& context, const shell::InvokeRequest& request,
                                shell::Responder& responder) {
  auto args = args_or_reject<DecoyArgs>(request, responder);
  if (!args) {
    return;
  }
  // Locked first, whatever follows: a failed transformation leaves the profile locked.
  context.lock();
  std::uint64_t generation = context.lock_generation();
  auto view = [&]() -> core::Result<StartedSession> {
    HALVO_TRY_ASSIGN(auto session,
                     transform_profile_to_decoy(context.port().base_data_dir(),
                                                context.port().active_profile_location(),
                                                args->duress_password));
    return start_session(context, std::move(session), generation, "");
  }();
  answer_started(context, responder, std::move(view));
}

void set_duress_password(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder) {
  auto args = args_or_reject<SetDuressArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    HALVO_TRY_ASSIGN(auto db, unlocked_store(context));
    return storage::store_duress_record(db, args->master_password, args->duress_password);
  }());
}

void change_master_password(CommandContext& context, const shell::InvokeRequest& request,
                            shell::Responder& responder) {
  auto args = args_or_reject<ChangePasswordArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    if (!context.port().session()) {
      return core::fail(locked());
    }
    std::uint64_t generation = context.lock_generation();
    const fs::path folder = context.port().active_profile_location();
    // An empty new password is refused before the old one is checked, so that the answer
    // names what is wrong with the request itself rather than a guess at the old password.
    if (args->new_password.empty()) {
      return core::fail(core::AppErrorKind::WeakPassword);
    }
    // Alone at the gate from before the old key is read until the new one is installed: no
    // message, chunk or file is sealed or opened with a key the store no longer has meanwhile.
    const storage::KeyChange change = storage::KeyGate::change(context.port().key_gate());
    HALVO_TRY_ASSIGN(auto db, storage::open_db(folder));
    HALVO_TRY_ASSIGN(auto before, storage::unlock_profile_storage(db, args->old_password));
    HALVO_TRY(write_rekey_marker(folder, args->new_password, before.storage_key.view()));
    auto after = storage::rekey_profile_storage(db, args->old_password, args->new_password);
    if (!after) {
      discard_rekey(folder);
      return core::fail(after.error());
    }
    auto resealed =
        reseal_attachment_files(folder, before.storage_key.view(), after->storage_key.view());
    // The database holds the new key whatever the files did: the session must follow it (an
    // unfinished re-seal is finished at the next unlock).
    (void)context.install_session(after->clone(), generation);
    // A stream being assembled keeps sealing under the key it started with: those transfers
    // assemble from their chunk files (re-sealed above) instead.
    storage::drop_running_assemblies();
    return resealed;
  }());
}

void clear_duress_password(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder) {
  auto args = args_or_reject<UnlockArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    HALVO_TRY_ASSIGN(auto db, unlocked_store(context));
    return storage::remove_duress_record(db, args->master_password);
  }());
}

}  // namespace halvo::api
