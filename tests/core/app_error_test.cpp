// The error table as the UI relies on it: ordinal, code and display text of every variant.
#include "core/app_error.h"

#include <gtest/gtest.h>

namespace halvo::core {
namespace {

struct Row {
  std::size_t ordinal;
  AppErrorKind kind;
  std::string_view name;
  std::string_view code;
  std::string_view text;  // the prefix before the detail, for detail variants
  bool has_detail;
};

constexpr Row kRows[] = {
    {0, AppErrorKind::WrongPassword, "WrongPassword", "wrong_password", "wrong password", false},
    {1, AppErrorKind::WeakPassword, "WeakPassword", "weak_password", "new password is too weak",
     false},
    {2, AppErrorKind::DuressPasswordTriggered, "DuressPasswordTriggered",
     "duress_password_triggered", "duress password triggered", false},
    {3, AppErrorKind::DuressPasswordMatchesMaster, "DuressPasswordMatchesMaster",
     "duress_password_matches_master", "duress password must differ from master password", false},
    {4, AppErrorKind::WrongBackupPassword, "WrongBackupPassword", "wrong_backup_password",
     "wrong backup password", false},
    {5, AppErrorKind::ContactAlreadyExists, "ContactAlreadyExists", "contact_already_exists",
     "contact already exists", false},
    {6, AppErrorKind::ContactNotFound, "ContactNotFound", "contact_not_found", "contact not found",
     false},
    {7, AppErrorKind::PendingContactLimit, "PendingContactLimit", "pending_contact_limit",
     "pending contact limit reached", false},
    {8, AppErrorKind::ChatNotFound, "ChatNotFound", "chat_not_found", "chat not found", false},
    {9, AppErrorKind::InvalidInviteString, "InvalidInviteString", "invalid_invite_string",
     "invalid invite string", false},
    {10, AppErrorKind::InvalidProtocolVersion, "InvalidProtocolVersion", "invalid_protocol_version",
     "invalid protocol version", false},
    {11, AppErrorKind::InvalidEnvelopeVersion, "InvalidEnvelopeVersion", "invalid_envelope_version",
     "invalid envelope version", false},
    {12, AppErrorKind::InvalidCryptoSuite, "InvalidCryptoSuite", "invalid_crypto_suite",
     "invalid crypto suite", false},
    {13, AppErrorKind::InvalidSignature, "InvalidSignature", "invalid_signature",
     "invalid signature", false},
    {14, AppErrorKind::PeerNotReachable, "PeerNotReachable", "peer_not_reachable",
     "peer not reachable", false},
    {15, AppErrorKind::NetworkEpochChanged, "NetworkEpochChanged", "network_epoch_changed",
     "network epoch changed", false},
    {16, AppErrorKind::NotVerified, "NotVerified", "not_verified", "contact is not verified",
     false},
    {17, AppErrorKind::NoLocalMicrophone, "NoLocalMicrophone", "no_local_microphone",
     "local microphone is not available", false},
    {18, AppErrorKind::AlreadyInCall, "AlreadyInCall", "already_in_call", "already in call", false},
    {19, AppErrorKind::CallNotFound, "CallNotFound", "call_not_found", "call not found", false},
    {20, AppErrorKind::IllegalState, "IllegalState", "illegal_state", "illegal call state", false},
    {21, AppErrorKind::MessageEncryptionFailed, "MessageEncryptionFailed",
     "message_encryption_failed", "message encryption failed", false},
    {22, AppErrorKind::MessageDecryptionFailed, "MessageDecryptionFailed",
     "message_decryption_failed", "message decryption failed", false},
    {23, AppErrorKind::MessageDeliveryFailed, "MessageDeliveryFailed", "message_delivery_failed",
     "message delivery failed", false},
    {24, AppErrorKind::MessageNotFound, "MessageNotFound", "message_not_found", "message not found",
     false},
    {25, AppErrorKind::MessagePermissionDenied, "MessagePermissionDenied",
     "message_permission_denied", "message permission denied", false},
    {26, AppErrorKind::MessageMutationLocked, "MessageMutationLocked", "message_mutation_locked",
     "message mutation locked", false},
    {27, AppErrorKind::DatabaseLocked, "DatabaseLocked", "database_locked", "database locked",
     false},
    {28, AppErrorKind::DatabaseMigrationFailed, "DatabaseMigrationFailed",
     "database_migration_failed", "database migration failed", false},
    {29, AppErrorKind::BackupIntegrityFailed, "BackupIntegrityFailed", "backup_integrity_failed",
     "backup integrity failed", false},
    {30, AppErrorKind::BackupPathMustBeFile, "BackupPathMustBeFile", "backup_path_must_be_file",
     "backup path must point to a file", false},
    {31, AppErrorKind::IncompatibleBackupVersion, "IncompatibleBackupVersion",
     "incompatible_backup_version", "incompatible backup version", false},
    {32, AppErrorKind::IncompatibleDatabaseVersion, "IncompatibleDatabaseVersion",
     "incompatible_database_version", "incompatible database version", false},
    {33, AppErrorKind::ProfileLocked, "ProfileLocked", "profile_locked", "profile locked", false},
    {34, AppErrorKind::ProfileSwitchRequiresLock, "ProfileSwitchRequiresLock",
     "profile_switch_requires_lock", "switching profiles requires locking the current one first",
     false},
    {35, AppErrorKind::LocalProfileNotFound, "LocalProfileNotFound", "local_profile_not_found",
     "local profile not found", false},
    {36, AppErrorKind::ProfileAlreadyInitialized, "ProfileAlreadyInitialized",
     "profile_already_initialized", "profile already initialized", false},
    {37, AppErrorKind::ProfileNotInitialized, "ProfileNotInitialized", "profile_not_initialized",
     "profile not initialized", false},
    {38, AppErrorKind::InvalidBootstrapNodeAddress, "InvalidBootstrapNodeAddress",
     "invalid_bootstrap_node_address", "invalid bootstrap node address", false},
    {39, AppErrorKind::BootstrapNodeUnreachable, "BootstrapNodeUnreachable",
     "bootstrap_node_unreachable", "bootstrap node unreachable", false},
    {40, AppErrorKind::InvalidBootstrapCatalog, "InvalidBootstrapCatalog",
     "invalid_bootstrap_catalog", "invalid bootstrap catalog", false},
    {41, AppErrorKind::BootstrapCatalogTooLarge, "BootstrapCatalogTooLarge",
     "bootstrap_catalog_too_large", "bootstrap catalog too large", false},
    {42, AppErrorKind::NodePassportUnavailable, "NodePassportUnavailable",
     "node_passport_unavailable", "node has no passport", false},
    {43, AppErrorKind::NodePassportRejected, "NodePassportRejected", "node_passport_rejected",
     "node passport rejected: ", true},
    {44, AppErrorKind::NodePassportFetchFailed, "NodePassportFetchFailed",
     "node_passport_fetch_failed", "node passport fetch failed: ", true},
    {45, AppErrorKind::UpdateCheckFailed, "UpdateCheckFailed", "update_check_failed",
     "update check failed: ", true},
    {46, AppErrorKind::InvalidAccessBundle, "InvalidAccessBundle", "invalid_access_bundle",
     "invalid access bundle", false},
    {47, AppErrorKind::AccessBundleExpired, "AccessBundleExpired", "access_bundle_expired",
     "access bundle expired", false},
    {48, AppErrorKind::AccessBundleTooLarge, "AccessBundleTooLarge", "access_bundle_too_large",
     "access bundle too large", false},
    {49, AppErrorKind::InvalidProxySettings, "InvalidProxySettings", "invalid_proxy_settings",
     "invalid proxy settings", false},
    {50, AppErrorKind::CallsDisabledByProxy, "CallsDisabledByProxy", "calls_disabled_by_proxy",
     "calls are unavailable while a proxy is active", false},
    {51, AppErrorKind::ProxyNotFound, "ProxyNotFound", "proxy_not_found", "proxy not found", false},
    {52, AppErrorKind::InvalidAvatarImage, "InvalidAvatarImage", "invalid_avatar_image",
     "invalid avatar image", false},
    {53, AppErrorKind::InvalidProfileExtensions, "InvalidProfileExtensions",
     "invalid_profile_extensions", "invalid profile card", false},
    {54, AppErrorKind::AttachmentTooLarge, "AttachmentTooLarge", "attachment_too_large",
     "attachment too large", false},
    {55, AppErrorKind::PairingRejected, "PairingRejected", "pairing_rejected", "", true},
    {56, AppErrorKind::Internal, "Internal", "internal", "", true},
};

TEST(AppError, EveryVariantHasItsOrdinalCodeAndDisplayText) {
  static_assert(std::size(kRows) == kAppErrorKindCount);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<std::size_t>(row.kind), row.ordinal);
    EXPECT_EQ(app_error_code(row.kind), row.code);
    EXPECT_EQ(app_error_name(row.kind), row.name);
    EXPECT_EQ(app_error_kind_has_detail(row.kind), row.has_detail);
    const std::string detail = row.has_detail ? "d\"é" : "";
    AppError error(row.kind, detail);
    EXPECT_EQ(error.message(), std::string(row.text) + detail);
    AppErrorBody body = app_error_body_from(error);
    EXPECT_EQ(body.code, row.code);
    EXPECT_EQ(body.message, error.message());
  }
}

