// Errors of the WebRTC stack: every failure leaves this library as an Internal AppError whose
// detail begins "native WebRTC: " followed by what went wrong.
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"

namespace halvo::webrtc {

[[nodiscard]] inline core::AppError stack_error(std::string_view what) {
  std::string detail = "native WebRTC: ";
  detail += what;
  return core::AppError::internal(std::move(detail));
}

}  // namespace halvo::webrtc
