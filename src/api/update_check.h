// The signed update check: one JSON release manifest fetched over HTTPS, trusted only when its
// Ed25519 signature over a canonical text verifies with the release key, and its result kept in
// the profile's `app_meta` rows (latest version, download address, last check time, ETag and
// the automatic-check switch). Nothing is downloaded or run: the result is a version text and a
// web address the user may open, and the address must be https on an allowed host.
//
// Blocking (HTTPS, database): run on the blocking pool. No state is kept in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/commands/release_version.h"
#include "core/app_error.h"
#include "records/update_manifest.h"
#include "storage/db.h"

namespace halvo::api {

// Where the manifest comes from and what it is checked against. The program's own values are
// built in (builtin_update_source), its release key being a build setting; tests point it at a
// local server with their own key.
struct UpdateSource {
  std::string manifest_url;
  // The download address whenever the manifest offers no acceptable one.
  std::string fallback_page;
  // The release-signing public key, 32 bytes in standard base64 with padding (as
  // scripts/release-key prints it); empty: this build does no update checks.
  std::string verification_key;
  // Download addresses must be on one of these hosts or a subdomain of one.
  std::vector<std::string> allowed_hosts;
  // The platform entry whose store address is offered; part of the User-Agent.
  std::string platform;
  // Trust only this CA bundle (tests); none: the system's trust store.
  std::optional<std::filesystem::path> ca_file;
  // Unix seconds now (0 before 1970), and the spread added to the quiet check's interval.
  std::function<std::int64_t()> now;
  std::function<std::int64_t()> jitter;
};

[[nodiscard]] UpdateSource builtin_update_source();
// Whether the source names a release key; without one nothing is fetched.
[[nodiscard]] bool update_checks_configured(const UpdateSource& source) noexcept;

// True when both parse and `current` ranks strictly below `latest`.
[[nodiscard]] bool update_is_newer(std::string_view latest, std::string_view current);

// The address as received when it is an absolute https URL without user or password whose
// host (lower-cased) is an allowed host or ends with "." and one; else none (logged).
[[nodiscard]] std::optional<std::string> update_url_allowed(
    std::string_view url, const std::vector<std::string>& allowed_hosts);

// The canonical text the signature covers; none when a value or platform name holds a line
// feed or a tab.
[[nodiscard]] std::optional<std::string> update_manifest_text(const records::Manifest& manifest);
// True only when `sig` is a valid signature of the canonical text under `key`.
[[nodiscard]] bool update_manifest_signature_valid(std::string_view key, std::string_view sig,
                                                   const records::Manifest& manifest);

// The full check now. UpdateCheckFailed with the failure's detail ("update checks are not set
// up for this build" without a release key, before any request); database errors unchanged.
// A failed check writes nothing, so the previous result stays. A 304 answer counts only when
// the request named the stored ETag; a verified manifest older than the newest version stored
// is refused (and logged), so a replayed old manifest cannot hide a newer release.
[[nodiscard]] core::Result<void> update_manifest_check(storage::Storage& db,
                                                       const UpdateSource& source);
// The quiet background check: nothing without a release key, when switched off ("0") or not
// yet due (three days plus the jitter since the last check); a failed check is only logged.
// Database errors returned.
[[nodiscard]] core::Result<void> quiet_update_check(storage::Storage& db,
                                                    const UpdateSource& source);

struct UpdateCheckStatus {
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::string> update_url;
  std::optional<std::int64_t> last_checked_at;
  bool auto_check_enabled = true;
  // Whether this build names a release key (update_checks_configured).
  bool checks_configured = true;
};

[[nodiscard]] core::Result<UpdateCheckStatus> update_check_status(storage::Storage& db,
                                                                  const UpdateSource& source);
// {current_version, latest_version, update_available, update_url, last_checked_at,
// auto_check_enabled, checks_configured}
[[nodiscard]] std::string update_check_status_json(const UpdateCheckStatus& status);

}  // namespace halvo::api
