// Starts a coroutine root on an executor so that nothing it throws is dropped silently.
//
// Every detached coroutine of the program goes through spawn_logged: an exception that escapes
// the root is logged on the given logger with the root's name and the exception's text, and then
// the optional on_failure callback runs (for example to fail the session the root served).
// Cancellation (operation_aborted, which Asio raises in a coroutine whose operation was
// cancelled) is an expected way for a root to end: it is logged at debug level only.
//
// The callback runs on the root's executor; it must not throw.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.h"

namespace halvo::core {

namespace detail {
// Logs the exception that ended a root; returns quietly for an empty pointer.
void log_root_exception(const Logger& logger, std::string_view root, std::exception_ptr error);
}  // namespace detail

template <class Executor, class Awaitable, class OnFailure>
void spawn_logged(Executor&& executor, Awaitable&& root_task, Logger logger, std::string root,
                  OnFailure on_failure) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Awaitable>(root_task),
                        [logger = std::move(logger), root = std::move(root),
                         on_failure = std::move(on_failure)](std::exception_ptr error) mutable {
                          if (!error)
                            return;
                          detail::log_root_exception(logger, root, error);
                          on_failure();
                        });
}

template <class Executor, class Awaitable>
void spawn_logged(Executor&& executor, Awaitable&& root_task, Logger logger, std::string root) {
  spawn_logged(std::forward<Executor>(executor), std::forward<Awaitable>(root_task),
               std::move(logger), std::move(root), [] {});
}

}  // namespace halvo::core
