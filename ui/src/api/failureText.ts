// The text a person reads when a command fails: the catalogue's sentence for the backend's
// failure code in the interface language, else the screen's own plain sentence. A backend's
// code or its English wording never reaches the screen; the page's own failures (an Error it
// raised itself, already worded for the screen) keep their text.
import { errorCode, isDiskFull, isPageError } from "./errors";

type T = (key: string, vars?: Record<string, string | number>) => string;

// Every failure code the backend can send that a person can act on, and its sentence. Codes not
// listed (a chat or message that is gone, an internal fault, a wire-format mismatch) take the
// screen's fallback, which says that the action failed.
export const FAILURE_TEXTS: Readonly<Record<string, string>> = {
  wrong_password: "auth.wrongPassword",
  weak_password: "security.errors.weak",
  duress_password_matches_master: "security.errors.duressSameAsMaster",
  wrong_backup_password: "failures.wrongBackupPassword",
  backup_integrity_failed: "failures.backupDamaged",
  backup_path_must_be_file: "backup.pathMustBeFile",
  incompatible_backup_version: "failures.backupTooNew",
  incompatible_database_version: "failures.dataTooNew",
  database_migration_failed: "failures.dataTooNew",
  profile_locked: "failures.profileLocked",
  database_locked: "failures.databaseBusy",
  contact_already_exists: "failures.contactExists",
  pending_contact_limit: "failures.contactLimit",
  invalid_invite_string: "addContact.invalidInvite",
  not_verified: "failures.notVerified",
  peer_not_reachable: "chat.restoreContactUnreachable",
  no_local_microphone: "failures.noMicrophone",
  already_in_call: "failures.alreadyInCall",
  calls_disabled_by_proxy: "failures.callsOffByProxy",
  message_mutation_locked: "messageMenu.editLocked",
  invalid_proxy_settings: "proxy.invalidSettings",
  invalid_avatar_image: "profile.photoInvalid",
  invalid_profile_extensions: "profile.card.invalid",
  attachment_too_large: "failures.fileTooLarge",
  access_bundle_expired: "bootstrap.bundleExpiredStored",
  update_check_failed: "about.checkFailed",
};

export function failureText(error: unknown, t: T, fallback: string): string {
  if (isPageError(error)) {
    return error.message || fallback;
  }
  const code = errorCode(error);
  const key = code === null ? undefined : FAILURE_TEXTS[code];
  if (key) {
    return t(key);
  }
  // The one internal failure a person can mend: the store's "disk is full".
  if (isDiskFull(error)) {
    return t("failures.diskFull");
  }
  return fallback;
}
