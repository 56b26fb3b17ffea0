/*
 * Finds the active profile's folder, prepares it at start-up and answers the close-button
 * question. A failed layout, database or setting read is logged or replaced by a default; only
 * read_close_to_tray_text hands its error to the caller. Each function that needs the database
 * opens its own local handle, so they share no connection.
 */
#include "app/profile_startup.h"

#include "api/profile_temp_files.h"
#include "core/file_log.h"
#include "core/log.h"
#include "storage/db.h"
#include "storage/profile_registry.h"
#include "storage/settings.h"

namespace halvo::app {

namespace {
const core::Logger kLog{"halvo::app::lib"};
}

std::filesystem::path resolve_active_location(const std::filesystem::path& base) {
  core::Result<std::filesystem::path> location = storage::resolve_profile_layout(base);
  if (!location) {
    log_error(kLog, "profile layout failed; using base data dir", {{"err", location.error()}});
    return base;
  }
  return *location;
}

void startup_warm_up(const std::filesystem::path& base, const std::filesystem::path& location) {
  // Decrypted copies, the plain bytes of uploads and the backups a crashed or closed run left
  // behind go before anything else runs, in every profile of the data folder.
  api::sweep_data_dir_temp_files(base, location);
  core::Result<storage::Storage> db = storage::open_db(location);
  if (!db) {
    log_warn(kLog, "startup schema warm-up failed", {{"err", db.error()}});
    // The flag cannot be read without the database, so the log gets its folder but stays off.
    core::configure_file_log_target(location / "logs", false);
    return;
  }
  core::Result<std::optional<std::string>> flag =
      storage::get_non_empty_app_meta(*db, "file_logging_enabled");
  // Checked left to right: the read succeeded, a value is stored, and only then is it
  // dereferenced. A stored "true" leaves the log off.
  bool enabled = flag && flag->has_value() && **flag == "1";
  core::configure_file_log_target(location / "logs", enabled);
}

core::Result<std::optional<std::string>> read_close_to_tray_text(
    const std::filesystem::path& location) {
  core::Result<storage::Storage> db = storage::open_db(location);
  if (!db) {
    return core::fail(db.error());
  }
  return storage::get_non_empty_app_meta(*db, "close_to_tray");
}

bool close_to_tray_on(const std::filesystem::path& location) {
  core::Result<std::optional<std::string>> text = read_close_to_tray_text(location);
  if (!text || !text->has_value()) {
    return true;
  }
  // The first star unwraps the result, the second the optional, both checked above; the argument
  // true is the fallback for text that does not parse.
  return storage::parse_bool_setting(**text, true);
}

}  // namespace halvo::app
