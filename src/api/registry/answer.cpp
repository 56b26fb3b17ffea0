/*
 * Builds the JSON texts that settle a call and hands them to its responder. A successful result
 * goes from the writer function through a fresh buffer to resolve. Failures take one of two
 * shapes: an AppError becomes an object, while a plain text or a failed writer becomes a JSON
 * string. A handler's exception is first wrapped as an internal AppError, so it shares the object
 * shape. Nothing is kept between calls, so the functions depend on each other only through the
 * texts they return.
 */
#include "api/registry/answer.h"

#include <stdexcept>

#include "codec/app_error_json.h"

namespace halvo::api {

namespace {

// Rethrowing is the way to look inside an exception_ptr, so the throw here is caught again at once
// and never reaches the caller. Both callers add their own words in front of the text.
std::string exception_text(const std::exception_ptr& failure) {
  try {
    // The pointer must not be null, since std::rethrow_exception has undefined behaviour for a
    // null one. written_answer meets this by calling std::current_exception() inside its handler;
    // callers of reject_exception have to meet it themselves.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // The text is copied into the returned string here, while the exception that owns the
    // characters is still alive.
    return e.what();
  } catch (...) {
    // Reached for a thrown value that does not derive from std::exception, such as `throw 42`,
    // which carries no text to read.
    return "unknown exception";
  }
}

}  // namespace

// reject_error and, through it, reject_exception both get their text here, so a change to the
// body's shape reaches both kinds of rejection.
std::string error_answer(const core::AppError& error) {
  return codec::app_error_body_json(core::app_error_body_from(error));
}

// The result is already complete JSON, with the quotes as part of the text: the input abc comes
// back as "abc" in quotes. Encoding it a second time would put a string inside a string.
std::string text_answer(std::string_view text) {
  std::string out;
  codec::append_json_string(out, text);
  return out;
}

void reject_error(shell::Responder& responder, const core::AppError& error) {
  responder.reject(error_answer(error));
}

// The UI receives a bare JSON string from this one, not the object with a code that reject_error
// sends, so the two are not interchangeable for a page that reads the code.
void reject_text(shell::Responder& responder, std::string_view text) {
  responder.reject(text_answer(text));
}

// Whatever the writer throws is turned into a value with `ok` false. An empty `write` ends the
// same way, because calling an empty std::function throws std::bad_function_call.
WrittenAnswer written_answer(const JsonWrite& write) {
  WrittenAnswer answer;
  try {
    // The writer works on `answer.text` and lives only inside the try block, so it is gone before
    // the text is returned and moved on.
    codec::JsonWriter writer(answer.text);
    write(writer);
  } catch (...) {
    // Returning a new WrittenAnswer leaves the half-written text behind in `answer`. A writer that
    // throws std::runtime_error("bad key") after writing half an object yields only the JSON
    // string "JSON error: bad key".
    return {false, text_answer("JSON error: " + exception_text(std::current_exception()))};
  }
  // Set only once the writer has returned and been destroyed; until then the default of false
  // stands.
  answer.ok = true;
  return answer;
}

// The responder is not touched until the whole text exists, so a writer that fails halfway leads
// to one rejection and never to a partial result. Exactly one of the two branches answers.
void resolve_with(shell::Responder& responder, const JsonWrite& write) {
  WrittenAnswer answer = written_answer(write);
  if (answer.ok) {
    responder.resolve(std::move(answer.text));
  } else {
    // The failure text was already encoded by text_answer, so it goes to the responder directly;
    // reject_text would quote it twice.
    responder.reject(std::move(answer.text));
  }
}

// The four characters are themselves a valid JSON text, which an empty string would not be.
void resolve_null(shell::Responder& responder) {
  responder.resolve("null");
}

// The prefix and the exception's text are joined with nothing in between, so the prefix must bring
// its own separator: "Task failed: " and "disk full" give "Task failed: disk full".
void reject_exception(shell::Responder& responder, std::string_view prefix,
                      const std::exception_ptr& failure) {
  std::string detail(prefix);
  detail += exception_text(failure);
  reject_error(responder, core::AppError::internal(std::move(detail)));
}

}  // namespace halvo::api
