// A small blocking HTTPS client for requests to helper nodes, on libcurl (and, for the
// Noise-protected exchange only, plain HTTP).
//
// Every request is bounded: the answer body is capped (a larger answer is an error, not a
// truncated success), connecting and the whole exchange have time limits, redirects are never
// followed (a 3xx answer is an error), only https:// URLs are accepted, and the environment's
// proxy variables are ignored. A client is built for each call and dropped afterwards, so no
// connection is shared between calls.
//
// Thread: blocks its calling thread for at most about the total time limit; never call it on the
// node strand (HttpsPool runs it off the strand). Safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace halvo::p2p {

inline constexpr std::size_t kDefaultHttpsAnswerCap = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::chrono::milliseconds kDefaultHttpsConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kDefaultHttpsTotalTimeout{3000};

struct HttpsSettings {
  // Answers whose body is longer fail with the "HTTPS answer is larger than ..." text.
  std::size_t max_answer_bytes = kDefaultHttpsAnswerCap;
  std::chrono::milliseconds connect_timeout = kDefaultHttpsConnectTimeout;
  // The whole exchange, reading the answer body included.
  std::chrono::milliseconds total_timeout = kDefaultHttpsTotalTimeout;
  // Trust only this CA bundle (tests); none: the system's trust store.
  std::optional<std::filesystem::path> ca_file;
};

struct HttpsAnswer {
  long status = 0;
  std::string body;
  // The Date header when present and made only of visible ASCII or tabs.
  std::optional<std::string> date;
  // The header HttpCall::captured_header names, under the same rule as the Date header.
  std::optional<std::string> captured;
};

// What kind of failure an error of https_post_json was, for callers that sort failures.
struct HttpsFailure {
  bool timeout = false;    // a time limit ran out
  bool connect = false;    // it arose while resolving or connecting
  long status = 0;         // the answer's status when the failure is the status; else 0
  bool too_large = false;  // the answer body passed the cap
};

// One request of http_call. Plain http:// is allowed only when `plain_http` is set: for the
// Noise-protected exchange with helper nodes, whose content the Noise layer protects.
struct HttpCall {
  std::string url;
  bool post = true;  // POST `body`, else GET
  std::string_view body;
  std::string_view content_type;  // none when empty
  bool plain_http = false;
  bool close_connection = false;     // sends "connection: close"
  std::string_view captured_header;  // lower-case name of an answer header to keep
  // Further request header lines ("Name: value"); a line holding a byte other than a tab or
  // visible ASCII refuses the request before anything is sent.
  std::vector<std::string> headers;
  // The address the URL's host must connect to (its port as in the URL), so that a name checked
  // once is not looked up again by the client; the host's own name still goes into the TLS
  // check and the Host header. None lets the client resolve the name.
  struct PinnedAddress {
    std::string host;  // as in the URL, without brackets
    std::uint16_t port = 443;
    std::string address;
  };
  std::optional<PinnedAddress> pinned;
};

// Sends `call` and returns the answer whatever its status. Errors (`internal`, the client's own
// text with nothing before it): transport, TLS and time-limit failures and an answer body
// longer than the cap (`too_large`); `failure`, when given, is set on every error.
[[nodiscard]] core::Result<HttpsAnswer> http_call(const HttpCall& call,
                                                  const HttpsSettings& settings,
                                                  HttpsFailure* failure = nullptr);

// POSTs `body` with Content-Type "application/json" to `url` (https only). Any answer status of
// 300 or above, a transport, TLS or time-limit failure and an over-long answer are errors
// (`internal` with a text naming what failed); `failure`, when given, is set on every error.
[[nodiscard]] core::Result<HttpsAnswer> https_post_json(const std::string& url,
                                                        std::string_view body,
                                                        const HttpsSettings& settings,
                                                        HttpsFailure* failure = nullptr);

}  // namespace halvo::p2p
