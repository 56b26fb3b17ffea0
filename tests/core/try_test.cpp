// The propagation kit: plain, assigning and mapping forms, in functions and in Asio coroutines.
#include "core/try.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/app_error.h"

namespace halvo::core {
namespace {

namespace asio = boost::asio;

struct LowError {
  std::string text;
};

Result<int> half(int v) {
  if (v % 2 != 0)
    return fail(AppError::internal("odd " + std::to_string(v)));
  return v / 2;
}

std::expected<std::unique_ptr<int>, LowError> boxed(int v) {
  if (v < 0)
    return std::unexpected(LowError{"negative"});
  return std::make_unique<int>(v);
}

// Adds the layer's context when a lower error crosses into AppError.
AppError crossing(LowError e) {
  return AppError::internal("box: " + e.text);
}

Result<int> quarter_by_try(int v) {
  HALVO_TRY(half(v));
  return half(v / 2);
}

Result<int> quarter_by_assign(int v) {
  HALVO_TRY_ASSIGN(const int h, half(v));
  HALVO_TRY_ASSIGN(auto q, half(h));
  return q;
}

Result<int> unbox(int v) {
  HALVO_TRY_MAP(boxed(v), crossing);
  HALVO_TRY_ASSIGN_MAP(std::unique_ptr<int> box, boxed(v), crossing);  // move-only value
  int out = 0;
  HALVO_TRY_ASSIGN(out, half(*box));  // assigns to an existing variable
  return out;
}

TEST(Try, PlainAssigningAndMappingFormsReturnTheFirstError) {
  struct Row {
    const char* name;
    Result<int> got;
    Result<int> want;
  };
  const Row rows[] = {
      {"try ok", quarter_by_try(8), 2},
      {"try first fails", quarter_by_try(3), fail(AppError::internal("odd 3"))},
      {"try second fails", quarter_by_try(6), fail(AppError::internal("odd 3"))},
      {"assign ok", quarter_by_assign(12), 3},
      {"assign first fails", quarter_by_assign(5), fail(AppError::internal("odd 5"))},
      {"assign second fails", quarter_by_assign(10), fail(AppError::internal("odd 5"))},
      {"map ok", unbox(8), 4},
      {"map adds context", unbox(-1), fail(AppError::internal("box: negative"))},
      {"after map", unbox(7), fail(AppError::internal("odd 7"))},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.got, row.want) << row.name;
}

TEST(Try, TwoAssignmentsOnOneLineDoNotCollide) {
  auto both = [](int v) -> Result<int> {
    // clang-format off
    HALVO_TRY_ASSIGN(int a, half(v)); HALVO_TRY_ASSIGN(int b, half(v + 2));
    // clang-format on
    return a + b;
  };
  EXPECT_EQ(both(2), 3);
  EXPECT_EQ(both(1).error(), AppError::internal("odd 1"));
}

asio::awaitable<Result<int>> co_half(int v) {
  co_return half(v);
}

asio::awaitable<Result<int>> co_quarter(int v, std::vector<std::string>* trace) {
  // co_await inside the expression: the kit holds the result in a named local before testing it.
  HALVO_CO_TRY(co_await co_half(v));
  trace->push_back("first");
  HALVO_CO_TRY_ASSIGN(auto h, co_await co_half(v / 2));
  trace->push_back("second");
  HALVO_CO_TRY_MAP(boxed(h), crossing);
  HALVO_CO_TRY_ASSIGN_MAP(auto box, boxed(h - 10), crossing);
  co_return *box;
}

TEST(Try, CoroutineFormsReturnTheFirstError) {
  struct Row {
    int input;
    Result<int> want;
    std::vector<std::string> trace;
  };
  const std::vector<Row> rows = {
      {12, fail(AppError::internal("box: negative")), {"first", "second"}},
      {44, 1, {"first", "second"}},
      {3, fail(AppError::internal("odd 3")), {}},
      {6, fail(AppError::internal("odd 3")), {"first"}},
  };
  for (const Row& row : rows) {
    asio::io_context io;
    std::vector<std::string> trace;
    auto done = asio::co_spawn(io, co_quarter(row.input, &trace), asio::use_future);
    io.run();
    EXPECT_EQ(done.get(), row.want) << row.input;
    EXPECT_EQ(trace, row.trace) << row.input;
  }
}

}  // namespace
}  // namespace halvo::core
