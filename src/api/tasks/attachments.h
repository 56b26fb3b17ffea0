// The asynchronous attachment commands: sending a new attachment message (base64 content or a
// finished chunked upload), sending a stored attachment again or into another chat, reading an
// attachment's content and its video poster, storing a poster, and exporting a decrypted copy
// into the profile's upload folder. Each runs on the blocking pool with its own store
// connection; the four sending commands wake the outbox for the new message's chat.
#pragma once

#include <cstdint>

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

inline constexpr std::int64_t kAttachmentChunkSize = 262144;
// A poster is a small still image; larger inputs are refused before they are decoded.
inline constexpr std::size_t kMaxPosterB64Bytes = 8 * 1024 * 1024;

void send_attachment_message(CommandContext& context, const shell::InvokeRequest& request,
                             shell::Responder& responder);
void finalize_attachment_upload(CommandContext& context, const shell::InvokeRequest& request,
                                shell::Responder& responder);
void forward_attachment_message(CommandContext& context, const shell::InvokeRequest& request,
                                shell::Responder& responder);
void resend_attachment_as_new(CommandContext& context, const shell::InvokeRequest& request,
                              shell::Responder& responder);
void get_attachment_bytes(CommandContext& context, const shell::InvokeRequest& request,
                          shell::Responder& responder);
void get_attachment_poster(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder);
void set_attachment_poster(CommandContext& context, const shell::InvokeRequest& request,
                           shell::Responder& responder);
void export_attachment_to_temp(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder);

}  // namespace halvo::api
