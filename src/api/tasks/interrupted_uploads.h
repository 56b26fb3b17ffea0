// Settling the chunked uploads of a page that went away (closed, reloaded or cut off) in the
// middle of a file: each upload's temporary file, the file's plain bytes so far, is removed at
// once; where the page said what the upload was for and the profile is unlocked, the message is
// kept in its chat as failed with its caption (storage/message_insert.h), and "inbox-changed"
// tells the other pages. The work runs on the blocking pool as background work of the context.
#pragma once

#include <cstdint>
#include <vector>

#include "api/context.h"
#include "api/upload_registry.h"

namespace halvo::api {

// `page` is the number the shell gave the page's calls (shell::InvokeRequest::page).
void settle_closed_page(CommandContext& context, std::uint64_t page);

// Settles uploads already taken out of the registry (UploadRegistry::begin hands back one whose
// page had closed before it began).
void settle_cut_uploads(CommandContext& context, std::vector<UploadRegistry::Cut> cut);

}  // namespace halvo::api
