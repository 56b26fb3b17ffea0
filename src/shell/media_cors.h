// Cross-origin reads of local media by the page. The page's own origin ("halvo://localhost" in
// the GTK window) differs from the origins the media comes from (the "halvo-media" scheme, the
// loopback media server), so WebKit lets the page read those bytes (a fetch, a video drawn on a
// canvas to make a poster) only when the response names the page's origin in
// Access-Control-Allow-Origin. Only the listed origins are named, never "*": another page gets
// no such header and cannot read the bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace halvo::shell {

// The request's Origin value when it is one of `allowed`.
[[nodiscard]] std::optional<std::string> allowed_request_origin(
    const HeaderList& request_headers, const std::vector<std::string>& allowed);

// Adds Access-Control-Allow-Origin for an allowed origin, and Vary: Origin to every response,
// so that no cache hands one origin's answer to another.
void add_media_cors_headers(HeaderList& response_headers, const HeaderList& request_headers,
                            const std::vector<std::string>& allowed);

// The answer to a preflight (OPTIONS): 204 allowing GET and HEAD with a Range header to an
// allowed origin; 403 to any other.
[[nodiscard]] SchemeResponse media_preflight_answer(const HeaderList& request_headers,
                                                    const std::vector<std::string>& allowed);

}  // namespace halvo::shell
