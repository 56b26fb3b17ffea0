/*
 * Serves the page's commands on attachment files: a handler decodes the arguments its command has,
 * runs a body that returns a Result, and passes that Result to the responder. An upload begins in
 * begin_body, which chooses the id, creates an empty file named after it and registers it;
 * append_body then adds one decoded chunk per call, and abort_body drops the file. What lasts
 * between those calls is the temp file and the registry in the context, so an append needs an
 * earlier begin. Bodies that use the profile store check the lock or the session first. The two
 * sweeps share the upload folder and divide it by the "dl-" name prefix.
 */
#include "api/commands/attachment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "api/commands/read_snapshot.h"
#include "api/tasks/interrupted_uploads.h"
#include "api/views/message_views.h"
#include "core/base64.h"
#include "core/uuid.h"
#include "storage/attachment_actions.h"
#include "storage/attachment_export.h"
#include "storage/inbound_attachment.h"

namespace halvo::api {
namespace {

namespace fs = std::filesystem;

struct UploadIdArgs {
  std::string upload_id;
  static const codec::RecordTable<UploadIdArgs>& codec_table() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; the other argument types here do the same.
    static const codec::RecordTable<UploadIdArgs> table{
        "UploadIdArgs", {codec::field<&UploadIdArgs::upload_id>("uploadId")}};
    return table;
  }
};

// What the page says the upload is for; every member may be absent (a page that says nothing
// gets an upload that is only removed when its page goes).
struct BeginArgs {
  std::optional<std::string> chat_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> caption;
  std::optional<std::string> quoted_message_id;
  static const codec::RecordTable<BeginArgs>& codec_table() {
    static const codec::RecordTable<BeginArgs> table{
        "BeginUploadArgs",
        {codec::field<&BeginArgs::chat_id>("chatId"),
         codec::field<&BeginArgs::file_name>("fileName"),
         codec::field<&BeginArgs::mime_type>("mimeType"),
         codec::field<&BeginArgs::size_bytes>("sizeBytes"),
         codec::field<&BeginArgs::caption>("caption"),
         codec::field<&BeginArgs::quoted_message_id>("quotedMessageId")}};
    return table;
  }

