// The error value of the address types and of the libp2p stack above them: a kind that callers
// branch on and a display text. The swarm maps these to AppError at its boundary; nothing here
// throws.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace halvo::address {

enum class ErrorKind {
  InvalidInput,      // malformed text or bytes given by the caller or read from a record
  Protocol,          // the remote broke a wire protocol
  Unsupported,       // the address or protocol is not one this stack dials or speaks
  NotAvailable,      // multistream-select: the remote declined every proposed protocol
  WrongPeerId,       // the remote authenticated as a peer other than the one dialled
  HandshakeFailed,   // the Noise handshake failed (decryption, signature, payload)
  Timeout,           // a deadline passed
  ConnectionClosed,  // the connection or stream ended
  StreamReset,       // the remote reset the stream
  LimitExceeded,     // a size, stream-count or window limit was exceeded
  Io,                // an operating-system error (socket, file, resolver)
};

[[nodiscard]] std::string_view error_kind_name(ErrorKind kind) noexcept;

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  // Adds context in front of the message ("noise handshake: " + message).
  [[nodiscard]] Error with_context(std::string_view context) const;
  // The application error for callers above the stack: Internal with this message.
  [[nodiscard]] core::AppError to_app_error() const { return core::AppError::internal(message_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

template <class T>
using Expected = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

}  // namespace halvo::address
