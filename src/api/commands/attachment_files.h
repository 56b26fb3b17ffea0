// The bodies of the commands that move attachment files between the user's disk and the
// profile, and of the receive policy: the chunked upload (begin, append, abort), saving a
// received file to a path the user chose in the save dialog, removing the local copy, removing
// a temp file of the upload folder, the automatic-acceptance settings and each contact's
// denied kinds.
//
// No body holds more than one decoded upload chunk or one export piece in memory. Files the
// bodies write are created 0600 and never executable.
#pragma once

#include <filesystem>
#include <string_view>

#include "api/context.h"
#include "core/app_error.h"
#include "shell/shell.h"

namespace halvo::api {

inline constexpr std::string_view kUploadTempFolder = "attachment-upload-temp";
inline constexpr std::uint64_t kMaxAttachmentBytes = 1073741824;

// The upload's temp file inside the profile's upload folder; Internal "invalid upload id" for an
// id that is empty or holds anything but ASCII letters, digits and "-".
[[nodiscard]] core::Result<std::filesystem::path> upload_temp_path(
    const std::filesystem::path& profile_dir, std::string_view upload_id);

// Removes the decrypted copies that export_attachment_to_temp left in the profile's upload
// folder ("dl-" files, finished or staging); uploads in progress stay. Failures are ignored.
// Run at lock, at exit and at the next start, so that no plaintext copy outlives its use.
void sweep_attachment_temp_copies(const std::filesystem::path& profile_dir) noexcept;

// Removes the uploads of the profile's upload folder: the plain bytes of files the page was
// sending when the program ended or the profile was locked. Run where no upload can go on: at
// the start, before the page can begin one, at lock (appending needs the session) and at exit.
// Failures are ignored.
void sweep_attachment_uploads(const std::filesystem::path& profile_dir) noexcept;

void begin_attachment_upload(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
void append_attachment_upload(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder);
void abort_attachment_upload(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
void save_attachment(CommandContext& context, const shell::InvokeRequest& request,
                     shell::Responder& responder);
void delete_attachment_local(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
void delete_attachment_temp_file(CommandContext& context, const shell::InvokeRequest& request,
                                 shell::Responder& responder);
void get_attachment_receive_settings(CommandContext& context, const shell::InvokeRequest& request,
                                     shell::Responder& responder);
void set_attachment_receive_settings(CommandContext& context, const shell::InvokeRequest& request,
                                     shell::Responder& responder);
void get_contact_attachment_denied_kinds(CommandContext& context,
                                         const shell::InvokeRequest& request,
                                         shell::Responder& responder);
void set_contact_attachment_denied_kinds(CommandContext& context,
                                         const shell::InvokeRequest& request,
                                         shell::Responder& responder);

}  // namespace halvo::api
