/*
 * Runs one blocking libcurl transfer per call and turns its outcome into an answer or a sorted
 * failure. http_call checks the URL scheme, builds a fresh handle, and lets libcurl feed body and
 * header bytes through two callbacks into a Collector on its own stack. https_post_json sits on
 * top: it accepts https only, reuses http_call, and turns statuses from 300 up into errors. Option
 * failures are gathered in one flag that is tested before the transfer starts, so no request goes
 * out half configured.
 */
#include "p2p/base/https_client.h"

#include "core/active_proxy.h"
#include "core/c_handle.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace halvo::p2p {
namespace {

// libcurl's global set-up must run once before any handle is made; it is not safe to race.
void init_curl_once() {
  // Later calls pass straight through, while threads arriving during the first call wait until it
  // has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = core::CHandle<CURL, curl_easy_cleanup>;
using Slist = core::CHandle<curl_slist, curl_slist_free_all>;

// Lives for one transfer and is reached from both callbacks through their user pointer.
// `captured_name` is a view into the HttpCall, which must therefore outlive the transfer.
struct Collector {
  std::size_t cap = 0;
  std::string body;
  bool over_cap = false;
  std::optional<std::string> date;
  std::string_view captured_name;  // lower-case; none when empty
  std::optional<std::string> captured;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& collector = *static_cast<Collector*>(user);
  const std::size_t n = size * count;
  // A chunk that would pass the cap is dropped whole: with a cap of 10 and 8 bytes held, 3 more
  // give 11 and stop the transfer, while 2 more fit exactly.
  if (collector.body.size() + n > collector.cap) {
    collector.over_cap = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  collector.body.append(data, n);
  return n;
}

bool visible_ascii_or_tab(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// The value of header line `line` when its name is `name` (lower-case), blanks before the value
// removed; a value with a byte other than a tab or visible ASCII reads as absent.
std::optional<std::optional<std::string>> header_value(std::string_view line,
                                                       std::string_view name) {
  // The size test comes first so that the index stays in range. The colon must follow the name
  // directly: for "date", "Date: x" has it at index 4, whereas "Date-X: y" has '-' there and is no
  // match.
  if (line.size() <= name.size() || line[name.size()] != ':')
    return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = line[i];
    if ((c >= 'A' && c <= 'Z' ? char(c + 32) : c) != name[i])
      return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  // The outer optional says whether the name matched, the inner one whether the value is usable. A
  // matching line with an unusable value therefore clears a value kept from an earlier line.
  if (!visible_ascii_or_tab(value))
    return std::optional<std::string>{};
  return std::optional<std::string>{std::string(value)};
}

std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& collector = *static_cast<Collector*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // libcurl passes the line with its ending; left on, the CR or LF would fail the visible-ASCII
  // test and make every value read as absent.
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  if (auto date = header_value(line, "date"))
    collector.date = std::move(*date);
  if (!collector.captured_name.empty()) {
    if (auto value = header_value(line, collector.captured_name))
      collector.captured = std::move(*value);
  }
  // A header block starts again after a 1xx interim answer; its headers are not the answer's.
  if (line.starts_with("HTTP/")) {
    // With a tunnelling proxy, the reply to CONNECT passes through here as well, and the status
    // line of the real answer clears what that reply left behind.
    collector.date.reset();
    collector.captured.reset();
  }
  // Returning any other count would make libcurl abort the transfer, so lines that match nothing
  // are still reported as consumed.
  return n;
}

std::string curl_failure_text(CURLcode code, const char* detail) {
  // The buffer starts zeroed, so an empty first byte means libcurl wrote no detail and the general
  // text for the code is used.
  return detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

}  // namespace

core::Result<HttpsAnswer> http_call(const HttpCall& call, const HttpsSettings& settings,
                                    HttpsFailure* failure) {
  HttpsFailure ignored;
  HttpsFailure& kind = failure != nullptr ? *failure : ignored;
  // Cleared before the first exit, so a caller may reuse one HttpsFailure without seeing flags
  // from an earlier call.
  kind = HttpsFailure{};
  const bool https = call.url.starts_with("https://");
  if (!https && !(call.plain_http && call.url.starts_with("http://")))
    return core::fail(core::AppError::internal("request refused: not an allowed URL scheme"));
  init_curl_once();
  Easy easy(curl_easy_init());
  if (!easy)
    return core::fail(core::AppError::internal("client could not be built"));
  CURL* h = easy.get();

  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  Slist headers(curl_slist_append(nullptr, "Expect:"));
  bool ok = headers != nullptr;
  auto add_header = [&](const std::string& line) {
    // Once `ok` is false nothing more is appended. Appending to a non-empty list returns the same
    // head, so the result needs only the null test and `headers` keeps owning the list.
    ok = ok && curl_slist_append(headers.get(), line.c_str()) != nullptr;
  };
  if (!call.content_type.empty())
    add_header("Content-Type: " + std::string(call.content_type));
  if (call.close_connection)
    add_header("Connection: close");
  for (const auto& line : call.headers) {
    // This also refuses CR and LF, so one entry cannot turn into two header lines.
    if (!visible_ascii_or_tab(line))
      return core::fail(core::AppError::internal("request refused: invalid header value"));
    add_header(line);
  }
  if (!ok)
    return core::fail(core::AppError::internal("client could not be built"));

  Collector collector;
  collector.cap = settings.max_answer_bytes;
  collector.captured_name = call.captured_header;
  char error_text[CURL_ERROR_SIZE] = {};

  // Each option is still set after an earlier failure; `ok` only remembers that one failed, for
  // the single test before the transfer.
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text));
  set(curl_easy_setopt(h, CURLOPT_URL, call.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, https ? "https" : "http"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  // An empty proxy switches off every proxy, the environment's (https_proxy, ALL_PROXY) included;
  // the proxy in force carries every request, tunnelled, and a network held closed sends none.
  const auto proxy = core::client_proxy_setting();
  // No value and an empty value differ: the first refuses the request, the second means a direct
  // connection.
  if (!proxy)
    return core::fail(core::AppError::internal("request refused: the proxy is not loaded yet"));
  set(curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, proxy->empty() ? 0L : 1L));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(settings.connect_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(settings.max_answer_bytes)));
  if (call.post) {
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data()));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(call.body.size())));
  } else {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  }
  if (call.close_connection)
    set(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  // Declared outside the block because libcurl keeps only the pointer and reads the list during
  // the transfer.
  Slist resolve;
  if (call.pinned) {
    const auto& pin = *call.pinned;
    // Only an IPv6 address contains a colon. It gets brackets to keep it apart from the
    // separators: host "h", port 443 and address "::1" give "h:443:[::1]".
    const bool v6 = pin.address.find(':') != std::string::npos;
    const std::string entry = pin.host + ":" + std::to_string(pin.port) + ":" +
                              (v6 ? "[" + pin.address + "]" : pin.address);
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    ok = ok && resolve != nullptr;
    set(curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get()));
  }
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &read_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector));
  if (settings.ca_file && https) {
    const std::string ca = settings.ca_file->string();
    set(curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str()));  // libcurl copies the text
    set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  if (!ok)
    return core::fail(core::AppError::internal("client could not be built"));

  const CURLcode code = curl_easy_perform(h);
  // Tested before the general failure branch, since an overrun seen by write_body surfaces as a
  // plain write error. CURLE_FILESIZE_EXCEEDED covers an answer whose announced length is already
  // above the limit.
  if (collector.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    kind.too_large = true;
    return core::fail(core::AppError::internal(
        fmt::format("answer is larger than {} bytes", settings.max_answer_bytes)));
  }
  if (code != CURLE_OK) {
    kind.timeout = code == CURLE_OPERATION_TIMEDOUT;
    // A time-out before the connection stood counts as a connect failure too.
    curl_off_t connected_us = 0;
    // The connect time stays 0 when no connection was made, which tells a time-out while
    // connecting from one while waiting for the answer.
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
    kind.connect = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                   code == CURLE_COULDNT_RESOLVE_PROXY ||
                   (code == CURLE_OPERATION_TIMEDOUT && connected_us == 0);
    core::report_proxied_request(false, kind.connect, kind.timeout);
    return core::fail(core::AppError::internal(curl_failure_text(code, error_text)));
  }
  // Reached for any status, 404 or 500 included; judging the status is left to the caller.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  core::report_proxied_request(true, false, false);
  return HttpsAnswer{status, std::move(collector.body), std::move(collector.date),
                     std::move(collector.captured)};
}

