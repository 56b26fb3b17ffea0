/*
 * Parses backup requests from the page into small argument records, checks the paths they name,
 * runs the storage work and sends the outcome back as one reply. Exports first build an
 * ExportSource, either from the live session or from a local profile's own password, and then
 * write a chosen file, write a temp file or return base64 text. Imports run inside
 * import_and_lock, which holds the key gate around the replacement and ends with the profile
 * locked. Apart from the codec tables nothing is kept here between calls; the session, the dialog
 * answers and the key gate are reached through the port.
 */
#include "api/tasks/backups.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "api/commands/body_frame.h"
#include "api/commands/chosen_files.h"
#include "api/profile_temp_files.h"
#include "api/views/event_payloads.h"
#include "core/base64.h"
#include "core/text.h"
#include "core/uuid.h"
#include "crypto/storage_crypto.h"
#include "records/backup_format.h"
#include "storage/backup.h"
#include "storage/db.h"
#include "storage/identity.h"
#include "storage/key_gate.h"
#include "storage/profile_registry.h"

namespace halvo::api {
namespace {

namespace fs = std::filesystem;

// The leading dot counts: these four characters are appended to temp file names and cut off again
// when a save path is compared with the dialog's answer.
constexpr std::string_view kBackupExtension = ".hmb";

// The codec table is a function-local static, so it is built on the first call and shared by later
// ones; the records below follow the same pattern. The quoted names are the JSON keys the page
// sends, so renaming one breaks its callers, while the C++ members can be renamed freely.
struct PathArgs {
  std::string path;
  static const codec::RecordTable<PathArgs>& codec_table() {
    static const codec::RecordTable<PathArgs> table{"PathArgs",
                                                    {codec::field<&PathArgs::path>("path")}};
    return table;
  }
};

struct BytesArgs {
  std::string b64;
  static const codec::RecordTable<BytesArgs>& codec_table() {
    static const codec::RecordTable<BytesArgs> table{"BytesArgs",
                                                     {codec::field<&BytesArgs::b64>("b64")}};
    return table;
  }
};

// backup_kind is handed to the storage layer as it arrives; no value is refused here.
struct ExportArgs {
  std::string path;
  std::string backup_password;
  std::string backup_kind;
  static const codec::RecordTable<ExportArgs>& codec_table() {
    static const codec::RecordTable<ExportArgs> table{
        "ExportArgs",
        {codec::field<&ExportArgs::path>("path"),
         codec::field<&ExportArgs::backup_password>("backupPassword"),
         codec::field<&ExportArgs::backup_kind>("backupKind")}};
    return table;
  }
};

struct ExportHereArgs {
  std::string backup_password;
  std::string backup_kind;
  static const codec::RecordTable<ExportHereArgs>& codec_table() {
    static const codec::RecordTable<ExportHereArgs> table{
        "ExportHereArgs",
        {codec::field<&ExportHereArgs::backup_password>("backupPassword"),
         codec::field<&ExportHereArgs::backup_kind>("backupKind")}};
    return table;
  }
};

// There is no kind field because local profiles are exported as "full". The master password does
// double duty: it unlocks the profile's store and is also the password given to the backup.
struct LocalExportArgs {
  std::string profile_id;
  std::string master_password;
  std::string path;
  static const codec::RecordTable<LocalExportArgs>& codec_table() {
    static const codec::RecordTable<LocalExportArgs> table{
        "LocalExportArgs",
        {codec::field<&LocalExportArgs::profile_id>("profileId"),
         codec::field<&LocalExportArgs::master_password>("masterPassword"),
         codec::field<&LocalExportArgs::path>("path")}};
    return table;
  }
};

struct LocalHereArgs {
  std::string profile_id;
  std::string master_password;
  static const codec::RecordTable<LocalHereArgs>& codec_table() {
    static const codec::RecordTable<LocalHereArgs> table{
        "LocalHereArgs",
        {codec::field<&LocalHereArgs::profile_id>("profileId"),
         codec::field<&LocalHereArgs::master_password>("masterPassword")}};
    return table;
  }
};

struct ImportArgs {
  std::string path;
  std::string backup_password;
  bool confirm_overwrite = false;
  // Absent means a restore; link_flag decides which texts are accepted.
  std::optional<std::string> mode;
  static const codec::RecordTable<ImportArgs>& codec_table() {
    static const codec::RecordTable<ImportArgs> table{
        "ImportArgs",
        {codec::field<&ImportArgs::path>("path"),
         codec::field<&ImportArgs::backup_password>("backupPassword"),
         codec::field<&ImportArgs::confirm_overwrite>("confirmOverwrite"),
         codec::field<&ImportArgs::mode>("mode")}};
    return table;
  }
};

struct ImportBytesArgs {
  std::string b64;
  std::string backup_password;
  bool confirm_overwrite = false;
  std::optional<std::string> mode;
  static const codec::RecordTable<ImportBytesArgs>& codec_table() {
    static const codec::RecordTable<ImportBytesArgs> table{
        "ImportBytesArgs",
        {codec::field<&ImportBytesArgs::b64>("b64"),
         codec::field<&ImportBytesArgs::backup_password>("backupPassword"),
         codec::field<&ImportBytesArgs::confirm_overwrite>("confirmOverwrite"),
         codec::field<&ImportBytesArgs::mode>("mode")}};
    return table;
  }
};

// A file system path may hold bytes that are not UTF-8, while the reply is JSON text, hence the
// conversion.
std::string path_text(const fs::path& path) {
  return core::to_utf8_lossy(path.string());
}

// Built from the active profile's location on each call, so the folder follows a change of
// profile. Exports of other local profiles use this same folder, not one of their own.
fs::path temp_folder(const CommandContext& context) {
  return context.port().active_profile_location() / kBackupTempFolder;
}

core::Result<fs::path> make_temp_folder(const CommandContext& context) {
  const fs::path folder = temp_folder(context);
  std::error_code ec;
  // An existing folder is no error, so this can run before each use. The error_code overload
  // reports a failure through ec instead of throwing.
  fs::create_directories(folder, ec);
  if (ec) {
    return core::fail(core::AppError::internal(ec.message()));
  }
  return folder;
}

// Whether `path` names an entry directly inside the active profile's backup temp folder (both
// resolved, so ".." and links lead nowhere else).
core::Result<bool> inside_temp_folder(const CommandContext& context, const fs::path& path) {
  std::error_code ec;
  // canonical needs an existing path, so a temp folder that was never created gives an error here,
  // not false.
  const fs::path folder = fs::canonical(temp_folder(context), ec);
  if (ec) {
    return core::fail(core::AppError::internal(ec.message()));
  }
  if (!path.has_parent_path()) {
    return core::fail(core::AppError::internal("backup temp path has no parent directory"));
  }
  // Only the parent is resolved. The last component stays as written, so the file itself need not
  // exist.
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) {
    return core::fail(core::AppError::internal(ec.message()));
  }
  // The name test is needed because "temp/.." has "temp" as its parent and would pass the
  // comparison while naming the folder above. A file deeper down, such as "temp/a/b.hmb", fails
  // because its parent is "temp/a".
  return parent == folder && path.filename() != "." && path.filename() != "..";
}

// A backup file the page may have read: one the open dialog answered, or one of the temp files.
core::Result<void> require_readable_backup(const CommandContext& context, const std::string& path) {
  // Dialog answers are tried first, so a chosen file is accepted even when the temp folder does
  // not exist.
  if (context.port().is_dialog_chosen_path(shell::FileDialog::Open, fs::path(path))) {
    return {};
  }
  // An error from the folder test is treated like "not inside". The last call then decides, so the
  // page gets the dialog check's error and not one about a temp folder it never mentioned.
  auto inside = inside_temp_folder(context, fs::path(path));
  if (inside && *inside) {
    return {};
  }
  return require_dialog_path(context.port(), shell::FileDialog::Open, path);
}

// A path the save dialog answered, or that path with the backup extension the page adds when
// the user typed a name without it.
core::Result<void> require_writable_backup(const CommandContext& context, const std::string& path) {
  // For "/docs/copy.hmb" the last four characters are cut and "/docs/copy" is looked up among the
  // save dialog's answers. The strict size comparison keeps a bare ".hmb" from being looked up as
  // an empty path. Just one extension is removed, so "/docs/copy.hmb.hmb" matches only an answer
  // of "/docs/copy.hmb".
  const bool added_extension =
      path.size() > kBackupExtension.size() && path.ends_with(kBackupExtension) &&
      context.port().is_dialog_chosen_path(
          shell::FileDialog::Save, fs::path(path.substr(0, path.size() - kBackupExtension.size())));
  if (added_extension) {
    return {};
  }
  return require_dialog_path(context.port(), shell::FileDialog::Save, path);
}

// The returned callback holds a reference to the port and must not outlive it. The callers here
// use it only while their own export call is running.
storage::BackupProgress progress_sink(AppPort& port) {
  return [&port](std::string_view stage, std::uint64_t done, std::uint64_t total) {
    port.emit("backup-export-progress", backup_export_progress_payload(stage, done, total));
  };
}

void answer_metadata(shell::Responder& responder,
                     const core::Result<records::BackupMetadata>& meta) {
  answer_value(responder, meta, [](codec::JsonWriter& writer, const records::BackupMetadata& m) {
    // kdf_params holds only what the JSON reader built, so it can always be written.
    (void)records::write_backup_metadata(writer, m);
  });
}

void answer_text(shell::Responder& responder, const core::Result<std::string>& text) {
  answer_value(responder, text,
               [](codec::JsonWriter& writer, const std::string& t) { writer.write_string(t); });
}

// A missing mode and "restore" both give false, "link" gives true, and other texts, the empty one
// included, are an error. Both import commands call this first, so a bad mode is refused before a
// file is read or the key gate is taken.
core::Result<bool> link_flag(const std::optional<std::string>& mode) {
  if (!mode || *mode == "restore") {
    return false;
  }
  if (*mode == "link") {
    return true;
  }
  return core::fail(core::AppError::internal("unknown backup import mode: " + *mode));
}

// The profile being exported: its store, folder and header texts.
struct ExportSource {
  storage::Storage db;
  fs::path folder;
  storage::BackupOwner owner;
};

// Needs an unlocked profile: the session supplies the owner texts, and without one the store is
// not opened at all. The connection is a new one, separate from those used elsewhere.
core::Result<ExportSource> active_source(const CommandContext& context) {
  auto session = context.port().session();
  if (!session) {
    return core::fail(core::AppErrorKind::ProfileLocked);
  }
  const fs::path folder = context.port().active_profile_location();
  HALVO_TRY_ASSIGN(auto db, storage::open_db(folder));
  return ExportSource{std::move(db), folder, {session->public_id, session->display_name}};
}

// Opens a registered local profile with its own master password, without touching the active
// profile, its session or its node.
core::Result<ExportSource> local_source(const CommandContext& context, std::string_view profile_id,
                                        std::string_view master_password) {
  const fs::path base = context.port().base_data_dir();
  HALVO_TRY_ASSIGN(auto entry, storage::find_profile_entry(base, profile_id));
  // An unregistered id and an entry whose id yields no folder both end in LocalProfileNotFound. A
  // failure to read the registry is passed on as its own error by the line above.
  auto folder = entry ? storage::profile_folder(base, entry->id) : std::nullopt;
  if (!folder) {
    return core::fail(core::AppErrorKind::LocalProfileNotFound);
  }
  HALVO_TRY_ASSIGN(auto db, storage::open_db(*folder));
  // A wrong password stops here, before an export has begun. The session returned is a local
  // value: its two owner texts are copied out and it is dropped, never being handed to the port.
  HALVO_TRY_ASSIGN(auto session, storage::unlock_profile_storage(db, master_password));
  return ExportSource{std::move(db), *folder, {session.public_id, session.display_name}};
}

core::Result<void> export_to(CommandContext& context, ExportSource source, const std::string& path,
                             std::string_view password, std::string_view kind) {
  return storage::export_backup_file(source.db, source.folder, fs::path(path), password,
                                     source.owner, kind, progress_sink(context.port()));
}

// The source arrives as a function so that the folder is made first: if that fails, no store is
// opened and no password is tried. The fresh UUID keeps exports running at the same time from
// writing to one file. The path is returned only after the export has succeeded.
core::Result<std::string> export_to_temp(CommandContext& context,
                                         const std::function<core::Result<ExportSource>()>& open,
                                         std::string_view password, std::string_view kind) {
  HALVO_TRY_ASSIGN(auto folder, make_temp_folder(context));
  const fs::path file = folder / (core::new_uuid_v4() + std::string(kBackupExtension));
  HALVO_TRY_ASSIGN(auto source, open());
  HALVO_TRY(storage::export_backup_file(source.db, source.folder, file, password, source.owner,
                                        kind, progress_sink(context.port())));
  return path_text(file);
}

core::Result<std::string> serialize(CommandContext& context, ExportSource source,
                                    std::string_view password, std::string_view kind) {
  auto sink = progress_sink(context.port());
  HALVO_TRY_ASSIGN(auto archive, storage::collect_backup_payload(source.db, source.folder, password,
                                                                 source.owner, kind, sink));
  // Counts the raw archive bytes, not the text sent: an archive of 3000 bytes reports 3000 of
  // 3000, though its base64 form has 4000 characters. It is sent before the encoding, so the page
  // can see "done" before the reply arrives.
  sink("done", archive.size(), archive.size());
  return core::base64_encode(archive);
}

// Replaces the active profile's data and locks it. The key gate is held alone from before the
// replacement until the lock, so nothing is sealed under the replaced profile's key into the
// imported one meanwhile.
template <class Replace>
core::Result<void> import_and_lock(CommandContext& context, Replace replace) {
  const fs::path folder = context.port().active_profile_location();
  // Declared before the store so that it is destroyed after it: the connection is already closed
  // when the gate is released. Moving this line below open_db would reverse that.
  const storage::KeyChange change = storage::KeyGate::change(context.port().key_gate());
  HALVO_TRY_ASSIGN(auto db, storage::open_db(folder));
  // A failed replacement returns here, so lock() is skipped and the session stays as it was. Only
  // success invalidates the key in use.
  HALVO_TRY(replace(db, folder));
  context.lock();
  return {};
}

}  // namespace

