/*
 * Fetches a signed release manifest, decides whether it can be believed and records the outcome
 * for later display. The quiet check applies the on/off switch and the waiting time, then hands
 * over to the full check, which downloads, parses, verifies the signature, refuses older releases,
 * picks a download address and only then stores the results. The status functions read those
 * stored rows back without any network access. The database rows are the only link between a check
 * and a later status query, so the order in which they are written matters.
 */
#include "api/update_check.h"

#include <curl/curl.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <random>

#include "api/http_reason_phrase.h"
#include "codec/json_writer.h"
#include "core/base64.h"
#include "core/c_handle.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "core/version.h"
#include "crypto/random.h"
#include "crypto/signature.h"
#include "p2p/base/https_client.h"

namespace halvo::api {

namespace {

const core::Logger kLog("halvo_messenger_lib::update_check");

// First line of the signed text. The signer must produce the same bytes, so changing this string
// makes every existing signature fail.
constexpr std::string_view kSigningHeader = "halvo-update-manifest-v1";
constexpr std::size_t kMaxManifestBytes = 16384;
constexpr std::int64_t kQuietInterval = 259200;  // three days
constexpr std::int64_t kQuietSpread = 21600;     // six hours either way

core::AppError check_failed(std::string detail) {
  return core::AppError(core::AppErrorKind::UpdateCheckFailed, std::move(detail));
}

std::int64_t system_now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// Draws a whole number of seconds from -21600 to 21600, both ends included. The engine is seeded
// from the crypto random source on each call, so installations do not share a sequence and their
// checks spread out over time.
std::int64_t random_spread() {
  std::uint64_t seed = 0;
  crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof(seed)));
  std::mt19937_64 engine(seed);
  return std::uniform_int_distribution<std::int64_t>(-kQuietSpread, kQuietSpread)(engine);
}

// The signed text uses a line feed to end a line and a tab to part the columns of a platform row.
// A value holding either could pass for further fields, so such a manifest gets no text at all.
bool has_separator(std::string_view value) {
  return value.find('\n') != std::string_view::npos || value.find('\t') != std::string_view::npos;
}

using Url = core::CHandle<CURLU, curl_url_cleanup>;

// Copies one part of a parsed address. libcurl allocates the text, so it is released with
// curl_free once copied. A part the address lacks makes curl_url_get fail and comes back as none,
// which the caller relies on to detect a user or password.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string out(text);
  curl_free(text);
  return out;
}

