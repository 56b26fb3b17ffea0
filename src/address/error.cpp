/*
 * Turns error kinds into fixed snake_case names and builds a new error whose message carries a
 * context prefix.
 */
#include "address/error.h"

#include <fmt/format.h>

namespace halvo::address {

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::InvalidInput:
      return "invalid_input";
    case ErrorKind::Protocol:
      return "protocol";
    case ErrorKind::Unsupported:
      return "unsupported";
    case ErrorKind::NotAvailable:
      return "not_available";
    case ErrorKind::WrongPeerId:
      return "wrong_peer_id";
    case ErrorKind::HandshakeFailed:
      return "handshake_failed";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::ConnectionClosed:
      return "connection_closed";
    case ErrorKind::StreamReset:
      return "stream_reset";
    case ErrorKind::LimitExceeded:
      return "limit_exceeded";
    case ErrorKind::Io:
      return "io";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

// The kind is kept, so callers that branch on it are unaffected by added context.
Error Error::with_context(std::string_view context) const {
  return Error(kind_, fmt::format("{}: {}", context, message_));
}

}  // namespace halvo::address
