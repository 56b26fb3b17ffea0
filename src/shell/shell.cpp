/*
 * Answers scheme requests through a one-use sink, with an empty 500 when dropped unanswered, and
 * builds the rejection for unknown commands.
 */
#include "shell/shell.h"

#include "shell/json_text.h"

namespace halvo::shell {

SchemeResponder::~SchemeResponder() {
  if (sink_) {
    respond(SchemeResponse{500, {{"Cache-Control", "no-store"}, {"Content-Length", "0"}}, {}});
  }
}

void SchemeResponder::respond(SchemeResponse response) {
  // Emptied before the call, so a repeated respond() is ignored.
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
