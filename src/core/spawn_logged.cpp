/*
 * Turns the exception that ended a coroutine into one log entry by rethrowing it and letting the
 * first matching catch clause choose the level and text.
 */
#include "core/spawn_logged.h"

#include <exception>
#include <string>

namespace halvo::core::detail {

void log_root_exception(const Logger& logger, std::string_view root, std::exception_ptr error) {
  if (!error)
    return;
  // system_error derives from std::exception, so its clause must stay first for cancellation to be
  // recognised.
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      log_debug(logger, "coroutine cancelled", {{"root", root}});
      return;
    }
    log_error(logger, "coroutine failed", {{"root", root}, {"err", std::string(e.what())}});
  } catch (const std::exception& e) {
    log_error(logger, "coroutine failed", {{"root", root}, {"err", std::string(e.what())}});
  } catch (...) {
    log_error(logger, "coroutine failed", {{"root", root}, {"err", "unknown exception"}});
  }
}

}  // namespace halvo::core::detail
