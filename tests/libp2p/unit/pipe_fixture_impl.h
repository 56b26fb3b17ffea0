/*
 * Drives one coroutine on the caller's io_context until it finishes, then hands back its value or
 * rethrows its exception.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>

namespace halvo::libp2p::test {

template <class T>
T run_task(asio::io_context& io, Task<T> task) {
  // The result is kept by a wrapper so that T needs no default constructor.
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Slot> result;
  std::exception_ptr error;
  bool done = false;
  auto wrapper = [&]() -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace(true);
    } else {
      result.emplace(co_await std::move(task));
    }
  };
  asio::co_spawn(io, wrapper(), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  // An io_context that ran out of work stays stopped, and without the restart the loop below would
  // get 0 at once.
  io.restart();
  while (!done) {
    // The 20 seconds bound the wait for each handler, not the whole task; 0 means that none ran.
    if (io.run_one_for(std::chrono::seconds(20)) == 0)
      break;
  }
  if (error)
    std::rethrow_exception(error);
  if (!done) {
    ADD_FAILURE() << "task did not finish";
    throw std::runtime_error("task did not finish");
  }
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

}  // namespace halvo::libp2p::test
