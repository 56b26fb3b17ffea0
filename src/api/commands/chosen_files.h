// Reading and writing a user's file at a path the page names. The page is not trusted with the
// file system: a path counts only when the shell's file dialog of the matching kind gave it in
// this run, and only a regular file is read or written, never through a link in its place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "shell/file_dialog.h"

namespace halvo::api {

class AppPort;

// Fails unless the dialog of this kind gave exactly this path during this run.
[[nodiscard]] core::Result<void> require_dialog_path(const AppPort& port, shell::FileDialog dialog,
                                                     const std::string& path);

// Writes `text` to a path the save dialog gave: created with mode 0600, or truncated when it is
// an existing regular file.
[[nodiscard]] core::Result<void> write_chosen_file(const AppPort& port, const std::string& path,
                                                   std::string_view text);

// Reads at most `limit` + 1 bytes of a path the open dialog gave, so that a caller can refuse a
// file over its limit without loading it whole.
[[nodiscard]] core::Result<std::string> read_chosen_file(const AppPort& port,
                                                         const std::string& path,
                                                         std::size_t limit);

}  // namespace halvo::api
