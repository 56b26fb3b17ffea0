/*
 * Performs one blocking HTTPS POST with a JSON body and returns the status, body and Date header
 * of the answer. Each call builds its own libcurl handle, lets write_body and read_header fill a
 * Collector on the caller's stack, and then sorts the outcome into too large, transport failure,
 * refused status or answer. Redirects and proxies are switched off and the body is capped while it
 * arrives. Calls share no state apart from libcurl's one-time global set-up.
 */
#include "p2p/https/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace halvo::p2p {
namespace {

// libcurl's global set-up must run once before any handle is made; it is not safe to race.
void init_curl_once() {
  static std::once_flag once;
  // Concurrent first callers block inside call_once until the set-up has finished, so none of them
  // goes on to create a handle too early.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
// libcurl keeps a pointer to a header list and does not copy it, so the owner must live until the
// transfer has ended.
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Filled by the two callbacks during a single transfer. `over_cap` records that write_body itself
// stopped the transfer, which the libcurl code alone does not tell. With the default cap of 0 the
// first non-empty piece is refused, so the cap must be set beforehand.
struct Collector {
  std::size_t cap = 0;
  std::string body;
  bool over_cap = false;
  std::optional<std::string> date;
};

// libcurl calls this once per piece of the body. The size is tested before appending, so the body
// never grows past the cap: with a cap of 100 and 60 bytes held, a piece of 40 fits exactly, while
// one of 50 sets over_cap and leaves the 60 as they were.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& collector = *static_cast<Collector*>(user);
  const std::size_t n = size * count;
  if (collector.body.size() + n > collector.cap) {
    collector.over_cap = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  collector.body.append(data, n);
  return n;
}

// Accepts tab and 0x20 to 0x7E. Empty text passes too, so a Date header without a value gives an
// empty string and not a missing date.
bool visible_ascii_or_tab(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// Called once per header line, the status line included. The data is not null-terminated, hence
// the view with an explicit length. The last Date line wins.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& collector = *static_cast<Collector*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  constexpr std::string_view kName = "date:";
  if (line.size() >= kName.size()) {
    // Just the first five characters are lowered, as header names ignore case: "DATE: x" matches
    // and yields "x".
    std::string lowered(line.substr(0, kName.size()));
    std::ranges::transform(lowered, lowered.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    if (lowered == kName) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      // An unusable value also clears a date taken from an earlier line, so nothing outdated is
      // reported.
      if (visible_ascii_or_tab(value))
        collector.date = std::string(value);
      else
        collector.date.reset();
    }
  }
  // A header block starts again after a 1xx interim answer; a Date from it is not the answer's.
  if (line.starts_with("HTTP/"))
    collector.date.reset();
  // Any other count would make libcurl abort the transfer.
  return n;
}

// Prefers the detailed text from the error buffer and falls back to the generic one for the code.
// The buffer must start out zeroed, since libcurl may leave it untouched.
core::AppError curl_failure(CURLcode code, const char* detail) {
  const std::string_view text =
      detail[0] != '\0' ? std::string_view(detail) : std::string_view(curl_easy_strerror(code));
  return core::AppError::internal(fmt::format("HTTPS request failed: {}", text));
}

}  // namespace

// Blocks the calling thread until the answer is in or a time limit strikes. `failure` may be null;
// otherwise it is reset first, so no value from an earlier call survives. The body is not copied
// and has to stay valid throughout.
core::Result<HttpsAnswer> https_post_json(const std::string& url, std::string_view body,
                                          const HttpsSettings& settings, HttpsFailure* failure) {
  HttpsFailure ignored;
  HttpsFailure& kind = failure != nullptr ? *failure : ignored;
  kind = HttpsFailure{};
  if (!url.starts_with("https://"))
    return core::fail(core::AppError::internal("HTTPS request refused: not an https:// URL"));
  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    return core::fail(core::AppError::internal("HTTPS client could not be built"));
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers)
    return core::fail(core::AppError::internal("HTTPS client could not be built"));
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  curl_slist* with_expect = curl_slist_append(headers.get(), "Expect:");
  // A failed append leaves the old list intact and still owned by `headers`. On success it returns
  // the same head, so ownership does not change.
  if (!with_expect)
    return core::fail(core::AppError::internal("HTTPS client could not be built"));

  Collector collector;
  collector.cap = settings.max_answer_bytes;
  char error_text[CURL_ERROR_SIZE] = {};

  bool ok = true;
  // Gathers the results of all options in one flag; after a failure the rest are still set, but
  // the request is never performed.
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text));
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  // An empty proxy switches off every proxy, the environment's (https_proxy, ALL_PROXY) included.
  set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(settings.connect_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(settings.max_answer_bytes)));
  set(curl_easy_setopt(h, CURLOPT_POST, 1L));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
  set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &read_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector));
  // Clearing CAPATH takes the default certificate directory out, so the roots come from the given
  // file.
  if (settings.ca_file) {
    const std::string ca = settings.ca_file->string();
    set(curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str()));  // libcurl copies the text
    set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  if (!ok)
    return core::fail(core::AppError::internal("HTTPS client could not be built"));

  const CURLcode code = curl_easy_perform(h);
  // Must precede the general failure test, because a stop by write_body arrives as a plain write
  // error. The libcurl code covers sizes announced in advance, over_cap those that show up while
  // reading.
  if (collector.over_cap || code == CURLE_FILESIZE_EXCEEDED)
    return core::fail(core::AppError::internal(
        fmt::format("HTTPS answer is larger than {} bytes", settings.max_answer_bytes)));
  if (code != CURLE_OK) {
    kind.timeout = code == CURLE_OPERATION_TIMEDOUT;
    // A time-out before the connection stood counts as a connect failure too.
    curl_off_t connected_us = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
    kind.connect = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                   code == CURLE_COULDNT_RESOLVE_PROXY ||
                   (code == CURLE_OPERATION_TIMEDOUT && connected_us == 0);
    return core::fail(curl_failure(code, error_text));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Set for refused statuses alone; after a transport failure the field keeps its default, which
  // lets the caller tell the two apart.
  if (status >= 300)
    kind.status = status;
  if (status >= 300 && status < 400)
    return core::fail(core::AppError::internal(
        fmt::format("HTTPS answer is a redirect (status {}), which is not followed", status)));
  if (status >= 400)
    return core::fail(core::AppError::internal(fmt::format("HTTPS answer has status {}", status)));
  return HttpsAnswer{status, std::move(collector.body), std::move(collector.date)};
}

}  // namespace halvo::p2p
