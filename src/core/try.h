// Error propagation for std::expected results, one kit for every library.
//
//   HALVO_TRY(write_header(out));                     // returns the error, or goes on
//   HALVO_TRY_ASSIGN(auto row, read_row(statement));  // binds the value, or returns the error
//   HALVO_TRY_MAP(open_db(path), to_app_error);       // returns map(error): context at a layer
//   HALVO_TRY_ASSIGN_MAP(auto db, open_db(path), to_app_error);
//
// The HALVO_CO_* forms are the same for coroutines (co_return). They keep the awaited result in
// a named local before testing it: GCC 12 destroys live temporaries when co_await appears in an
// if-with-initialiser or a condition, so those forms must not be used in coroutines.
//
// The expression's result is held by value (an lvalue argument is copied). The error type of the
// enclosing function must be constructible from the (mapped) error.
#pragma once

#include <expected>
#include <utility>

#define HALVO_TRY_CONCAT_INNER_(a, b) a##b
#define HALVO_TRY_CONCAT_(a, b) HALVO_TRY_CONCAT_INNER_(a, b)
#define HALVO_TRY_TMP_ HALVO_TRY_CONCAT_(halvo_try_tmp_, __COUNTER__)

#define HALVO_TRY_IMPL_(ret, tmp, map, ...)             \
  do {                                                  \
    auto tmp = (__VA_ARGS__);                           \
    if (!tmp) {                                         \
      ret std::unexpected(map(std::move(tmp).error())); \
    }                                                   \
  } while (false)

#define HALVO_TRY_ASSIGN_IMPL_(ret, tmp, map, lhs, ...) \
  auto tmp = (__VA_ARGS__);                             \
  if (!tmp) {                                           \
    ret std::unexpected(map(std::move(tmp).error()));   \
  }                                                     \
  lhs = std::move(*tmp)

namespace halvo::core::detail {
// The identity map of the unmapped forms.
struct KeepError {
  template <class E>
  E&& operator()(E&& error) const noexcept {
    return std::forward<E>(error);
  }
};
}  // namespace halvo::core::detail

#define HALVO_TRY(...) \
  HALVO_TRY_IMPL_(return, HALVO_TRY_TMP_, ::halvo::core::detail::KeepError{}, __VA_ARGS__)
#define HALVO_TRY_MAP(expr, map) HALVO_TRY_IMPL_(return, HALVO_TRY_TMP_, map, expr)
#define HALVO_TRY_ASSIGN(lhs, ...)                                                        \
  HALVO_TRY_ASSIGN_IMPL_(return, HALVO_TRY_TMP_, ::halvo::core::detail::KeepError{}, lhs, \
                               __VA_ARGS__)
#define HALVO_TRY_ASSIGN_MAP(lhs, expr, map) \
  HALVO_TRY_ASSIGN_IMPL_(return, HALVO_TRY_TMP_, map, lhs, expr)

#define HALVO_CO_TRY(...) \
  HALVO_TRY_IMPL_(co_return, HALVO_TRY_TMP_, ::halvo::core::detail::KeepError{}, __VA_ARGS__)
#define HALVO_CO_TRY_MAP(expr, map) HALVO_TRY_IMPL_(co_return, HALVO_TRY_TMP_, map, expr)
#define HALVO_CO_TRY_ASSIGN(lhs, ...)                                                        \
  HALVO_TRY_ASSIGN_IMPL_(co_return, HALVO_TRY_TMP_, ::halvo::core::detail::KeepError{}, lhs, \
                         __VA_ARGS__)
#define HALVO_CO_TRY_ASSIGN_MAP(lhs, expr, map) \
  HALVO_TRY_ASSIGN_IMPL_(co_return, HALVO_TRY_TMP_, map, lhs, expr)
