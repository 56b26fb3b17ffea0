/*
 * Carries out the page's attachment commands: it stores attachments as messages, hands out content
 * and posters, and exports files. A handler decodes its arguments, calls a body that returns a
 * Result, and writes the value or the error to the responder. The bodies require an unlocked
 * session before they open the store. New content goes through store_new_attachment_message and
 * stored content through store_attachment_copy_message; both end in store_attachment_message,
 * which chooses between a note and a sealed message. Once the message is stored the body wakes the
 * outbox for its chat, so a failed wake cannot undo the send.
 */
#include "api/tasks/attachments.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "api/commands/attachment_files.h"
#include "api/commands/body_frame.h"
#include "api/commands/common_args.h"
#include "api/commands/messages.h"
#include "api/views/event_payloads.h"
#include "api/views/message_views.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "crypto/random.h"
#include "records/envelope_json.h"
#include "storage/attachment_actions.h"
#include "storage/attachment_export.h"
#include "storage/attachment_files.h"
#include "storage/attachments.h"
#include "storage/chats.h"
#include "storage/contact_lookup.h"
#include "storage/message_insert.h"

namespace halvo::api {
namespace {

namespace fs = std::filesystem;
const core::Logger kLog{"halvo::api::commands"};

// get_attachment_bytes answers the whole content in one value; a larger file is read through the
// media server or exported, so that no command holds a large file in memory.
constexpr std::int64_t kMaxInlineAttachmentBytes = 32 * 1024 * 1024;

// The whole content travels inside the request as base64, so it is held in memory from decoding
// until the message is stored. FinalizeArgs is the counterpart for content that is already on
// disk.
struct SendArgs {
  std::string chat_id;
  std::string file_name;
  std::string mime_type;
  std::string bytes_b64;
  std::optional<std::string> caption;
  std::optional<std::string> quoted_message_id;
  static const codec::RecordTable<SendArgs>& codec_table() {
    // Built once, on the first call. The strings are the camelCase names used in the request and
    // have to change together with the page; the member names can change freely.
    static const codec::RecordTable<SendArgs> table{
        "SendAttachmentArgs",
        {codec::field<&SendArgs::chat_id>("chatId"), codec::field<&SendArgs::file_name>("fileName"),
         codec::field<&SendArgs::mime_type>("mimeType"),
         codec::field<&SendArgs::bytes_b64>("bytesB64"),
         codec::field<&SendArgs::caption>("caption"),
         codec::field<&SendArgs::quoted_message_id>("quotedMessageId")}};
    return table;
  }
};

// Names an upload instead of carrying content: upload_id leads to the temporary file, and the
// other fields mean the same as in SendArgs.
struct FinalizeArgs {
  std::string upload_id;
  std::string chat_id;
  std::string file_name;
  std::string mime_type;
  std::optional<std::string> caption;
  std::optional<std::string> quoted_message_id;
  static const codec::RecordTable<FinalizeArgs>& codec_table() {
    static const codec::RecordTable<FinalizeArgs> table{
        "FinalizeUploadArgs",
        {codec::field<&FinalizeArgs::upload_id>("uploadId"),
         codec::field<&FinalizeArgs::chat_id>("chatId"),
         codec::field<&FinalizeArgs::file_name>("fileName"),
         codec::field<&FinalizeArgs::mime_type>("mimeType"),
         codec::field<&FinalizeArgs::caption>("caption"),
         codec::field<&FinalizeArgs::quoted_message_id>("quotedMessageId")}};
    return table;
  }
};

// There is no caption here, since a forward takes its text from the source message.
struct ForwardArgs {
  std::string source_message_id;
  std::string target_chat_id;
  static const codec::RecordTable<ForwardArgs>& codec_table() {
    static const codec::RecordTable<ForwardArgs> table{
        "ForwardArgs",
        {codec::field<&ForwardArgs::source_message_id>("sourceMessageId"),
         codec::field<&ForwardArgs::target_chat_id>("targetChatId")}};
    return table;
  }
};

// Shared by the commands that read an attachment: inline bytes, poster and export.
struct AttachmentIdArgs {
  std::string attachment_id;
  static const codec::RecordTable<AttachmentIdArgs>& codec_table() {
    static const codec::RecordTable<AttachmentIdArgs> table{
        "AttachmentIdArgs", {codec::field<&AttachmentIdArgs::attachment_id>("attachmentId")}};
    return table;
  }
};

struct PosterArgs {
  std::string attachment_id;
  std::string poster_b64;
  static const codec::RecordTable<PosterArgs>& codec_table() {
    static const codec::RecordTable<PosterArgs> table{
        "PosterArgs",
        {codec::field<&PosterArgs::attachment_id>("attachmentId"),
         codec::field<&PosterArgs::poster_b64>("posterB64")}};
    return table;
  }
};

// Answer of get_attachment_bytes. write_bytes_view gives it snake_case keys, while the arguments
// of the same command are camelCase.
struct AttachmentBytesView {
  std::string bytes_b64;
  std::string mime_type;
  std::string file_name;
};

// Called for each new manifest, copies included, so a forwarded or resent attachment does not
// share a file key with the message it came from.
std::string random_file_key_b64() {
  return core::base64_encode(crypto::random_bytes(32));
}

// A missing caption and one made only of white space both become the empty string, so the code
// below has a single form of "no caption".
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(core::trim_unicode(*text)) : std::string();
}

// Seals the message for the chat's peer and stores it with its attachment row and outbox row;
// the own notes chat gets a note that is already read and no outbox row.
core::Result<storage::MessageView> store_attachment_message(
    CommandContext& context, storage::Storage& db, const storage::UnlockedSession& session,
    const storage::ChatSummary& chat, const records::AttachmentManifestWire& manifest,
    const storage::AttachmentSource& source, std::string_view caption,
    const std::optional<records::QuotedMessageWire>& quote) {
  const fs::path profile_dir = context.port().active_profile_location();
  const core::ByteView key = session.storage_key.view();
  // A note is stored without an envelope, so `quote` is not used on this path, and the callers
  // pass none for this chat. The return has to come before the peer lookup, which serves only the
  // sealed path.
  if (chat.is_self_chat) {
    return storage::insert_self_attachment_note(db, profile_dir, key, chat.id, session.public_key,
                                                caption, manifest, source);
  }
  // The peer key is optional. When it is absent, the sealing and the insert are both told so, and
  // the decision is left to them. peer_view refers to the value held in `peer`, so `peer` must
  // stay alive and unchanged until the envelope is sealed.
  HALVO_TRY_ASSIGN(auto peer, storage::direct_chat_peer_public_key(db, chat.id));
  std::optional<std::string_view> peer_view;
  if (peer) {
    peer_view = *peer;
  }
  HALVO_TRY_ASSIGN(
      auto envelope,
      records::seal_text_message(key, session.signing_key, chat.id, session.public_key, peer_view,
                                 caption, kDirectMessageEnvelopeType, quote, manifest));
  // The manifest goes two ways: inside the sealed envelope for the receiver, and to the insert
  // below for the local attachment row. Both must come from the same object, or the two sides
  // would describe different content.
  const std::string json = records::message_envelope_to_json(envelope);
  return storage::insert_outbound_attachment_message(db, profile_dir, key, chat.id,
                                                     session.public_key, peer, caption, json, quote,
                                                     manifest, source);
}

// New content, either in memory or an upload file, as a new message. The size is checked before
// the content is read.
core::Result<storage::MessageView> store_new_attachment_message(
    CommandContext& context, storage::Storage& db, const storage::UnlockedSession& session,
    const storage::ChatSummary& chat, std::string_view file_name, std::string_view mime_type,
    const std::variant<core::ByteView, fs::path>& content, std::string_view caption,
    const std::optional<std::string>& quoted_message_id) {
  // For an upload only the file's size is asked for here. A file that cannot be examined, for
  // instance because it is gone, ends as MessageDeliveryFailed and not as a size error. In both
  // forms the limit is inclusive: content of exactly kMaxAttachmentBytes passes and one byte more
  // is refused.
  if (const auto* path = std::get_if<fs::path>(&content)) {
    std::error_code error;
    const auto size = fs::file_size(*path, error);
    if (error) {
      return core::fail(core::AppErrorKind::MessageDeliveryFailed);
    }
    if (size > kMaxAttachmentBytes) {
      return core::fail(core::AppErrorKind::AttachmentTooLarge);
    }
  } else if (std::get<core::ByteView>(content).size() > kMaxAttachmentBytes) {
    return core::fail(core::AppErrorKind::AttachmentTooLarge);
  }
  // Other chat types are answered as if the chat did not exist. The own notes chat passes this
  // test too, so it reaches the note branch only while its type is "direct".
  if (chat.chat_type != "direct") {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  const core::ByteView key = session.storage_key.view();
  // The quote is resolved before a manifest is made, so a quoted message that cannot be resolved
  // ends the call with nothing stored. Only the id comes from the page; the excerpt and the author
  // are taken from the database.
  std::optional<records::QuotedMessageWire> quote;
  if (quoted_message_id) {
    HALVO_TRY_ASSIGN(auto view, build_message_quote(db, key, chat.id, *quoted_message_id));
    quote = records::QuotedMessageWire{view.message_id, view.excerpt, view.author_public_key};
  }
  // For example " image/png " becomes "image/png", and a type of blanks only becomes
  // "application/octet-stream", so the manifest does not carry an empty type.
  std::string mime(core::trim_unicode(mime_type));
  if (mime.empty()) {
    mime = "application/octet-stream";
  }
  const std::string file_key = random_file_key_b64();
  // Only the path is handed on, first to the manifest and then to the store, so this function does
  // not hold the content in memory. The file must therefore stay in place and unchanged until the
  // store call returns.
  if (const auto* path = std::get_if<fs::path>(&content)) {
    HALVO_TRY_ASSIGN(auto manifest, storage::attachment_manifest_from_file(
                                        file_name, mime, *path, file_key, kAttachmentChunkSize));
    return store_attachment_message(context, db, session, chat, manifest,
                                    storage::AttachmentPlainFile{*path}, caption,
                                    chat.is_self_chat ? std::nullopt : quote);
  }
  // A view of the caller's buffer, not a copy: the buffer has to outlive both calls below.
  const core::ByteView bytes = std::get<core::ByteView>(content);
  HALVO_TRY_ASSIGN(auto manifest, storage::attachment_manifest_from_bytes(
                                      file_name, mime, bytes, file_key, kAttachmentChunkSize));
  return store_attachment_message(context, db, session, chat, manifest,
                                  storage::AttachmentBytes{bytes}, caption,
                                  chat.is_self_chat ? std::nullopt : quote);
}

// A stored attachment as a new message with a new transfer id and file key; its stored file is
// copied as it is.
core::Result<storage::MessageView> store_attachment_copy_message(
    CommandContext& context, storage::Storage& db, const storage::UnlockedSession& session,
    const storage::ChatSummary& chat, const storage::DownloadableAttachment& stored,
    std::string_view caption) {
  if (chat.chat_type != "direct") {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  // Size, hash and chunk layout describe content that does not change, so they are taken over and
  // not worked out again. chunk_size and chunk_count belong together: 10 MiB is 10 chunks of 1 MiB
  // but 40 of 256 KiB, so taking the size from kAttachmentChunkSize and the count from the stored
  // record could give a manifest that does not fit its content.
  records::AttachmentManifestWire manifest;
  manifest.transfer_id = core::new_uuid_v4();
  manifest.file_name = stored.file_name;
  manifest.mime_type = stored.mime_type;
  manifest.media_kind = stored.media_kind;
  manifest.size_bytes = stored.size_bytes;
  manifest.sha256_b64 = stored.sha256_b64;
  manifest.file_key_b64 = random_file_key_b64();
  manifest.chunk_size = stored.chunk_size;
  manifest.chunk_count = stored.chunk_count;
  // A copy carries no quote, even when the earlier message had one.
  return store_attachment_message(context, db, session, chat, manifest,
                                  storage::AttachmentStoredBlob{stored.local_rel_path}, caption,
                                  std::nullopt);
}

// The message is already stored when this runs, so a failed wake is logged and the command still
// answers the new message. Reporting an error instead could lead the user to send it twice.
// `command` only labels the log line.
void wake_after(CommandContext& context, std::string_view command,
                const storage::MessageView& view) {
  if (auto woken = context.port().wake_outbox_for_chat(view.chat_id); !woken) {
    log_warn(kLog, "wake_outbox after " + std::string(command) + " failed",
             {{"err", woken.error()}, {"chat_id", view.chat_id}});
  }
}

core::Result<storage::MessageView> send_body(CommandContext& context, const SendArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  // Decoded before the store is opened, so malformed base64 costs no database work. It is answered
  // as MessageDecryptionFailed. `bytes` owns the content that the store call further down only
  // views.
  auto bytes = core::base64_decode(args.bytes_b64);
  if (!bytes) {
    return core::fail(core::AppErrorKind::MessageDecryptionFailed);
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto chat,
                   storage::find_chat_summary(db, session.storage_key.view(), args.chat_id));
  HALVO_TRY_ASSIGN(auto view,
                   store_new_attachment_message(context, db, session, chat, args.file_name,
                                                args.mime_type, core::ByteView(*bytes),
                                                trimmed(args.caption), args.quoted_message_id));
  wake_after(context, "send_attachment_message", view);
  return view;
}

core::Result<storage::MessageView> finalize_body(CommandContext& context,
                                                 const FinalizeArgs& args) {
  // From here the upload is this call's: a page that goes now does not settle it as well.
  context.uploads().end(args.upload_id);
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto path,
                   upload_temp_path(context.port().active_profile_location(), args.upload_id));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto chat,
                   storage::find_chat_summary(db, session.storage_key.view(), args.chat_id));
  // Kept as a Result and not unwrapped here: HALVO_TRY_ASSIGN would return at once on a failure
  // and skip the removal below. The removal must also come after this call, which reads the
  // content from `path`.
  auto stored =
      store_new_attachment_message(context, db, session, chat, args.file_name, args.mime_type, path,
                                   trimmed(args.caption), args.quoted_message_id);
  // The upload is consumed whatever the outcome; it can no longer be finalised again.
  std::error_code error;
  // The overload with an error code does not throw on a file system error, and its result is left
  // unread: the answer depends on `stored` alone.
  fs::remove(path, error);
  HALVO_TRY_ASSIGN(auto view, std::move(stored));
  wake_after(context, "finalize_attachment_upload", view);
  return view;
}

// Reads the source message, then its attachment, then the target chat, and stores the copy last,
// so a failed lookup leaves nothing behind. The caption is the source's text, trimmed.
core::Result<storage::MessageView> forward_body(CommandContext& context, const ForwardArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  const core::ByteView key = session.storage_key.view();
  HALVO_TRY_ASSIGN(auto source, storage::get_message_view(db, key, args.source_message_id));
  // A message that exists but has no attachment is answered as MessageNotFound, since there is
  // nothing to forward.
  if (!source.attachment) {
    return core::fail(core::AppErrorKind::MessageNotFound);
  }
  HALVO_TRY_ASSIGN(auto stored,
                   storage::get_downloadable_attachment(db, key, source.attachment->id));
  HALVO_TRY_ASSIGN(auto chat, storage::find_chat_summary(db, key, args.target_chat_id));
  HALVO_TRY_ASSIGN(auto view, store_attachment_copy_message(context, db, session, chat, stored,
                                                            core::trim_unicode(source.text)));
  wake_after(context, "forward_attachment_message", view);
  // Of the four commands here that make a message, only this one also emits inbox-changed. The ids
  // are those of the new message, so the event points at the target chat and not at the chat it
  // was forwarded from.
  context.port().emit("inbox-changed", inbox_changed_payload(view.chat_id, view.message_id));
  return view;
}

// The request names only the earlier message; the chat is taken from that message, so the new one
// lands in the same chat. Nothing in this body changes the earlier message.
core::Result<storage::MessageView> resend_as_new_body(CommandContext& context,
                                                      const MessageIdArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  const core::ByteView key = session.storage_key.view();
  HALVO_TRY_ASSIGN(auto earlier, storage::attachment_with_message_body(db, key, args.message_id));
  HALVO_TRY_ASSIGN(auto chat, storage::find_chat_summary(db, key, earlier.chat_id));
  // A missing body becomes an empty caption. value_or makes a temporary that lives only until the
  // end of this expression, so the trimmed text should not be moved into a string_view variable of
  // its own.
  HALVO_TRY_ASSIGN(auto view,
                   store_attachment_copy_message(context, db, session, chat, earlier.attachment,
                                                 core::trim_unicode(earlier.body.value_or(""))));
  wake_after(context, "resend_attachment_as_new", view);
  return view;
}

core::Result<AttachmentBytesView> bytes_body(CommandContext& context,
                                             const AttachmentIdArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  const core::ByteView key = session.storage_key.view();
  HALVO_TRY_ASSIGN(auto stored, storage::get_downloadable_attachment(db, key, args.attachment_id));
  // Decided from the stored size, before the content is loaded. 33,554,432 bytes still pass; as
  // base64 they grow by a third to about 44.7 million characters, and content and text are in
  // memory together while the answer is built.
  if (stored.size_bytes > kMaxInlineAttachmentBytes) {
    return core::fail(core::AppErrorKind::AttachmentTooLarge);
  }
  HALVO_TRY_ASSIGN(auto content,
                   storage::available_attachment_file(db, context.port().active_profile_location(),
                                                      key, args.attachment_id));
  // The name is cleaned with the same function as in export_body, so the page sees one form of it
  // from both commands.
  return AttachmentBytesView{core::base64_encode(content.content), std::move(content.mime_type),
                             storage::sanitize_attachment_file_name(content.file_name)};
}

// Two layers with different meanings: the Result carries a failure, the optional says whether
// there is a poster. An attachment without one is a successful answer.
core::Result<std::optional<std::string>> get_poster_body(CommandContext& context,
                                                         const AttachmentIdArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  HALVO_TRY_ASSIGN(auto poster,
                   storage::load_attachment_poster(db, context.port().active_profile_location(),
                                                   session.storage_key.view(), args.attachment_id));
  if (!poster) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(core::base64_encode(*poster));
}

core::Result<void> set_poster_body(CommandContext& context, const PosterArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  std::optional<core::Bytes> poster;
  // The length of the encoded text is tested first, so an oversized poster is not decoded at all.
  // Oversized and malformed text both leave `poster` empty and share the error below.
  if (args.poster_b64.size() <= kMaxPosterB64Bytes) {
    poster = core::base64_decode(args.poster_b64);
  }
  if (!poster) {
    return core::fail(core::AppError::internal("invalid poster base64"));
  }
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  return storage::store_attachment_poster(db, context.port().active_profile_location(),
                                          session.storage_key.view(), args.attachment_id, *poster);
}

// Writes the content to a staging file and gives it its final name only when the export has
// succeeded, so a file under the final name is not one that is still being written. The answer is
// the path, not the content.
core::Result<std::string> export_body(CommandContext& context, const AttachmentIdArgs& args) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  const fs::path profile_dir = context.port().active_profile_location();
  const fs::path folder = profile_dir / kUploadTempFolder;
  std::error_code error;
  // A folder that already exists is no error here, so the first export and later ones take the
  // same path.
  fs::create_directories(folder, error);
  if (error) {
    return core::fail(core::AppError::internal(error.message()));
  }
  // One fresh id serves both names, so two exports of the same attachment do not collide. For a
  // file called report.pdf, "dl-<id>.staging" becomes "dl-<id>-report.pdf".
  const std::string id = core::new_uuid_v4();
  const fs::path staging = folder / ("dl-" + id + ".staging");
  auto exported = storage::stream_attachment_to_file(db, profile_dir, session.storage_key.view(),
                                                     args.attachment_id, staging);
  if (!exported) {
    // A staging file of a failed export is of no use to anyone: removed at once.
    fs::remove(staging, error);
    // Answers the reason the export failed; the outcome of the removal just above is not looked
    // at.
    return core::fail(exported.error());
  }
  // The file name is known only once the export has returned, which is why the staging name does
  // without it. It comes from the stored record and becomes part of a path, so it is sanitised
  // first.
  const fs::path final_path =
      folder / ("dl-" + id + "-" + storage::sanitize_attachment_file_name(exported->file_name));
  // Both names are in the same folder, so this is a change of name and not a second copy of the
  // content.
  fs::rename(staging, final_path, error);
  if (error) {
    return core::fail(core::AppError::internal(error.message()));
  }
  return final_path.string();
}

