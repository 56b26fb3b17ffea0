#include "api/commands/profiles.h"
#include "api/commands/body_frame.h"
#include "api/commands/call_signals.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "api/commands/invites.h"
#include "api/commands/kept_reads.h"
#include "api/file_watch.h"
#include "api/registry/answer.h"
#include "api/registry/arguments.h"
#include "api/store_read_cache.h"
#include "core/base64.h"
#include "crypto/secret.h"
#include "records/profile_extensions.h"
#include "storage/avatars.h"
#include "storage/db.h"
#include "storage/invites.h"
#include "storage/profile_cards.h"
#include "storage/profile_registry.h"

namespace halvo::api {

namespace {

struct MarkActiveArgs {
  std::string profile_id;
  static const codec::RecordTable<MarkActiveArgs>& codec_table() {
    static const codec::RecordTable<MarkActiveArgs> table{
        "MarkActiveArgs", {codec::field<&MarkActiveArgs::profile_id>("profileId")}};
    return table;
  }
};

struct DeleteProfileArgs {
  std::string profile_id;
  std::optional<std::string> master_password;
  static const codec::RecordTable<DeleteProfileArgs>& codec_table() {
    static const codec::RecordTable<DeleteProfileArgs> table{
        "DeleteProfileArgs",
        {codec::field<&DeleteProfileArgs::profile_id>("profileId"),
         codec::field<&DeleteProfileArgs::master_password>("masterPassword")}};
    return table;
  }
};

struct RenameArgs {
  std::string display_name;
  static const codec::RecordTable<RenameArgs>& codec_table() {
    static const codec::RecordTable<RenameArgs> table{
        "RenameArgs", {codec::field<&RenameArgs::display_name>("displayName")}};
    return table;
  }
};

core::AppError cannot_delete_active() {
  return core::AppError::internal("cannot delete the active profile");
}

// The last component of a folder's text, as filename() tells it (empty after a trailing
// separator), read off the text: filename() builds a path of its components on every call, and
// list_local_profiles asks at every call.
std::string_view last_component(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// The active profile folder's last component.
std::string active_folder_name(const CommandContext& context) {
  return std::string(last_component(context.port().active_profile_folder()));
}

// Whether the caller may delete the profile in `folder`: an unlocked session, or the profile's
// own master password. A folder without a database holds nothing a password protects.
core::Result<void> authorise_delete(CommandContext& context, const std::filesystem::path& folder,
                                    const std::optional<std::string>& password) {
  if (context.port().session()) {
    return {};
  }
  std::error_code ec;
  if (!std::filesystem::exists(folder / storage::kDatabaseFileName, ec)) {
    return {};
  }
  if (!password) {
    return core::fail(core::AppError(core::AppErrorKind::ProfileLocked));
  }
  HALVO_TRY_ASSIGN(auto db, storage::open_db(folder));
  HALVO_TRY_ASSIGN(bool initialised, storage::count_identities(db));
  if (!initialised) {
    return {};
  }
  HALVO_TRY(storage::unlock_profile_storage(db, *password));
  return {};
}

core::Result<void> delete_profile(CommandContext& context, const DeleteProfileArgs& args) {
  const std::filesystem::path base = context.port().base_data_dir();
  std::optional<std::filesystem::path> folder = storage::profile_folder(base, args.profile_id);
  if (!folder) {
    return core::fail(core::AppError(core::AppErrorKind::LocalProfileNotFound));
  }
  if (args.profile_id == active_folder_name(context)) {
    return core::fail(cannot_delete_active());
  }
  HALVO_TRY_ASSIGN(auto registry, storage::read_profile_registry(base));
  if (!registry) {
    return core::fail(core::AppError(core::AppErrorKind::LocalProfileNotFound));
  }
  auto& entries = registry->profiles;
  auto same_id = [&](const storage::ProfileEntry& e) { return e.id == args.profile_id; };
  if (std::none_of(entries.begin(), entries.end(), same_id)) {
    return core::fail(core::AppError(core::AppErrorKind::LocalProfileNotFound));
  }
  if (registry->active_profile_id == args.profile_id) {
    return core::fail(cannot_delete_active());
  }
  HALVO_TRY(authorise_delete(context, *folder, args.master_password));
  std::error_code ec;
  std::filesystem::remove_all(*folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::fail(core::AppError::internal("failed to delete profile dir: " + ec.message()));
  }
  std::erase_if(entries, same_id);
  return storage::write_profile_registry(base, *registry);
}

}  // namespace

namespace {

// The profile's own avatar and card as stored, decrypted: kept while the database and the
// session stay as they were (kept_reads.h), wiped when dropped (at the lock).
struct StoredProfileCard {
  std::optional<std::string> avatar_jpeg_base64;
  std::string profile_extensions_json;
  void wipe() noexcept {
    if (avatar_jpeg_base64) {
      crypto::secure_wipe(*avatar_jpeg_base64);
    }
    crypto::secure_wipe(profile_extensions_json);
  }
};

// What get_my_profile answered last under one database state and session, with the node's
// state it was made from: its peer id, its listen addresses and its relay reservations, which
// the invite's routes come from (with the helper nodes' ranks, kept at the same state). The same
// node state gives the same text, so it is answered again without a copy of the session's keys,
// a look at the kept parts or the view written anew. It holds what the answer holds (the
// decrypted avatar and card, the name): kept while unlocked only, wiped when dropped.
struct AnsweredMyProfile {
  std::optional<std::string> peer_id;
  std::vector<std::string> listen_addresses;
  ReservationRankTable reservations;
  std::string json;
  void wipe() noexcept { crypto::secure_wipe(json); }
};
constexpr std::string_view kAnsweredMyProfileSlot = "get_my_profile_answer";

core::Result<MyProfileView> build_my_profile_from(CommandContext& context,
                                                  const storage::UnlockedSession& session,
                                                  const NodeView& node) {
  HALVO_TRY_ASSIGN(
      auto card,
      read_kept<StoredProfileCard>(
          context, "get_my_profile", [&]() -> core::Result<StoredProfileCard> {
            HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
            StoredProfileCard stored;
            HALVO_TRY_ASSIGN(auto avatar, storage::get_my_avatar(db, session.storage_key.view()));
            if (avatar) {
              stored.avatar_jpeg_base64 = core::base64_encode(*avatar);
            }
            HALVO_TRY_ASSIGN(auto extensions,
                             storage::get_my_profile_extensions(db, session.storage_key.view()));
            stored.profile_extensions_json = records::profile_extensions_json(extensions);
            return stored;
          }));
  MyProfileView view;
  view.avatar_jpeg_base64 = std::move(card.avatar_jpeg_base64);
  view.profile_extensions_json = std::move(card.profile_extensions_json);
  view.display_name = session.display_name;
  view.public_id = session.public_id;
  view.public_key = session.public_key;
  view.fingerprint = session.fingerprint;
  view.listen_addresses = node.listen_addresses;
  if (node.peer_id) {
    view.peer_id = *node.peer_id;
    HALVO_TRY_ASSIGN(view.invite_string, select_invite_routes(context, session, node));
  }
  return view;
}

}  // namespace

core::Result<MyProfileView> build_my_profile(CommandContext& context,
                                             const storage::UnlockedSession& session) {
  return build_my_profile_from(context, session, context.port().node());
}

namespace {

// The registry file as stat shows it (api/file_watch.h: without the stat while its watch saw
// nothing). Every writer of the file writes a new one and renames it over the old
// (storage/profile_registry.cpp), so a written file has another inode than the one it replaced,
// which still existed when the new one was made; an edit in place moves its size or its time.
using RegistryStamp = FileState;

// The registry file of the data folder `base`, composed once per thread and folder (composing a
// path splits it into its components).
const std::string& registry_file(const std::string& base) {
  thread_local std::string folder;
  thread_local std::string file;
  if (file.empty() || folder != base) {
    file = (std::filesystem::path(base) / storage::kRegistryFileName).native();
    folder = base;
  }
  return file;
}

std::optional<RegistryStamp> registry_stamp(const std::string& file) {
  return watched_file_state(file);
}

// The last listing, with the registry file it was read from, the file's stamp (taken before it
// was read) and the active folder it was made for. The registry holds no secret (names and
// fingerprints, in the clear on disk).
struct ListedProfiles {
  std::string file;
  RegistryStamp stamp;
  std::string active;
  std::string json;
};
std::mutex g_listed_mutex;
std::optional<ListedProfiles> g_listed;  // guarded by g_listed_mutex

// What a look at the listing needs, in the order the command takes it: the active folder, then
// the file's stamp (before anything is read).
struct ListingLook {
  std::string folder;  // the active profile folder's text; `active` views its last component
  std::string_view active;
  const std::string* file = nullptr;
  std::optional<RegistryStamp> stamp;
};

ListingLook look_at_listing(const CommandContext& context) {
  ListingLook look;
  look.folder = context.port().active_profile_folder();
  look.active = last_component(look.folder);
  look.file = &registry_file(context.port().base_data_folder());
  look.stamp = registry_stamp(*look.file);
  return look;
}

// Whether the kept listing is the one `look` would read. Under g_listed_mutex.
bool listing_matches(const ListingLook& look) {
  return look.stamp && g_listed && g_listed->stamp == *look.stamp &&
         g_listed->active == look.active && g_listed->file == *look.file;
}

}  // namespace

bool local_profiles_listing_current(const CommandContext& context) {
  const ListingLook look = look_at_listing(context);
  std::lock_guard lock(g_listed_mutex);
  return listing_matches(look);
}

namespace {

// Answers with the kept listing when `look` matches it.
bool answer_from_listing(const ListingLook& look, shell::Responder& responder) {
  std::string json;
  {
    std::lock_guard lock(g_listed_mutex);
    if (!listing_matches(look)) {
      return false;
    }
    json = g_listed->json;
  }
  shell::Responder taken = std::move(responder);
  taken.resolve(std::move(json));
  return true;
}

}  // namespace

bool answer_kept_local_profiles(const CommandContext& context, shell::Responder& responder) {
  return answer_from_listing(look_at_listing(context), responder);
}

void list_local_profiles(CommandContext& context, const shell::InvokeRequest&,
                         shell::Responder& responder) {
  ListingLook look = look_at_listing(context);
  if (answer_from_listing(look, responder)) {
    return;
  }
  const std::filesystem::path base = context.port().base_data_dir();
  auto registry = storage::read_profile_registry(base);
  if (!registry) {
    reject_error(responder, registry.error());
    return;
  }
  std::vector<storage::ProfileEntry> entries;
  if (*registry) {
    entries = (*registry)->profiles;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.last_used_at.value_or("") > b.last_used_at.value_or("");
  });
  std::string json;
  {
    codec::JsonWriter writer(json);
    writer.begin_array();
    for (const auto& entry : entries) {
      write_local_profile_view(writer, entry, entry.id == look.active);
    }
    writer.end_array();
  }
  if (look.stamp) {
    std::lock_guard lock(g_listed_mutex);
    g_listed = ListedProfiles{*look.file, *look.stamp, std::string(look.active), json};
  }
  responder.resolve(std::move(json));
}

void mark_active_local_profile(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder) {
  auto args = read_args<MarkActiveArgs>(request);
  if (!args) {
    reject_text(responder, args.error());
    return;
  }
  auto done = [&]() -> core::Result<void> {
    const std::filesystem::path base = context.port().base_data_dir();
    HALVO_TRY_ASSIGN(auto registry, storage::read_profile_registry(base));
    if (!registry || std::none_of(registry->profiles.begin(), registry->profiles.end(),
                                  [&](const auto& e) { return e.id == args->profile_id; })) {
      return core::fail(core::AppError(core::AppErrorKind::LocalProfileNotFound));
    }
    registry->active_profile_id = args->profile_id;
    return storage::write_profile_registry(base, *registry);
  }();
  if (!done) {
    reject_error(responder, done.error());
    return;
  }
  resolve_null(responder);
}

void delete_local_profile(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder) {
  auto args = read_args<DeleteProfileArgs>(request);
  if (!args) {
    reject_text(responder, args.error());
    return;
  }
  if (auto done = delete_profile(context, *args); !done) {
    reject_error(responder, done.error());
    return;
  }
  resolve_null(responder);
}

void lock_profile(CommandContext& context, const shell::InvokeRequest&,
                  shell::Responder& responder) {
  end_call_for_profile_lock(context);
  context.lock();
  // Asked after the lock, so that no bridge step of the node sees the profile unlocked after
  // the withdrawal and registers again.
  context.port().withdraw_bridge_registrations();
  resolve_null(responder);
}

namespace {

// The answer kept at `key` when it was made from the same node state.
std::shared_ptr<const AnsweredMyProfile> kept_my_profile(const CommandContext& context,
                                                         const StoreReadKey& key,
                                                         const NodeView& node,
                                                         const ReservationRankTable& reservations) {
  auto kept = context.store_reads().find<AnsweredMyProfile>(kAnsweredMyProfileSlot, key);
  return kept && kept->peer_id == node.peer_id && kept->listen_addresses == node.listen_addresses &&
                 kept->reservations == reservations
             ? kept
             : nullptr;
}

}  // namespace

bool answer_kept_my_profile(const CommandContext& context, shell::Responder& responder) {
  std::optional<StoreReadKey> key = current_unlocked_store_key(context);
  if (!key) {
    return false;
  }
  const NodeView node = context.port().node();
  auto kept = kept_my_profile(context, *key, node, reservation_rank_table(node.relay_reservations));
  if (!kept) {
    return false;
  }
  shell::Responder taken = std::move(responder);
  taken.resolve(kept->json);
  return true;
}

void get_my_profile(CommandContext& context, const shell::InvokeRequest&,
                    shell::Responder& responder) {
  StoreReadCache& cache = context.store_reads();
  // The key before the session: a lock or a new session from here on makes what is answered
  // now unkeepable.
  std::optional<StoreReadKey> key = current_unlocked_store_key(context);
  NodeView node = context.port().node();
  ReservationRankTable reservations = reservation_rank_table(node.relay_reservations);
  if (key) {
    if (auto kept = kept_my_profile(context, *key, node, reservations)) {
      responder.resolve(kept->json);
      return;
    }
  }
  std::optional<storage::UnlockedSession> session = context.port().session();
  if (!session) {
    reject_error(responder, core::AppError(core::AppErrorKind::ProfileLocked));
    return;
  }
  auto view = build_my_profile_from(context, *session, node);
  if (!view) {
    reject_error(responder, view.error());
    return;
  }
  WrittenAnswer answer =
      written_answer([&](codec::JsonWriter& writer) { write_my_profile_view(writer, *view); });
  if (!answer.ok) {
    responder.reject(std::move(answer.text));
    return;
  }
  // Kept only when the invite's routes came from helper-node ranks read at this state: a failed
  // read ranks none and is read again at the next call.
  if (key && (!node.peer_id ||
              cache.find<BootstrapRankTable>(kInviteBootstrapRanksSlot, *key) != nullptr)) {
    cache.store(kAnsweredMyProfileSlot, *std::move(key),
                AnsweredMyProfile{std::move(node.peer_id), std::move(node.listen_addresses),
                                  std::move(reservations), answer.text});
  }
  responder.resolve(std::move(answer.text));
}

}  // namespace halvo::api

namespace halvo::api {

void rename_profile(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder) {
  auto args = read_args<RenameArgs>(request);
  if (!args) {
    reject_text(responder, args.error());
    return;
  }
  auto view = [&]() -> core::Result<MyProfileView> {
    std::uint64_t generation = context.lock_generation();
    std::optional<storage::UnlockedSession> session = context.port().session();
    if (!session) {
      return core::fail(core::AppErrorKind::ProfileLocked);
    }
    HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
    HALVO_TRY_ASSIGN(session->display_name,
                     storage::rename_identity(db, session->storage_key.view(), args->display_name));
    // A lock that came meanwhile stays: the new name is stored, the session is not brought back.
    if (!context.install_session(session->clone(), generation)) {
      return core::fail(core::AppErrorKind::ProfileLocked);
    }
    return build_my_profile(context, *session);
  }();
  if (!view) {
    reject_error(responder, view.error());
    return;
  }
  resolve_with(responder, [&](codec::JsonWriter& writer) { write_my_profile_view(writer, *view); });
}

}  // namespace halvo::api
