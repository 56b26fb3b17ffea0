/*
 * Delivers a call's answer through a sink that the first use empties; a responder that still holds
 * one when destroyed or assigned over rejects its call.
 */
#include "shell/responder.h"

#include "shell/json_text.h"

namespace halvo::shell {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) {
      answer(false, json_quote("command " + command_ + " was dropped without an answer"));
    }
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) {
    answer(false, json_quote("command " + command_ + " was dropped without an answer"));
  }
}

void Responder::resolve(std::string json_result) {
  answer(true, std::move(json_result));
}

void Responder::reject(std::string json_value) {
  answer(false, std::move(json_value));
}

void Responder::answer(bool ok, std::string json) {
  // The sink is taken out before it runs, so a second answer, even from inside the sink, finds
  // nothing.
  Sink sink = std::exchange(sink_, nullptr);
  if (!sink) {
    return;
  }
  try {
    sink(ok, std::move(json));
  } catch (...) {
    // The page is gone or the transport failed; nobody is left to tell.
  }
}

}  // namespace halvo::shell