void write_view(codec::JsonWriter& writer, const storage::MessageView& view) {
  write_message_view(writer, view);
}

void write_bytes_view(codec::JsonWriter& writer, const AttachmentBytesView& view) {
  writer.begin_object();
  writer.key("bytes_b64");
  writer.write_string(view.bytes_b64);
  writer.key("mime_type");
  writer.write_string(view.mime_type);
  writer.key("file_name");
  writer.write_string(view.file_name);
  writer.end_object();
}

// Writes null for "no poster", so the page can tell it from an error and from an empty text.
void write_optional_text(codec::JsonWriter& writer, const std::optional<std::string>& text) {
  if (text) {
    writer.write_string(*text);
  } else {
    writer.write_null();
  }
}

void write_text(codec::JsonWriter& writer, const std::string& text) {
  writer.write_string(text);
}

// The frame shared by the handlers that answer a value. Args cannot be deduced and is named at
// each call; Body and Write are deduced. `body` takes the context and the decoded arguments and
// returns a Result, and `write` is given to answer_value to put its value into JSON. When decoding
// fails, args_or_reject has already dealt with the responder, so nothing more is sent and the body
// does not run.
template <class Args, class Body, class Write>
void run(CommandContext& context, const shell::InvokeRequest& request, shell::Responder& responder,
         Body body, Write write) {
  if (auto args = args_or_reject<Args>(request, responder)) {
    answer_value(responder, body(context, *args), write);
  }
}

}  // namespace