core::Result<HttpsAnswer> https_post_json(const std::string& url, std::string_view body,
                                          const HttpsSettings& settings, HttpsFailure* failure) {
  HttpsFailure ignored;
  HttpsFailure& kind = failure != nullptr ? *failure : ignored;
  if (!url.starts_with("https://")) {
    // http_call does the clearing on the other paths, but this exit returns before reaching it.
    kind = HttpsFailure{};
    return core::fail(core::AppError::internal("HTTPS request refused: not an https:// URL"));
  }
  HttpCall call;
  call.url = url;
  call.body = body;
  call.content_type = "application/json";
  auto answer = http_call(call, settings, &kind);
  if (!answer) {
    // The prefix completes the text from http_call, for example "HTTPS answer is larger than
    // 1048576 bytes" with the default cap.
    const std::string prefix = kind.too_large ? "HTTPS " : "HTTPS request failed: ";
    return core::fail(core::AppError::internal(prefix + answer.error().detail()));
  }
  const long status = answer->status;
  // Set for redirects and for 4xx and 5xx alike, before the branches that choose the error text.
  if (status >= 300)
    kind.status = status;
  if (status >= 300 && status < 400)
    return core::fail(core::AppError::internal(
        fmt::format("HTTPS answer is a redirect (status {}), which is not followed", status)));
  if (status >= 400)
    return core::fail(core::AppError::internal(fmt::format("HTTPS answer has status {}", status)));
  return answer;
}

}  // namespace halvo::p2p
