#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>

namespace halvo::libp2p::test {

template <class T>
T run_task(asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e)
      result.emplace(std::move(value));
  });
  io.restart();
  while (!result && !error) {
    if (io.run_one_for(std::chrono::seconds(20)) == 0)
      break;
  }
  if (error)
    std::rethrow_exception(error);
  if (!result) {
    ADD_FAILURE() << "task did not finish";
    throw std::runtime_error("task did not finish");
  }
  return std::move(*result);
}

}  // namespace halvo::libp2p::test
