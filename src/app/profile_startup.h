// Start-up work on the active profile: choosing its folder, warming up its database and file
// log, and reading the close-to-tray setting for the window rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/app_error.h"

namespace halvo::app {

// The active profile's folder, or the base folder itself (logged) when the layout fails.
[[nodiscard]] std::filesystem::path resolve_active_location(const std::filesystem::path& base);

// Empties the temp folders of every profile of the data folder `base`, opens (creating and
// migrating) the active profile's database, then points the file log at its "logs" folder, on
// only when file_logging_enabled is exactly "1".
void startup_warm_up(const std::filesystem::path& base, const std::filesystem::path& location);

// The stored close_to_tray text: none when never stored (or empty); a database failure.
[[nodiscard]] core::Result<std::optional<std::string>> read_close_to_tray_text(
    const std::filesystem::path& location);

// The close button's rule: hide to the tray unless the setting reads off. Absent, unreadable
// text and a database that cannot be read all count as on.
[[nodiscard]] bool close_to_tray_on(const std::filesystem::path& location);

}  // namespace halvo::app
