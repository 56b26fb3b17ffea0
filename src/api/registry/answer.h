// The one answer of a call: result encoding (a writer function fills a compact JSON text) and
// the one error conversion for the UI (an AppError becomes the {code, message} object).
//
// Every helper answers the responder at most once; a responder that was already answered is
// left alone. A writer that throws gives the failure text "JSON error: " and its message, as a
// JSON string; what it wrote so far is dropped.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "codec/json_writer.h"
#include "core/app_error.h"
#include "shell/responder.h"

namespace halvo::api {

using JsonWrite = std::function<void(codec::JsonWriter&)>;

// The JSON text of an AppError as the UI sees it: {"code":"...","message":"..."}.
[[nodiscard]] std::string error_answer(const core::AppError& error);
// A plain text as a JSON string (argument rejections, "JSON error: ...").
[[nodiscard]] std::string text_answer(std::string_view text);

void reject_error(shell::Responder& responder, const core::AppError& error);
void reject_text(shell::Responder& responder, std::string_view text);
// Writes the result with `write` into a fresh buffer and resolves with it.
void resolve_with(shell::Responder& responder, const JsonWrite& write);
void resolve_null(shell::Responder& responder);

// The text resolve_with would answer, for a command that keeps it to answer again: `ok` false
// holds the failure text it would reject with.
struct WrittenAnswer {
  bool ok = false;
  std::string text;
};
[[nodiscard]] WrittenAnswer written_answer(const JsonWrite& write);

// The answer of a handler that ended by an exception: Internal with `prefix` and its text.
void reject_exception(shell::Responder& responder, std::string_view prefix,
                      const std::exception_ptr& failure);

}  // namespace halvo::api