void send_attachment_message(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder) {
  run<SendArgs>(context, request, responder, send_body, write_view);
}

void finalize_attachment_upload(CommandContext& context, const shell::InvokeRequest& request,
                                shell::Responder& responder) {
  run<FinalizeArgs>(context, request, responder, finalize_body, write_view);
}

void forward_attachment_message(CommandContext& context, const shell::InvokeRequest& request,
                                shell::Responder& responder) {
  run<ForwardArgs>(context, request, responder, forward_body, write_view);
}

void resend_attachment_as_new(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder) {
  run<MessageIdArgs>(context, request, responder, resend_as_new_body, write_view);
}

void get_attachment_bytes(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder) {
  run<AttachmentIdArgs>(context, request, responder, bytes_body, write_bytes_view);
}

void get_attachment_poster(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder) {
  run<AttachmentIdArgs>(context, request, responder, get_poster_body, write_optional_text);
}

void set_attachment_poster(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder) {
  // Does not use run, which needs a writer for a value: storing a poster yields only success or an
  // error.
  if (auto args = args_or_reject<PosterArgs>(request, responder)) {
    answer_void(responder, set_poster_body(context, *args));
  }
}

// The limit for inline answers is not applied on this path, because the content goes to a file and
// only its path is returned.
void export_attachment_to_temp(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder) {
  run<AttachmentIdArgs>(context, request, responder, export_body, write_text);
}

}  // namespace halvo::api
