/*
 * Holds the fixed texts of all error kinds in one table and builds from it the strings that logs
 * and the UI show. The enum's ordinal is the row index, so the lookups, AppError::message() and
 * AppError::debug() all go through entry(). Only a kind whose row has has_detail set lets the
 * error's own detail into those strings. app_error_body_from() is the last step and turns an
 * AppError into the code and message pair for the UI.
 */
#include "core/app_error.h"

#include "core/debug_quote.h"

#include <array>

namespace halvo::core {
namespace {

// The views point at string literals, so what the lookups hand out from a row stays valid for the
// whole run of the program.
struct Entry {
  std::string_view name;
  std::string_view code;
  // For detail variants this is the prefix written before the detail.
  std::string_view text;
  // Decides whether message() and debug() add the detail. When false, a detail given to the
  // constructor is still kept and compared by ==, but shown in neither text.
  bool has_detail;
};

// Rows must stand in the order of AppErrorKind: ContactNotFound has ordinal 6 and so takes the
// seventh row. The compiler refuses more rows than kAppErrorKindCount, but fewer would leave empty
// rows at the end, and two swapped rows go unnoticed. A new kind therefore needs its enum value,
// its row at the same position and a higher count.
constexpr std::array<Entry, kAppErrorKindCount> kTable{{
    {"WrongPassword", "wrong_password", "wrong password", false},
    {"WeakPassword", "weak_password", "new password is too weak", false},
    {"DuressPasswordTriggered", "duress_password_triggered", "duress password triggered", false},
    {"DuressPasswordMatchesMaster", "duress_password_matches_master",
     "duress password must differ from master password", false},
    {"WrongBackupPassword", "wrong_backup_password", "wrong backup password", false},
    {"ContactAlreadyExists", "contact_already_exists", "contact already exists", false},
    {"ContactNotFound", "contact_not_found", "contact not found", false},
    {"PendingContactLimit", "pending_contact_limit", "pending contact limit reached", false},
    {"ChatNotFound", "chat_not_found", "chat not found", false},
    {"InvalidInviteString", "invalid_invite_string", "invalid invite string", false},
    {"InvalidProtocolVersion", "invalid_protocol_version", "invalid protocol version", false},
    {"InvalidEnvelopeVersion", "invalid_envelope_version", "invalid envelope version", false},
    {"InvalidCryptoSuite", "invalid_crypto_suite", "invalid crypto suite", false},
    {"InvalidSignature", "invalid_signature", "invalid signature", false},
    {"PeerNotReachable", "peer_not_reachable", "peer not reachable", false},
    {"NetworkEpochChanged", "network_epoch_changed", "network epoch changed", false},
    {"NotVerified", "not_verified", "contact is not verified", false},
    {"NoLocalMicrophone", "no_local_microphone", "local microphone is not available", false},
    {"AlreadyInCall", "already_in_call", "already in call", false},
    {"CallNotFound", "call_not_found", "call not found", false},
    {"IllegalState", "illegal_state", "illegal call state", false},
    {"MessageEncryptionFailed", "message_encryption_failed", "message encryption failed", false},
    {"MessageDecryptionFailed", "message_decryption_failed", "message decryption failed", false},
    {"MessageDeliveryFailed", "message_delivery_failed", "message delivery failed", false},
    {"MessageNotFound", "message_not_found", "message not found", false},
    {"MessagePermissionDenied", "message_permission_denied", "message permission denied", false},
    {"MessageMutationLocked", "message_mutation_locked", "message mutation locked", false},
    {"DatabaseLocked", "database_locked", "database locked", false},
    {"DatabaseMigrationFailed", "database_migration_failed", "database migration failed", false},
    {"BackupIntegrityFailed", "backup_integrity_failed", "backup integrity failed", false},
    {"BackupPathMustBeFile", "backup_path_must_be_file", "backup path must point to a file", false},
    {"IncompatibleBackupVersion", "incompatible_backup_version", "incompatible backup version",
     false},
    {"IncompatibleDatabaseVersion", "incompatible_database_version",
     "incompatible database version", false},
    {"ProfileLocked", "profile_locked", "profile locked", false},
    {"ProfileSwitchRequiresLock", "profile_switch_requires_lock",
     "switching profiles requires locking the current one first", false},
    {"LocalProfileNotFound", "local_profile_not_found", "local profile not found", false},
    {"ProfileAlreadyInitialized", "profile_already_initialized", "profile already initialized",
     false},
    {"ProfileNotInitialized", "profile_not_initialized", "profile not initialized", false},
    {"InvalidBootstrapNodeAddress", "invalid_bootstrap_node_address",
     "invalid bootstrap node address", false},
    {"BootstrapNodeUnreachable", "bootstrap_node_unreachable", "bootstrap node unreachable", false},
    {"InvalidBootstrapCatalog", "invalid_bootstrap_catalog", "invalid bootstrap catalog", false},
    {"BootstrapCatalogTooLarge", "bootstrap_catalog_too_large", "bootstrap catalog too large",
     false},
    {"NodePassportUnavailable", "node_passport_unavailable", "node has no passport", false},
    {"NodePassportRejected", "node_passport_rejected", "node passport rejected: ", true},
    {"NodePassportFetchFailed", "node_passport_fetch_failed", "node passport fetch failed: ", true},
    {"UpdateCheckFailed", "update_check_failed", "update check failed: ", true},
    {"InvalidAccessBundle", "invalid_access_bundle", "invalid access bundle", false},
    {"AccessBundleExpired", "access_bundle_expired", "access bundle expired", false},
    {"AccessBundleTooLarge", "access_bundle_too_large", "access bundle too large", false},
    {"InvalidProxySettings", "invalid_proxy_settings", "invalid proxy settings", false},
    {"CallsDisabledByProxy", "calls_disabled_by_proxy",
     "calls are unavailable while a proxy is active", false},
    {"ProxyNotFound", "proxy_not_found", "proxy not found", false},
    {"InvalidAvatarImage", "invalid_avatar_image", "invalid avatar image", false},
    {"InvalidProfileExtensions", "invalid_profile_extensions", "invalid profile card", false},
    {"AttachmentTooLarge", "attachment_too_large", "attachment too large", false},
    {"PairingRejected", "pairing_rejected", "", true},
    {"Internal", "internal", "", true},
}};

const Entry& entry(AppErrorKind kind) noexcept {
  // There is no bounds check: `kind` must be a declared enumerator, as a value of 57 or more cast
  // from an integer would read past the table.
  return kTable[static_cast<std::size_t>(kind)];
}

}  // namespace

bool app_error_kind_has_detail(AppErrorKind kind) noexcept {
  return entry(kind).has_detail;
}
// The result ends up in AppErrorBody::code, so a code changed in the table changes what the UI
// receives.
std::string_view app_error_code(AppErrorKind kind) noexcept {
  return entry(kind).code;
}
std::string_view app_error_name(AppErrorKind kind) noexcept {
  return entry(kind).name;
}

std::string AppError::message() const {
  const Entry& e = entry(kind_);
  if (!e.has_detail) {
    return std::string(e.text);
  }
  // The prefix brings its own separator, as nothing is put between the two: UpdateCheckFailed with
  // the detail "no answer" reads "update check failed: no answer".
  std::string out(e.text);
  out += detail_;
  return out;
}

std::string AppError::debug() const {
  const Entry& e = entry(kind_);
  if (!e.has_detail) {
    return std::string(e.name);
  }
  // Uses the variant name, not the display prefix: NodePassportRejected with the detail "expired"
  // gives NodePassportRejected("expired").
  return std::string(e.name) + "(" + debug_quoted(detail_) + ")";
}

std::string AppErrorBody::debug() const {
  std::string out = "AppErrorBody { code: ";
  append_debug_quoted(out, code);
  out += ", message: ";
  // The message may already contain an error's detail, so a log line made from this text shows
  // that detail too.
  append_debug_quoted(out, message);
  out += " }";
  return out;
}

// Kind and ordinal are gone after this step, so the receiver tells errors apart by `code`. The
// detail survives only inside the message, which means that the detail of an Internal error
// reaches the UI as well.
AppErrorBody app_error_body_from(AppError error) {
  return AppErrorBody{std::string(error.code()), error.message()};
}

}  // namespace halvo::core