void inspect_backup(CommandContext& context, const shell::InvokeRequest& request,
                    shell::Responder& responder) {
  auto args = args_or_reject<PathArgs>(request, responder);
  // args_or_reject is given the responder and answers bad arguments itself, so the handlers just
  // return; answering here would be a second reply.
  if (!args) {
    return;
  }
  // The lambda is called on the spot. HALVO_TRY returns from the enclosing function, so inside it
  // a failure becomes the Result passed to the answer helper, where in the handler itself it would
  // leave the request unanswered.
  answer_metadata(responder, [&]() -> core::Result<records::BackupMetadata> {
    HALVO_TRY(require_readable_backup(context, args->path));
    return storage::inspect_backup(fs::path(args->path));
  }());
}

// No path is checked because no file is opened; the bytes come with the request. Text that is not
// valid base64 is reported as a damaged backup, not as an internal error.
void inspect_backup_bytes(CommandContext&, const shell::InvokeRequest& request,
                          shell::Responder& responder) {
  auto args = args_or_reject<BytesArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_metadata(responder, [&]() -> core::Result<records::BackupMetadata> {
    auto bytes = crypto::decode_base64_std(args->b64);
    if (!bytes) {
      return core::fail(core::AppErrorKind::BackupIntegrityFailed);
    }
    return storage::read_backup_file(*bytes);
  }());
}