  // An intent needs at least a chat and a file name; without either the upload is registered with
  // none. With chat "c1", name "a.png" and nothing else, the result holds an empty MIME type, size
  // 0 and no caption or quote. The size is only what the page states: append_body measures the
  // real file for its limit.
  [[nodiscard]] std::optional<UploadIntent> intent() const {
    if (!chat_id || !file_name) {
      return std::nullopt;
    }
    return UploadIntent{*chat_id, *file_name,       mime_type.value_or(""), size_bytes.value_or(0),
                        caption,  quoted_message_id};
  }
};

struct AppendArgs {
  std::string upload_id;
  std::string chunk_b64;
  static const codec::RecordTable<AppendArgs>& codec_table() {
    static const codec::RecordTable<AppendArgs> table{
        "AppendArgs",
        {codec::field<&AppendArgs::upload_id>("uploadId"),
         codec::field<&AppendArgs::chunk_b64>("chunkB64")}};
    return table;
  }
};

struct SaveArgs {
  std::string attachment_id;
  std::string destination_path;
  static const codec::RecordTable<SaveArgs>& codec_table() {
    static const codec::RecordTable<SaveArgs> table{
        "SaveArgs",
        {codec::field<&SaveArgs::attachment_id>("attachmentId"),
         codec::field<&SaveArgs::destination_path>("destinationPath")}};
    return table;
  }
};

// Both flags are stored on each set command, so a caller sends the whole policy and not just the
// flag that changed.
struct ReceiveSettingsArgs {
  bool media = true;
  bool other = false;
  static const codec::RecordTable<ReceiveSettingsArgs>& codec_table() {
    static const codec::RecordTable<ReceiveSettingsArgs> table{
        "ReceiveSettingsArgs",
        {codec::field<&ReceiveSettingsArgs::media>("media"),
         codec::field<&ReceiveSettingsArgs::other>("other")}};
    return table;
  }
};

struct DeniedKindsArgs {
  std::string contact_id;
  std::vector<std::string> denied;
  static const codec::RecordTable<DeniedKindsArgs>& codec_table() {
    static const codec::RecordTable<DeniedKindsArgs> table{
        "DeniedKindsArgs",
        {codec::field<&DeniedKindsArgs::contact_id>("contactId"),
         codec::field<&DeniedKindsArgs::denied>("denied")}};
    return table;
  }
};

core::AppError io_error(const std::error_code& error) {
  return core::AppError::internal(error.message());
}

// Reads errno at the moment of the call, so it must run right after the failed system call, before
// anything else can overwrite the code.
core::AppError errno_error() {
  return core::AppError::internal(std::strerror(errno));
}

fs::path upload_folder(const CommandContext& context) {
  return context.port().active_profile_location() / kUploadTempFolder;
}

// Creates the file first and registers it second, so that a registration refused because the page
// has gone can be settled like any other cut upload, with its file already in place. The returned
// id is the only handle the page gets; the path is rebuilt from it on each later call.
core::Result<std::string> begin_body(CommandContext& context, const BeginArgs& args,
                                     std::uint64_t page) {
  HALVO_TRY(require_unlocked(context));
  const fs::path folder = upload_folder(context);
  std::error_code error;
  // A folder that already exists is not an error here, so the first upload and later ones take the
  // same path.
  fs::create_directories(folder, error);
  if (error) {
    return core::fail(io_error(error));
  }
  // The id is made here and not taken from the page. A UUID holds only hex digits and hyphens, so
  // it passes the check in upload_temp_path and can't start with "dl-", the prefix by which the
  // sweeps tell exported copies from uploads.
  std::string id = core::new_uuid_v4();
  // The file holds plain bytes, hence mode 0600 from the moment it exists. O_NOFOLLOW makes the
  // open fail if the name is a symbolic link. The descriptor is closed at once because each append
  // opens the file again.
  const int fd =
      ::open((folder / id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return core::fail(errno_error());
  }
  ::close(fd);
  // A value coming back means the registration was refused; an empty one means the upload is now
  // registered and the id can be handed out.
  if (auto cut = context.uploads().begin(id, page, args.intent())) {
    // The page that asked went while this call waited: nobody will append to the upload, which
    // is settled as the page's other unfinished uploads were.
    std::vector<UploadRegistry::Cut> settled;
    settled.push_back(std::move(*cut));
    settle_cut_uploads(context, std::move(settled));
    return core::fail(core::AppError::internal("the page that began the upload has closed"));
  }
  return id;
}

// Writes all of `bytes` to the end of an existing file; the file is never created here, so an
// append after an abort fails.
core::Result<void> append_to_existing(const fs::path& path, core::ByteView bytes) {
  // Without O_CREAT a missing file fails with ENOENT, even for an empty chunk, and O_APPEND puts
  // each write at the current end of the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return core::fail(errno_error());
  }
  std::size_t done = 0;
  // One write may take fewer bytes than asked. For 10 bytes of which the first call takes 4, done
  // becomes 4 and the next call offers the remaining 6 from offset 4.
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before anything was written, so the same range is tried again.
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    // Zero counts as a failure too; going round again without progress could loop forever.
    if (wrote <= 0) {
      // The error is built before close, which may itself change errno.
      auto failure =
          wrote < 0 ? errno_error() : core::AppError::internal("failed to write whole buffer");
      ::close(fd);
      return core::fail(std::move(failure));
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Some file systems report a delayed write error only at close, so a failure here fails the
  // append as well.
  if (::close(fd) != 0) {
    return core::fail(errno_error());
  }
  return {};
}

// Checks run from cheap to costly: lock state, id, base64, then size. The file is opened for
// writing only when all have passed.
core::Result<void> append_body(CommandContext& context, const AppendArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto path,
                   upload_temp_path(context.port().active_profile_location(), args.upload_id));
  // Text that doesn't decode is answered with MessageDecryptionFailed and leaves the file as it
  // was.
  auto chunk = core::base64_decode(args.chunk_b64);
  if (!chunk) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  std::error_code error;
  const auto current = fs::file_size(path, error);
  // A size that can't be read counts as 0 just to get past the limit check; if the file is
  // missing, append_to_existing then reports it, as it never creates one.
  const std::uint64_t existing = error ? 0 : current;
  // The limit itself is allowed. With 1073741820 bytes on disk a chunk of 4 gives exactly
  // 1073741824 and is written, while a chunk of 5 gives 1073741825 and is refused. A file already
  // above the limit skips the addition and is refused as well.
  const std::uint64_t total =
      existing > kMaxAttachmentBytes ? existing : existing + chunk->size();  // no overflow
  if (total > kMaxAttachmentBytes) {
    // Once the file is gone, a later append with this id fails at open. The outcome of the removal
    // is not looked at, since the caller is told AttachmentTooLarge either way.
    fs::remove(path, error);
    return core::fail(core::AppErrorKind::AttachmentTooLarge);
  }
  return append_to_existing(path, *chunk);
}

// Needs no unlocked profile, as it touches only the registry and the temp file. The id is checked
// before it becomes part of a path.
core::Result<void> abort_body(CommandContext& context, const UploadIdArgs& args) {
  HALVO_TRY_ASSIGN(auto path,
                   upload_temp_path(context.port().active_profile_location(), args.upload_id));
  context.uploads().end(args.upload_id);
  std::error_code error;
  // Removing a file that is already gone is no error, so an abort after append_body dropped an
  // oversized upload passes this step.
  fs::remove(path, error);
  if (error) {
    return core::fail(io_error(error));
  }
  return {};
}

core::Result<void> save_body(CommandContext& context, const SaveArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  const fs::path destination(args.destination_path);
  // Only a path the user picked in this run's save dialog may be written: a page (or a script in
  // it) must not be able to drop files anywhere the user can write.
  if (!context.port().is_dialog_chosen_path(shell::FileDialog::Save, destination)) {
    return core::fail(core::AppError::internal("destination was not chosen in the save dialog"));
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  // Decrypted piece by piece straight into the file, never held whole in memory.
  HALVO_TRY(storage::stream_attachment_to_file(db, context.port().active_profile_location(),
                                               session.storage_key.view(), args.attachment_id,
                                               destination));
  // A file that existed before keeps its own mode through the truncation: the copy is the
  // user's alone and never executable.
  if (::chmod(destination.c_str(), 0600) != 0) {
    return core::fail(errno_error());
  }
  return {};
}

// The storage key is needed because the answer is the message's view, which goes back to the page
// in place of a bare success.
core::Result<storage::MessageView> delete_local_body(CommandContext& context,
                                                     const MessageIdArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::delete_attachment_local(db, context.port().active_profile_location(),
                                          session.storage_key.view(), args.message_id);
}

// Takes a full path from the page, so it must prove that the file lies directly in the upload
// folder. Both folders are resolved to canonical form and compared; the last name is left
// unresolved on purpose.
core::Result<void> delete_temp_body(CommandContext& context, const PathArgs& args) {
  std::error_code error;
  // Resolves links and requires the folder to exist; without this a profile reached through a link
  // would never compare equal to the resolved parent below.
  const fs::path folder = fs::canonical(upload_folder(context), error);
  if (error) {
    return core::fail(io_error(error));
  }
  const fs::path path(args.path);
  // Turns away a bare "a.bin", which has no parent, and a path ending in a slash, which has no
  // file name.
  if (!path.has_parent_path() || !path.has_filename()) {
    return core::fail(core::AppError::internal("attachment temp path has no parent"));
  }
  const fs::path parent = fs::canonical(path.parent_path(), error);
  if (error) {
    return core::fail(io_error(error));
  }
  const auto name = path.filename();
  // The parent test alone would let ".." through: for the upload folder followed by "/..", the
  // parent is the folder itself, yet joining the two leads to the profile directory.
  if (parent != folder || name == "." || name == "..") {
    return core::fail(
        core::AppError::internal("attachment temp path is outside the temp directory"));
  }
  // Removed by its name inside the folder itself, so a link in place of the file is removed as
  // a link and its target stays.
  fs::remove(folder / name, error);
  if (error) {
    return core::fail(io_error(error));
  }
  return {};
}

// The pair holds media first and other second, the order in which write_settings reads it.
// Swapping them would compile without a warning and exchange the two settings.
core::Result<std::pair<bool, bool>> get_settings_body(CommandContext& context) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return read_in_one_snapshot(
      db, [](storage::Storage& store) { return store.get_attachment_auto_accept(); });
}

core::Result<void> set_settings_body(CommandContext& context, const ReceiveSettingsArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  // The flags are stored as the texts "1" and "0" under these two keys, so a changed key would
  // lose touch with values saved earlier.
  HALVO_TRY(db->set_app_meta("attachment_auto_accept_media", args.media ? "1" : "0"));
  return db->set_app_meta("attachment_auto_accept_other", args.other ? "1" : "0");
}

core::Result<std::vector<std::string>> get_denied_body(CommandContext& context,
                                                       const ContactIdArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::get_named_contact_attachment_denied_kinds(db, args.contact_id);
}

// The list is passed on as it came, an empty one included.
core::Result<void> set_denied_body(CommandContext& context, const DeniedKindsArgs& args) {
  HALVO_TRY(require_unlocked(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::set_contact_attachment_denied_kinds(db, args.contact_id, args.denied);
}

// The write functions below match what answer_value expects: a JSON writer and the value of a
// successful Result.
void write_text(codec::JsonWriter& writer, const std::string& text) {
  writer.write_string(text);
}

// The keys equal those of ReceiveSettingsArgs, so the page can send back the object it has read.
void write_settings(codec::JsonWriter& writer, const std::pair<bool, bool>& settings) {
  writer.begin_object();
  writer.key("media");
  writer.write_bool(settings.first);
  writer.key("other");
  writer.write_bool(settings.second);
  writer.end_object();
}

// An empty list is written as an empty array, not as null.
void write_texts(codec::JsonWriter& writer, const std::vector<std::string>& texts) {
  writer.begin_array();
  for (const auto& text : texts) {
    writer.write_string(text);
  }
  writer.end_array();
}

}  // namespace

// Each upload path built from a page's id comes through here. As neither "." nor "/" is allowed,
// an id can't name another folder: "../x" fails on its first character, while a UUID passes. The
// ranges are spelled out so that the result doesn't depend on the locale.
core::Result<fs::path> upload_temp_path(const fs::path& profile_dir, std::string_view upload_id) {
  bool valid = !upload_id.empty();
  for (const char c : upload_id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    valid = valid && (letter || digit || c == '-');
  }
  if (!valid) {
    return core::fail(core::AppError::internal("invalid upload id"));
  }
  return profile_dir / kUploadTempFolder / std::string(upload_id);
}

void sweep_attachment_temp_copies(const fs::path& profile_dir) noexcept {
  std::error_code error;
  // A folder that doesn't exist yet ends up here as an error, which simply means there is nothing
  // to sweep.
  fs::directory_iterator entries(profile_dir / kUploadTempFolder, error);
  if (error) {
    return;
  }
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("dl-")) {
      // Each entry has its own error code, so one file that can't be removed doesn't keep the rest
      // from being tried.
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

void sweep_attachment_uploads(const fs::path& profile_dir) noexcept {
  std::error_code error;
  fs::directory_iterator entries(profile_dir / kUploadTempFolder, error);
  if (error) {
    return;
  }
  // Paths are gathered before the first removal, so the folder isn't changed while it is being
  // walked.
  std::vector<fs::path> uploads;
  for (const auto& entry : entries) {
    std::error_code ignored;
    // Subfolders and the "dl-" copies are passed over; the latter belong to
    // sweep_attachment_temp_copies.
    if (entry.is_regular_file(ignored) && !entry.path().filename().string().starts_with("dl-")) {
      uploads.push_back(entry.path());
    }
  }
  for (const auto& upload : uploads) {
    // Emptied first: the name may still be open elsewhere, the bytes should go with it.
    std::error_code ignored;
    fs::resize_file(upload, 0, ignored);
    fs::remove(upload, ignored);
  }
}

// Passes the page number on with the arguments, since the registry ties an upload to the page that
// began it.
void begin_attachment_upload(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder) {
  // When the arguments are rejected nothing more is answered here: args_or_reject has the
  // responder and deals with that case. The other handlers rely on the same rule.
  if (auto args = args_or_reject<BeginArgs>(request, responder)) {
    answer_value(responder, begin_body(context, *args, request.page), write_text);
  }
}

void append_attachment_upload(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder) {
  if (auto args = args_or_reject<AppendArgs>(request, responder)) {
    answer_void(responder, append_body(context, *args));
  }
}

void abort_attachment_upload(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder) {
  if (auto args = args_or_reject<UploadIdArgs>(request, responder)) {
    answer_void(responder, abort_body(context, *args));
  }
}

void save_attachment(CommandContext& context, const shell::InvokeRequest& request,
                     shell::Responder& responder) {
  if (auto args = args_or_reject<SaveArgs>(request, responder)) {
    answer_void(responder, save_body(context, *args));
  }
}

void delete_attachment_local(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder) {
  if (auto args = args_or_reject<MessageIdArgs>(request, responder)) {
    answer_value(responder, delete_local_body(context, *args), write_message_view);
  }
}

void delete_attachment_temp_file(CommandContext& context, const shell::InvokeRequest& request,
                                 shell::Responder& responder) {
  if (auto args = args_or_reject<PathArgs>(request, responder)) {
    answer_void(responder, delete_temp_body(context, *args));
  }
}

// The command takes no arguments, so the request goes unread and there is no rejection branch.
void get_attachment_receive_settings(CommandContext& context, const shell::InvokeRequest&,
                                     shell::Responder& responder) {
  answer_value(responder, get_settings_body(context), write_settings);
}

void set_attachment_receive_settings(CommandContext& context, const shell::InvokeRequest& request,
                                     shell::Responder& responder) {
  if (auto args = args_or_reject<ReceiveSettingsArgs>(request, responder)) {
    answer_void(responder, set_settings_body(context, *args));
  }
}

void get_contact_attachment_denied_kinds(CommandContext& context,
                                         const shell::InvokeRequest& request,
                                         shell::Responder& responder) {
  if (auto args = args_or_reject<ContactIdArgs>(request, responder)) {
    answer_value(responder, get_denied_body(context, *args), write_texts);
  }
}

void set_contact_attachment_denied_kinds(CommandContext& context,
                                         const shell::InvokeRequest& request,
                                         shell::Responder& responder) {
  if (auto args = args_or_reject<DeniedKindsArgs>(request, responder)) {
    answer_void(responder, set_denied_body(context, *args));
  }
}

}  // namespace halvo::api
