/*
 * Matches a request's Origin against the allowed list and builds CORS headers from the result,
 * appended to an ordinary response or put in a complete preflight answer.
 */
#include "shell/media_cors.h"

#include <algorithm>

namespace halvo::shell {

std::optional<std::string> allowed_request_origin(const HeaderList& request_headers,
                                                  const std::vector<std::string>& allowed) {
  for (const auto& [name, value] : request_headers) {
    if (name == "origin") {
      if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) {
        return value;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void add_media_cors_headers(HeaderList& response_headers, const HeaderList& request_headers,
                            const std::vector<std::string>& allowed) {
  if (auto origin = allowed_request_origin(request_headers, allowed)) {
    response_headers.emplace_back("Access-Control-Allow-Origin", *origin);
    // Seeking reads these; a CORS response hides them from the page unless they are exposed.
    response_headers.emplace_back("Access-Control-Expose-Headers",
                                  "Accept-Ranges, Content-Length, Content-Range");
  }
  // Added without an allowed origin too, since a cache must not reuse that answer for an origin
  // that is allowed.
  response_headers.emplace_back("Vary", "Origin");
}

SchemeResponse media_preflight_answer(const HeaderList& request_headers,
                                      const std::vector<std::string>& allowed) {
  SchemeResponse answer;
  answer.headers = {{"Cache-Control", "no-store"}, {"Content-Length", "0"}};
  // A preflight without an Origin gets 403 as well.
  if (!allowed_request_origin(request_headers, allowed)) {
    answer.status = 403;
    answer.headers.emplace_back("Vary", "Origin");
    return answer;
  }
  answer.status = 204;
  add_media_cors_headers(answer.headers, request_headers, allowed);
  answer.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
  answer.headers.emplace_back("Access-Control-Allow-Headers", "range");
  // In seconds: the browser may reuse this preflight for up to ten minutes.
  answer.headers.emplace_back("Access-Control-Max-Age", "600");
  return answer;
}

}  // namespace halvo::shell