TEST(AppError, DetailVariants) {
  EXPECT_EQ(app_error_body_from(AppError::internal("")), (AppErrorBody{"internal", ""}));
  EXPECT_EQ(app_error_body_from(AppError(AppErrorKind::PairingRejected, "self_pairing")),
            (AppErrorBody{"pairing_rejected", "self_pairing"}));
  EXPECT_EQ(AppError(AppErrorKind::UpdateCheckFailed, "timeout").message(),
            "update check failed: timeout");
}

TEST(AppError, DebugFormQuotesAndEscapesTheDetail) {
  EXPECT_EQ(AppError(AppErrorKind::NotVerified).debug(), "NotVerified");
  EXPECT_EQ(AppError::internal("x").debug(), "Internal(\"x\")");
  EXPECT_EQ(AppError::internal("a\"b\\c\n").debug(), "Internal(\"a\\\"b\\\\c\\n\")");
}

Result<int> half(int v) {
  if (v % 2 != 0)
    return fail(AppError::internal("odd"));
  return v / 2;
}

Result<int> quarter(int v) {
  HALVO_TRY(half(v));
  return half(v / 2);
}

TEST(AppError, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8), 2);
  EXPECT_EQ(quarter(3).error(), AppError::internal("odd"));
  EXPECT_EQ(quarter(6).error(), AppError::internal("odd"));
}

}  // namespace
}  // namespace halvo::core
