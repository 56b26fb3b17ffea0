#include "storage/profile_registry_rebuild.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "storage/db.h"
#include "storage/text_bounds.h"

namespace halvo::storage {
namespace {

namespace fs = std::filesystem;

const core::Logger kLog{"halvo::storage::profile_registry"};

struct FolderFacts {
  ProfileEntry entry;
  std::optional<fs::file_time_type> written;  // the newest of the database and its WAL
};

std::string compact_utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  const std::size_t size = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(text, size);
}

// A free name beside the registry for the damaged file.
fs::path damaged_copy_name(const fs::path& data_dir) {
  const std::string base = std::string(kDamagedRegistryPrefix) + compact_utc_now();
  fs::path candidate = data_dir / base;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = data_dir / (base + "-" + std::to_string(n));
  }
  return candidate;
}

std::optional<fs::file_time_type> write_time(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0) {
    return std::nullopt;
  }
  const auto time = fs::last_write_time(file, ec);
  if (ec) {
    return std::nullopt;
  }
  return time;
}

std::optional<std::string> first_text(sqlite3* db, const char* sql, int column) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  std::optional<std::string> value;
  if (sqlite3_step(statement) == SQLITE_ROW &&
      sqlite3_column_type(statement, column) == SQLITE_TEXT) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    value = std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  }
  sqlite3_finalize(statement);
  return value;
}

// Fills the entry from the plain-text rows of the database, opened read-only so that a damaged
// or empty file is neither changed nor given a schema. Whatever cannot be read stays unset.
void read_database_facts(const fs::path& file, ProfileEntry& entry) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    return;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto hint =
          first_text(db, "SELECT value FROM app_meta WHERE key = 'profile_display_name_hint'", 0)) {
    entry.display_name = clip_display_name(*hint);
  }
  entry.fingerprint = first_text(db, "SELECT fingerprint FROM identities LIMIT 1", 0);
  if (auto created = first_text(db, "SELECT created_at FROM identities LIMIT 1", 0);
      created && core::parse_rfc3339(*created)) {
    entry.created_at = *created;
  }
  sqlite3_close_v2(db);
}

std::vector<FolderFacts> scan_profile_folders(const fs::path& data_dir) {
  std::vector<FolderFacts> found;
  std::error_code ec;
  fs::directory_iterator it(data_dir / kProfilesFolderName, ec);
  if (ec) {
    return found;
  }
  for (const auto& item : it) {
    const std::string name = item.path().filename().string();
    // A symbolic link is no profile folder: the registry never names one.
    if (!is_profile_id(name) || !item.is_directory(ec) || item.is_symlink(ec)) {
      continue;
    }
    FolderFacts facts;
    facts.entry = new_profile_entry("");
    facts.entry.id = name;
    const fs::path database = item.path() / kDatabaseFileName;
    facts.written = write_time(database);
    const auto wal = write_time(item.path() / (std::string(kDatabaseFileName) + "-wal"));
    if (wal && (!facts.written || *wal > *facts.written)) {
      facts.written = wal;
    }
    if (write_time(database)) {
      read_database_facts(database, facts.entry);
    }
    found.push_back(std::move(facts));
  }
  std::sort(found.begin(), found.end(),
            [](const FolderFacts& a, const FolderFacts& b) { return a.entry.id < b.entry.id; });
  return found;
}

}  // namespace

core::Result<ProfileRegistry> rebuild_profile_registry(const fs::path& data_dir,
                                                       std::string_view cause) {
  const fs::path damaged = data_dir / kRegistryFileName;
  const fs::path kept = damaged_copy_name(data_dir);
  std::error_code ec;
  fs::rename(damaged, kept, ec);
  if (ec) {
    return core::fail(
        core::AppError::internal("failed to keep the damaged profile registry: " + ec.message()));
  }

  std::vector<FolderFacts> folders = scan_profile_folders(data_dir);
  ProfileRegistry registry;
  registry.registry_version = 1;
  const FolderFacts* active = nullptr;
  for (const auto& folder : folders) {
    if (active == nullptr ||
        (folder.written && (!active->written || *folder.written > *active->written))) {
      active = &folder;
    }
    registry.profiles.push_back(folder.entry);
  }
  if (active != nullptr) {
    registry.active_profile_id = active->entry.id;
  }
  HALVO_TRY(write_profile_registry(data_dir, registry));
  core::log_warn(kLog, "profile registry was damaged; rebuilt it from the profile folders",
                 {{"cause", cause},
                  {"damaged_copy", kept},
                  {"profiles", registry.profiles.size()},
                  {"active", registry.active_profile_id}});
  return registry;
}

}  // namespace halvo::storage
