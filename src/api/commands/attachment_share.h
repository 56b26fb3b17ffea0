// share_attachment: a decrypted copy of a received or sent file under a free name in the
// profile's "shared" folder, opened with the desktop's default application.
//
// The copy is decrypted piece by piece into a staging file ("share-<uuid>.staging") beside it,
// written 0600 and never executable; its final name is claimed by an exclusive creation, so two
// shares of one file at once pick different names. The shared copies stay until the user removes
// them. A file of a type that could run code is not opened: its folder is shown instead.
#pragma once

#include <string>
#include <string_view>

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

inline constexpr std::string_view kSharedFolder = "shared";
inline constexpr int kShareNameTries = 1000;

// The name tried at step `i` (0 to 999) for a sanitised file name: the name itself, then the
// stem, " (i)" and the extension. The extension follows the last dot unless that dot is the
// first or the last character ("report (1).pdf", ".profile (1)", "name. (1)").
[[nodiscard]] std::string share_candidate_name(std::string_view safe_name, int i);

void share_attachment(CommandContext& context, const shell::InvokeRequest& request,
                      shell::Responder& responder);

}  // namespace halvo::api
