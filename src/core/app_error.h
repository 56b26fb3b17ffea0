// The one error type of the backend: every command body, and the record, storage, node and
// federation operations they call, fail with an AppError. At the boundary to the UI an AppError
// becomes an AppErrorBody {code, message}.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/try.h"

namespace halvo::core {

// The variants in their fixed order; the ordinal is part of the contract (0 to 56).
enum class AppErrorKind : std::uint8_t {
  WrongPassword,
  WeakPassword,
  DuressPasswordTriggered,
  DuressPasswordMatchesMaster,
  WrongBackupPassword,
  ContactAlreadyExists,
  ContactNotFound,
  PendingContactLimit,
  ChatNotFound,
  InvalidInviteString,
  InvalidProtocolVersion,
  InvalidEnvelopeVersion,
  InvalidCryptoSuite,
  InvalidSignature,
  PeerNotReachable,
  NetworkEpochChanged,
  NotVerified,
  NoLocalMicrophone,
  AlreadyInCall,
  CallNotFound,
  IllegalState,
  MessageEncryptionFailed,
  MessageDecryptionFailed,
  MessageDeliveryFailed,
  MessageNotFound,
  MessagePermissionDenied,
  MessageMutationLocked,
  DatabaseLocked,
  DatabaseMigrationFailed,
  BackupIntegrityFailed,
  BackupPathMustBeFile,
  IncompatibleBackupVersion,
  IncompatibleDatabaseVersion,
  ProfileLocked,
  ProfileSwitchRequiresLock,
  LocalProfileNotFound,
  ProfileAlreadyInitialized,
  ProfileNotInitialized,
  InvalidBootstrapNodeAddress,
  BootstrapNodeUnreachable,
  InvalidBootstrapCatalog,
  BootstrapCatalogTooLarge,
  NodePassportUnavailable,
  NodePassportRejected,
  NodePassportFetchFailed,
  UpdateCheckFailed,
  InvalidAccessBundle,
  AccessBundleExpired,
  AccessBundleTooLarge,
  InvalidProxySettings,
  CallsDisabledByProxy,
  ProxyNotFound,
  InvalidAvatarImage,
  InvalidProfileExtensions,
  AttachmentTooLarge,
  PairingRejected,
  Internal,
};

inline constexpr std::size_t kAppErrorKindCount = 57;

// True for the five variants that carry a detail text.
[[nodiscard]] bool app_error_kind_has_detail(AppErrorKind kind) noexcept;
// The variant's snake_case code ("wrong_password").
[[nodiscard]] std::string_view app_error_code(AppErrorKind kind) noexcept;
// The variant name as written in code ("WrongPassword").
[[nodiscard]] std::string_view app_error_name(AppErrorKind kind) noexcept;

class AppError {
 public:
  using Kind = AppErrorKind;

  // Variants without detail. Passing a detail variant here gives it an empty detail.
  AppError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor): reads like an enum
  AppError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static AppError internal(std::string detail) { return {Kind::Internal, std::move(detail)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::size_t ordinal() const noexcept { return static_cast<std::size_t>(kind_); }
  // The detail text; empty for variants that carry none.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  [[nodiscard]] std::string_view code() const noexcept { return app_error_code(kind_); }

  // The display text: a fixed phrase, or a fixed prefix followed by the detail.
  [[nodiscard]] std::string message() const;
  // Debug form: the variant name, and for detail variants Name("escaped detail").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// What the UI receives for a failed command.
struct AppErrorBody {
  std::string code;
  std::string message;

  // The form a log field shows: AppErrorBody { code: "...", message: "..." }, the texts quoted
  // and escaped as debug texts.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const AppErrorBody&, const AppErrorBody&) = default;
};

[[nodiscard]] AppErrorBody app_error_body_from(AppError error);

template <class T>
using Result = std::expected<T, AppError>;

// Shorthand for returning an error from a function that returns Result<T>.
[[nodiscard]] inline std::unexpected<AppError> fail(AppError error) {
  return std::unexpected<AppError>(std::move(error));
}

}  // namespace halvo::core
