#include "api/registry/answer.h"

#include <stdexcept>

#include "codec/app_error_json.h"

namespace halvo::api {

namespace {

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string error_answer(const core::AppError& error) {
  return codec::app_error_body_json(core::app_error_body_from(error));
}

std::string text_answer(std::string_view text) {
  std::string out;
  codec::append_json_string(out, text);
  return out;
}

void reject_error(shell::Responder& responder, const core::AppError& error) {
  responder.reject(error_answer(error));
}

void reject_text(shell::Responder& responder, std::string_view text) {
  responder.reject(text_answer(text));
}

void resolve_with(shell::Responder& responder, const JsonWrite& write) {
  std::string out;
  try {
    codec::JsonWriter writer(out);
    write(writer);
  } catch (...) {
    reject_text(responder, "JSON error: " + exception_text(std::current_exception()));
    return;
  }
  responder.resolve(std::move(out));
}

void resolve_null(shell::Responder& responder) {
  responder.resolve("null");
}

void reject_exception(shell::Responder& responder, std::string_view prefix,
                      const std::exception_ptr& failure) {
  std::string detail(prefix);
  detail += exception_text(failure);
  reject_error(responder, core::AppError::internal(std::move(detail)));
}

}  // namespace halvo::api
