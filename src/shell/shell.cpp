#include "shell/shell.h"

#include <algorithm>

#include "core/try.h"
#include "shell/json_text.h"

namespace halvo::shell {

SchemeResponder::~SchemeResponder() {
  if (sink_) {
    respond(SchemeResponse{500, {{"Cache-Control", "no-store"}, {"Content-Length", "0"}}, {}});
  }
}

core::Result<void> read_whole_body(SchemeResponse& response) {
  if (!response.rest) {
    return {};
  }
  const SchemeBodyRest& rest = *response.rest;
  for (std::uint64_t at = rest.offset; at < rest.end;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(rest.end - at, kSchemeBodyPiece));
    HALVO_TRY_ASSIGN(std::string piece, rest.read(at, want));
    if (piece.empty() || piece.size() > want) {
      return core::fail(core::AppError::internal("a body piece of the wrong size"));
    }
    response.body += piece;
    at += piece.size();
  }
  response.rest.reset();
  return {};
}

void SchemeResponder::respond(SchemeResponse response) {
  Sink sink = std::exchange(sink_, nullptr);
  if (sink) {
    try {
      sink(std::move(response));
    } catch (...) {
      // The request's connection is gone.
    }
  }
}

std::string command_not_found_rejection(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not found";
  return json_quote(text);
}

}  // namespace halvo::shell