// Creates the folder but only makes up the file's name; the file does not exist when the path is
// returned. Its place directly inside the temp folder is what lets a later import, inspection or
// delete accept it.
void create_backup_import_temp_file(CommandContext& context, const shell::InvokeRequest&,
                                    shell::Responder& responder) {
  answer_text(responder, [&]() -> core::Result<std::string> {
    HALVO_TRY_ASSIGN(auto folder, make_temp_folder(context));
    return path_text(folder / ("import-" + core::new_uuid_v4() + std::string(kBackupExtension)));
  }());
}

void delete_backup_temp_file(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder) {
  auto args = args_or_reject<PathArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    // Dialog answers do not count here: a file the user picked can be read by an import but not
    // deleted by this command.
    HALVO_TRY_ASSIGN(bool inside, inside_temp_folder(context, fs::path(args->path)));
    if (!inside) {
      return core::fail(
          core::AppError::internal("backup temp path is outside the export temp directory"));
    }
    std::error_code ec;
    // fs::remove also deletes an empty directory, so directories are refused first. symlink_status
    // looks at a link itself, not its target, and remove likewise deletes just the link.
    if (fs::is_directory(fs::symlink_status(args->path, ec))) {
      return core::fail(core::AppError::internal("backup temp path is a directory"));
    }
    // Removing a file that is already gone sets no error, so repeating a delete succeeds as long
    // as the temp folder exists. The call also overwrites whatever the status check left in ec.
    fs::remove(args->path, ec);
    if (ec) {
      return core::fail(core::AppError::internal(ec.message()));
    }
    return {};
  }());
}