bool url_acceptable(std::string_view text, const std::vector<std::string>& allowed_hosts) {
  Url url(curl_url());
  if (!url) {
    return false;
  }
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  // The flag lets addresses with schemes unknown to libcurl parse as well; the scheme test below
  // is what limits them to https. No default scheme is requested, so a text without one fails
  // here.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return false;
  }
  // A missing scheme compares unequal to "https" and is refused too. User and password are refused
  // by mere presence, because text before an @ can look like the host to a reader.
  if (url_part(url.get(), CURLUPART_SCHEME) != "https" || url_part(url.get(), CURLUPART_USER) ||
      url_part(url.get(), CURLUPART_PASSWORD)) {
    return false;
  }
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) {
    return false;
  }
  // Only the host taken from the address is lower-cased, not the allowed entries, so those must be
  // listed in lower case.
  for (char& c : *host) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (const auto& allowed : allowed_hosts) {
    // The dot test keeps look-alike names out. For the allowed "halvo.app" (9 characters),
    // "dl.halvo.app" (12) has a dot at index 12 - 9 - 1 = 2 and passes, while "nothalvo.app" has a
    // "t" there and is refused. The size test demands at least one character before the dot.
    if (*host == allowed || (host->size() > allowed.size() + 1 && host->ends_with(allowed) &&
                             (*host)[host->size() - allowed.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::string download_address(const records::Manifest& manifest, const UpdateSource& source) {
  std::optional<std::string> candidate;
  // The store address of this platform wins over the general download address, which is used when
  // the platform has no entry or its entry names no store.
  if (auto entry = manifest.platforms.find(source.platform);
      entry != manifest.platforms.end() && entry->second.store_url) {
    candidate = entry->second.store_url;
  } else if (manifest.download_url) {
    candidate = manifest.download_url;
  }
  if (!candidate) {
    // The fallback page is returned without the host check, here and below, so the source must
    // name one fit to offer.
    return source.fallback_page;
  }
  // A refused candidate gives the fallback page; the other candidate is not tried.
  return update_url_allowed(*candidate, source.allowed_hosts).value_or(source.fallback_page);
}

// A missing row, or text that is not entirely a number such as "12x", counts as 0. The quiet check
// then sees a last check in 1970 and is due at once on a normally set clock.
std::int64_t stored_seconds(const std::optional<std::string>& text) {
  if (!text) {
    return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  return ec == std::errc() && end == text->data() + text->size() ? value : 0;
}

}  // namespace

UpdateSource builtin_update_source() {
  UpdateSource source;
  source.manifest_url = "https://halvo.app/releases/latest.json";
  source.fallback_page = "https://halvo.app";
  // The build setting HALVO_RELEASE_KEY (src/api/CMakeLists.txt); empty unless a release build
  // names the key its manifests are signed with.
  source.verification_key = HALVO_RELEASE_KEY;
  source.allowed_hosts = {"halvo.app", "flathub.org", "snapcraft.io", "apps.gnome.org"};
  source.platform = "linux";
  source.now = &system_now;
  source.jitter = &random_spread;
  return source;
}

bool update_checks_configured(const UpdateSource& source) noexcept {
  return !source.verification_key.empty();
}

// An unreadable text on either side gives false, so it neither announces an update nor keeps a new
// manifest from replacing an unreadable stored version.
bool update_is_newer(std::string_view latest, std::string_view current) {
  auto a = parse_release_version(latest);
  auto b = parse_release_version(current);
  return a && b && compare_release_versions(*a, *b) > 0;
}

std::optional<std::string> update_url_allowed(std::string_view url,
                                              const std::vector<std::string>& allowed_hosts) {
  if (url_acceptable(url, allowed_hosts)) {
    return std::string(url);
  }
  core::log_warn(kLog, "update manifest url rejected", {{"url", url}});
  return std::nullopt;
}

// Builds the text in a fixed field order that the signer must match byte for byte. An absent
// optional value is written as empty, so a manifest without a publication time gives the line
// "published_at=". A manifest field that is not added here is not covered by the signature.
std::optional<std::string> update_manifest_text(const records::Manifest& manifest) {
  std::string text;
  bool clean = true;
  auto field = [&](std::string_view key, std::string_view value) {
    clean = clean && !has_separator(value);
    text.append(key).append("=").append(value).append("\n");
  };
  text.append(kSigningHeader).append("\n");
  field("schema", std::to_string(manifest.schema));
  field("version", manifest.version);
  field("published_at", manifest.published_at.value_or(""));
  field("download_url", manifest.download_url.value_or(""));
  // The map is ordered by the bytes of the platform name.
  for (const auto& row : records::manifest_platform_rows(manifest.platforms)) {
    for (std::string_view value : {std::string_view(row.platform), std::string_view(row.file),
                                   std::string_view(row.sha256), std::string_view(row.store_url)}) {
      clean = clean && !has_separator(value);
    }
    text.append("platform=").append(row.platform);
    text.append("\tfile=").append(row.file);
    text.append("\tsize=").append(row.size);
    text.append("\tsha256=").append(row.sha256);
    text.append("\tstore_url=").append(row.store_url).append("\n");
  }
  if (!clean) {
    return std::nullopt;
  }
  return text;
}

bool update_manifest_signature_valid(std::string_view key, std::string_view sig,
                                     const records::Manifest& manifest) {
  auto text = update_manifest_text(manifest);
  auto key_bytes = core::base64_decode(key);
  auto sig_bytes = core::base64_decode(sig);
  // Lengths are checked before the call: a key or signature that is not base64 or has the wrong
  // size counts as invalid, as does a manifest without a canonical text.
  if (!text || !key_bytes || key_bytes->size() != crypto::kEd25519PublicKeySize || !sig_bytes ||
      sig_bytes->size() != crypto::kEd25519SignatureSize) {
    return false;
  }
  return crypto::verify_ed25519_signature(*key_bytes, core::as_bytes(*text), *sig_bytes);
}

core::Result<void> update_manifest_check(storage::Storage& db, const UpdateSource& source) {
  // Without a release key no manifest could be trusted: the update host is not contacted.
  if (!update_checks_configured(source)) {
    return core::fail(check_failed("update checks are not set up for this build"));
  }
  HALVO_TRY_ASSIGN(auto etag, db.get_app_meta("update_manifest_etag"));
  p2p::HttpCall call;
  call.url = source.manifest_url;
  call.post = false;
  // Asks for the ETag of the answer, which comes back in `captured` and is stored at the end of a
  // successful check.
  call.captured_header = "etag";
  const std::string version(core::kVersion);
  call.headers = {"Accept: application/json", "X-Halvo-Client: " + version,
                  "User-Agent: Halvo/" + version + " (" + source.platform + ")"};
  if (etag) {
    call.headers.push_back("If-None-Match: " + *etag);
  }
  p2p::HttpsSettings settings;
  settings.max_answer_bytes = kMaxManifestBytes;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.total_timeout = std::chrono::seconds(10);
  settings.ca_file = source.ca_file;
  p2p::HttpsFailure failure;
  auto answer = p2p::http_call(call, settings, &failure);
  if (!answer) {
    if (failure.too_large) {
      return core::fail(check_failed("response too large"));
    }
    return core::fail(check_failed("request failed: " + answer.error().detail()));
  }
  // Read once, after the answer has arrived, so the time stored is that of the completed request.
  const std::int64_t now = source.now();
  // "Not modified" answers only a conditional request; to a request that named no ETag it says
  // nothing about the release and fails as any other unexpected status.
  if (answer->status == 304 && etag) {
    // The stored version and address still hold, so only the check time moves. This starts a new
    // waiting period for the quiet check.
    return db.set_app_meta("update_last_check_at", std::to_string(now));
  }
  if (answer->status != 200) {
    std::string detail = "http status " + std::to_string(answer->status);
    if (auto reason = http_reason_phrase(answer->status); !reason.empty()) {
      detail.append(" ").append(reason);
    }
    return core::fail(check_failed(std::move(detail)));
  }
  // Parsing has to come before verification because the signature covers the text rebuilt from the
  // parsed fields, not the bytes received. Nothing from the manifest may be stored until the
  // signature check below has passed.
  auto manifest = records::Manifest::deserialize(answer->body);
  if (!manifest) {
    return core::fail(check_failed("manifest is not valid json"));
  }
  if (manifest->schema != 1) {
    return core::fail(
        check_failed("unsupported manifest schema " + std::to_string(manifest->schema)));
  }
  // A version that does not parse could not be ranked, and the comparison with the newest one seen
  // would then let it through.
  if (!parse_release_version(manifest->version)) {
    return core::fail(check_failed("manifest version unparseable"));
  }
  if (!manifest->sig) {
    return core::fail(check_failed("manifest is not signed"));
  }
  if (!update_manifest_signature_valid(source.verification_key, *manifest->sig, *manifest)) {
    return core::fail(check_failed("manifest signature does not verify"));
  }
  // A signed manifest stays valid for ever, so a replayed older one would hide a newer release
  // already seen: the newest version seen only moves forward.
  HALVO_TRY_ASSIGN(auto newest, db.get_app_meta("update_latest_version"));
  // An equal version passes, so a manifest reissued for the same release can still change the
  // download address.
  if (newest && update_is_newer(*newest, manifest->version)) {
    core::log_warn(kLog, "update manifest older than the newest seen refused",
                   {{"version", manifest->version}, {"newest", *newest}});
    return core::fail(check_failed("manifest older than the newest one seen"));
  }
  const std::string url = download_address(*manifest, source);
  HALVO_TRY(db.set_app_meta("update_latest_version", manifest->version));
  HALVO_TRY(db.set_app_meta("update_latest_url", url));
  HALVO_TRY(db.set_app_meta("update_last_check_at", std::to_string(now)));
  // Stored last, and only for an accepted manifest. If it were saved earlier, a refused manifest
  // or a failed write above could be answered with 304 next time and count as a successful check,
  // though its release was never recorded. An answer without an ETag leaves the old one in place.
  if (answer->captured) {
    HALVO_TRY(db.set_app_meta("update_manifest_etag", *answer->captured));
  }
  core::log_info(kLog, "update check completed", {{"latest", manifest->version}});
  return {};
}

core::Result<void> quiet_update_check(storage::Storage& db, const UpdateSource& source) {
  if (!update_checks_configured(source)) {
    return {};
  }
  HALVO_TRY_ASSIGN(auto enabled, db.get_app_meta("update_auto_check"));
  // Only the exact text "0" switches the check off; a missing row means on.
  if (enabled.value_or(std::string()) == "0") {
    return {};
  }
  HALVO_TRY_ASSIGN(auto last, db.get_app_meta("update_last_check_at"));
  // The spread is drawn anew on each call. With a last check at 1000000 the due time falls between
  // 1237600 and 1280800.
  const std::int64_t due = stored_seconds(last) + kQuietInterval + source.jitter();
  if (source.now() < due) {
    return {};
  }
  // A failed check leaves the last check time alone, so no new three-day wait begins. Whatever
  // error it returns, one from the database included, is logged and goes no further; only the
  // reads above can fail this function.
  auto checked = update_manifest_check(db, source);
  if (!checked) {
    core::log_info(kLog, "quiet update check failed; will retry next unlock",
                   {{"error", checked.error()}});
  }
  return {};
}

core::Result<UpdateCheckStatus> update_check_status(storage::Storage& db,
                                                    const UpdateSource& source) {
  UpdateCheckStatus status;
  status.current_version = std::string(core::kVersion);
  status.checks_configured = update_checks_configured(source);
  HALVO_TRY_ASSIGN(status.latest_version, db.get_app_meta("update_latest_version"));
  HALVO_TRY_ASSIGN(status.update_url, db.get_app_meta("update_latest_url"));
  HALVO_TRY_ASSIGN(auto last, db.get_app_meta("update_last_check_at"));
  // Unlike the quiet check, which takes 0 for a missing or malformed time, the status leaves it
  // unset so that it is shown as unknown.
  if (last) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(last->data(), last->data() + last->size(), value);
    if (ec == std::errc() && end == last->data() + last->size()) {
      status.last_checked_at = value;
    }
  }
  HALVO_TRY_ASSIGN(auto auto_check, db.get_app_meta("update_auto_check"));
  status.auto_check_enabled = auto_check.value_or(std::string()) != "0";
  // Worked out afresh against the running version instead of being stored, so it turns false once
  // the program has been upgraded to the recorded release, without another check.
  status.update_available =
      status.latest_version && update_is_newer(*status.latest_version, core::kVersion);
  return status;
}

std::string update_check_status_json(const UpdateCheckStatus& status) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("current_version");
  w.write_string(status.current_version);
  w.key("latest_version");
  // Absent values are written as null, here and below, so the object has the same keys in every
  // case.
  status.latest_version ? w.write_string(*status.latest_version) : w.write_null();
  w.key("update_available");
  w.write_bool(status.update_available);
  w.key("update_url");
  status.update_url ? w.write_string(*status.update_url) : w.write_null();
  w.key("last_checked_at");
  status.last_checked_at ? w.write_int(*status.last_checked_at) : w.write_null();
  w.key("auto_check_enabled");
  w.write_bool(status.auto_check_enabled);
  w.key("checks_configured");
  w.write_bool(status.checks_configured);
  w.end_object();
  return out;
}

}  // namespace halvo::api
