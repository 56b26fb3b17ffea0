// Logs the failure of a result that the caller goes on without, so that no error is dropped
// silently: a best-effort store write (a route statistic, a last-seen time) that fails leaves one
// warning with the operation's name and the error, and the caller carries on as before.
//
//   core::log_if_failed(kLog, "record_route_dial_success",
//                       storage::record_route_dial_success(db, peer, addr, clock));
#pragma once

#include <string_view>

#include "core/app_error.h"
#include "core/log.h"

namespace halvo::core {

template <class T>
void log_if_failed(const Logger& logger, std::string_view operation, const Result<T>& result) {
  if (!result)
    log_warn(logger, "best-effort operation failed",
             {{"operation", operation}, {"err", result.error()}});
}

}  // namespace halvo::core