void export_backup(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder) {
  auto args = args_or_reject<ExportArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    // The session is checked before the path, so a locked profile answers ProfileLocked whatever
    // path was sent.
    HALVO_TRY_ASSIGN(auto source, active_source(context));
    HALVO_TRY(require_writable_backup(context, args->path));
    return export_to(context, std::move(source), args->path, args->backup_password,
                     args->backup_kind);
  }());
}

void export_backup_temp_file(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder) {
  auto args = args_or_reject<ExportHereArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_text(responder, [&]() -> core::Result<std::string> {
    // active_source makes the same check, but export_to_temp calls it only after creating the
    // folder. Asking first keeps a locked profile from gaining a temp folder.
    if (!context.port().session()) {
      return core::fail(core::AppErrorKind::ProfileLocked);
    }
    return export_to_temp(
        context, [&] { return active_source(context); }, args->backup_password, args->backup_kind);
  }());
}

void serialize_backup(CommandContext& context, const shell::InvokeRequest& request,
                      shell::Responder& responder) {
  auto args = args_or_reject<ExportHereArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_text(responder, [&]() -> core::Result<std::string> {
    HALVO_TRY_ASSIGN(auto source, active_source(context));
    return serialize(context, std::move(source), args->backup_password, args->backup_kind);
  }());
}

