/*
 * Clears up after uploads that lost their page: the temporary file goes, and a failed message
 * stays where one can be built. A page's uploads are taken out of the registry first and passed on
 * as a list, which one background job then owns and works through. For each upload the file comes
 * before the message, so a locked profile or a store error costs the message but not the removal.
 * A failure is logged and the loop goes on.
 */
#include "api/tasks/interrupted_uploads.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "api/commands/attachment_files.h"
#include "api/commands/body_frame.h"
#include "api/commands/messages.h"
#include "api/views/event_payloads.h"
#include "core/log.h"
#include "core/text.h"
#include "storage/chats.h"
#include "storage/contact_lookup.h"
#include "storage/message_insert.h"

namespace halvo::api {
namespace {

namespace fs = std::filesystem;

const core::Logger kLog{"halvo::api::commands"};

// Fetches session and store anew for each upload, so a lock that comes while the list is being
// worked through fails the messages still to come, and the caller logs each of them.
core::Result<storage::MessageView> keep_failed_message(CommandContext& context,
                                                       const UploadIntent& intent) {
  HALVO_TRY_ASSIGN(auto session, require_session(context));
  HALVO_TRY_ASSIGN(auto db, open_profile_store(context));
  const core::ByteView key = session.storage_key.view();
  HALVO_TRY_ASSIGN(auto chat, storage::find_chat_summary(db, key, intent.chat_id));
  // The steps below know one recipient at most, so a chat of another type is refused as
  // ChatNotFound.
  if (chat.chat_type != "direct") {
    return core::fail(core::AppErrorKind::ChatNotFound);
  }
  // Stays empty for the self chat, which has no peer to look up. In other direct chats a failed
  // lookup ends the call and no message is kept.
  std::optional<std::string> recipient;
  if (!chat.is_self_chat) {
    HALVO_TRY_ASSIGN(auto peer, storage::direct_chat_peer_public_key(db, chat.id));
    recipient = std::move(peer);
  }
  storage::InterruptedUpload upload;
  upload.chat_id = chat.id;
  upload.file_name = intent.file_name;
  upload.mime_type = std::string(core::trim_unicode(intent.mime_type));
  upload.size_bytes = intent.size_bytes;
  // A missing caption becomes the empty string, so the kept message does not tell it from an empty
  // one.
  upload.caption = intent.caption ? std::string(core::trim_unicode(*intent.caption)) : "";
  if (intent.quoted_message_id && !chat.is_self_chat) {
    // A quote that no longer reads is left out rather than losing the message.
    if (auto quote = build_message_quote(db, key, chat.id, *intent.quoted_message_id)) {
      upload.quote =
          records::QuotedMessageWire{quote->message_id, quote->excerpt, quote->author_public_key};
    }
  }
  return storage::insert_interrupted_upload_message(db, key, session.public_key, recipient, upload);
}

}  // namespace

void settle_closed_page(CommandContext& context, std::uint64_t page) {
  settle_cut_uploads(context, context.uploads().take_page(page));
}

void settle_cut_uploads(CommandContext& context, std::vector<UploadRegistry::Cut> cut) {
  // A page without running uploads ends here, and no background work is reserved for it.
  if (cut.empty()) {
    return;
  }
  auto work = context.reserve_background();
  // The list is moved into the job because the caller's vector is gone by the time it runs. The
  // context is held by reference and must outlive the job.
  work.start([&context, cut = std::move(cut)] {
    const fs::path dir = context.port().active_profile_location();
    for (const auto& upload : cut) {
      if (auto path = upload_temp_path(dir, upload.upload_id)) {
        // With an error_code a failed removal does not throw out of the job. A file that is
        // already gone sets no error and so is not logged.
        std::error_code error;
        fs::remove(*path, error);
        if (error) {
          log_warn(kLog, "the file of an interrupted upload could not be removed",
                   {{"err", error.message()}});
        }
      }
      if (!upload.intent) {
        continue;
      }
      auto kept = keep_failed_message(context, *upload.intent);
      if (!kept) {
        log_warn(kLog, "the message of an interrupted upload could not be kept",
                 {{"err", kept.error()}});
        continue;
      }
      log_info(kLog, "upload cut off by its page; its message is kept as failed",
               {{"message_id", kept->message_id}});
      context.port().emit("inbox-changed", inbox_changed_payload(kept->chat_id, kept->message_id));
    }
  });
}

}  // namespace halvo::api