void export_local_profile_backup(CommandContext& context, const shell::InvokeRequest& request,
                                 shell::Responder& responder) {
  auto args = args_or_reject<LocalExportArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    // The path is checked before the profile is opened, so a refused path costs no unlock attempt.
    HALVO_TRY(require_writable_backup(context, args->path));
    HALVO_TRY_ASSIGN(auto source, local_source(context, args->profile_id, args->master_password));
    return export_to(context, std::move(source), args->path, args->master_password, "full");
  }());
}

void export_local_profile_backup_temp_file(CommandContext& context,
                                           const shell::InvokeRequest& request,
                                           shell::Responder& responder) {
  auto args = args_or_reject<LocalHereArgs>(request, responder);
  if (!args) {
    return;
  }
  // No path check is needed, since the file name is generated. The lambda refers to args, which is
  // fine because it is called before export_to_temp returns.
  answer_text(
      responder,
      export_to_temp(
          context, [&] { return local_source(context, args->profile_id, args->master_password); },
          args->master_password, "full"));
}

// Needs neither a path nor an active session: the given password alone opens the store. The
// archive and its base64 text are both in memory for a moment, so large profiles cost more than
// twice their archive size.
void serialize_local_profile_backup(CommandContext& context, const shell::InvokeRequest& request,
                                    shell::Responder& responder) {
  auto args = args_or_reject<LocalHereArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_text(responder, [&]() -> core::Result<std::string> {
    HALVO_TRY_ASSIGN(auto source, local_source(context, args->profile_id, args->master_password));
    return serialize(context, std::move(source), args->master_password, "full");
  }());
}

void import_backup(CommandContext& context, const shell::InvokeRequest& request,
                   shell::Responder& responder) {
  auto args = args_or_reject<ImportArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    HALVO_TRY_ASSIGN(bool link, link_flag(args->mode));
    // Mode and path are settled before import_and_lock, so a refused request neither takes the key
    // gate nor locks the profile.
    HALVO_TRY(require_readable_backup(context, args->path));
    return import_and_lock(context, [&](storage::Storage& db, const fs::path& folder) {
      return storage::import_backup_file(db, folder, fs::path(args->path), args->backup_password,
                                         args->confirm_overwrite, link);
    });
  }());
}

void import_backup_bytes(CommandContext& context, const shell::InvokeRequest& request,
                         shell::Responder& responder) {
  auto args = args_or_reject<ImportBytesArgs>(request, responder);
  if (!args) {
    return;
  }
  answer_void(responder, [&]() -> core::Result<void> {
    HALVO_TRY_ASSIGN(bool link, link_flag(args->mode));
    // Decoding also comes before the gate, so unreadable text leaves the profile unlocked and
    // untouched.
    auto bytes = crypto::decode_base64_std(args->b64);
    if (!bytes) {
      return core::fail(core::AppErrorKind::BackupIntegrityFailed);
    }
    // Base64 takes four characters for three bytes, so a 30 MB archive arrives as 40 MB of text
    // that is useless once decoded. clear() alone would keep the allocation; shrink_to_fit asks
    // for it to be given back before the replacement needs memory of its own.
    args->b64.clear();
    args->b64.shrink_to_fit();
    return import_and_lock(context, [&](storage::Storage& db, const fs::path& folder) {
      return storage::replace_profile_data(db, folder, *bytes, args->backup_password,
                                           args->confirm_overwrite, link);
    });
  }());
}

}  // namespace halvo::api
