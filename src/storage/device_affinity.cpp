/*
 * Remembers which device of an account a chat should be sent to and logs delivery attempts per
 * message and device. The freshness check joins the account's device row with the chat's
 * preference, so that a caller can skip rewriting both when an inbound message brings nothing new.
 * Attempts are only added here, and the failure count is worked out from those rows on demand.
 */
#include "storage/device_affinity.h"

#include "core/time.h"
#include "core/uuid.h"
#include "storage/detail/query.h"

namespace halvo::storage {

// The conflict on conversation and account turns the insert into an update, so a chat keeps one
// preference per account. The stored stamp is not compared with the new one: the later call wins
// even when its updated_at is earlier.
core::Result<void> set_chat_device_affinity(Storage& storage, std::string_view conversation_id,
                                            std::string_view account_id, std::string_view device_id,
                                            std::string_view device_peer_id,
                                            std::string_view reason, std::string_view updated_at) {
  HALVO_TRY_ASSIGN(
      auto changed,
      storage.execute(
          "INSERT INTO chat_device_affinity (conversation_id, account_id, preferred_device_id, "
          "preferred_device_peer_id, updated_at, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON "
          "CONFLICT (conversation_id, account_id) DO UPDATE SET preferred_device_id = "
          "excluded.preferred_device_id, preferred_device_peer_id = "
          "excluded.preferred_device_peer_id, updated_at = excluded.updated_at, reason = "
          "excluded.reason",
          {conversation_id, account_id, device_id, device_peer_id, updated_at, reason}));
  (void)changed;
  return {};
}

// A missing row and a NULL peer id both give none.
core::Result<std::optional<std::string>> get_chat_device_affinity(Storage& storage,
                                                                  std::string_view conversation_id,
                                                                  std::string_view account_id) {
  return detail::query_first_text(storage,
                                  "SELECT preferred_device_peer_id FROM chat_device_affinity "
                                  "WHERE conversation_id = ?1 AND account_id = ?2",
                                  {conversation_id, account_id});
}

core::Result<bool> inbound_device_record_current(Storage& storage,
                                                 const records::DeviceDescriptor& descriptor,
                                                 std::string_view conversation_id,
                                                 std::string_view reason,
                                                 std::chrono::system_clock::time_point now,
                                                 std::chrono::seconds refresh) {
  // The one query answers whether upsert_account_device and set_chat_device_affinity would change
  // anything but stamps. A descriptor without app_version matches whatever version is stored,
  // because the upsert keeps the stored one in that case. The NOT EXISTS part looks for another
  // device row of the account with the same peer id, which the upsert would delete; such a row
  // means that a write is still due.
  const auto& d = descriptor;
  // The status is left as it is by a sighting only when it is one of these three.
  HALVO_TRY_ASSIGN(
      auto statement,
      detail::prepare_bound(
          storage,
          "SELECT d.last_seen_at, a.updated_at FROM account_devices d JOIN chat_device_affinity "
          "a ON a.conversation_id = ?9 AND a.account_id = d.account_id WHERE d.account_id = ?1 "
          "AND d.device_id = ?2 AND d.device_signing_public_key = ?3 AND d.device_peer_id = ?4 "
          "AND d.descriptor_version = ?5 AND d.descriptor_expires_at = ?6 AND d.registry_epoch "
          "= ?7 AND (?8 IS NULL OR d.app_version IS ?8) AND d.status IN ('active', "
          "'disabled_local', 'revoked_known') AND a.preferred_device_id = ?2 AND "
          "a.preferred_device_peer_id = ?4 AND a.reason = ?10 AND NOT EXISTS (SELECT 1 FROM "
          "account_devices o WHERE o.account_id = ?1 AND o.device_peer_id = ?4 AND o.device_id "
          "<> ?2)",
          {d.account_id, d.device_id, d.device_signing_public_key, d.device_peer_id, d.version,
           d.expires_at, d.registry_epoch, d.app_version, conversation_id, reason}));
  // Declared after the statement, so the reset runs before the statement is destroyed, on each way
  // out. The row must stay current until both stamps have been read.
  const detail::ResetOnExit reset(statement);
  HALVO_TRY_ASSIGN(const bool row, statement.step());
  if (!row) {
    return false;
  }
  // With a refresh of 60 seconds, a stamp 59 seconds old is fresh and one exactly 60 seconds old
  // is not. A NULL or unreadable stamp counts as stale rather than as an error, which leads to a
  // write that renews it.
  const auto fresh = [&](int column) -> core::Result<bool> {
    HALVO_TRY_ASSIGN(auto text, statement.column_optional_text(column));
    if (!text) {
      return false;
    }
    const auto at = core::parse_rfc3339(*text);
    return at && *at <= now && now - *at < refresh;
  };
  // Both stamps are read before they are combined, so a failing read of the second is reported
  // even when the first is already stale.
  HALVO_TRY_ASSIGN(const bool seen, fresh(0));
  HALVO_TRY_ASSIGN(const bool preferred, fresh(1));
  return seen && preferred;
}

core::Result<void> record_outbox_device_attempt(Storage& storage, std::string_view message_id,
                                                std::string_view device_id, std::string_view state,
                                                const std::optional<std::string>& reason,
                                                const core::Clock& clock) {
  // An attempt is stored once its outcome is known, so the same text serves as started_at and
  // finished_at. The new id on each call lets repeated attempts for one message and device add up
  // instead of colliding.
  const std::string now = core::format_rfc3339(clock.wall_now());
  HALVO_TRY_ASSIGN(
      auto inserted,
      storage.execute("INSERT INTO outbox_device_attempts (attempt_id, message_id, device_id, "
                      "state, started_at, finished_at, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)",
                      {core::new_uuid_v4(), message_id, device_id, state, now, reason}));
  (void)inserted;
  return {};
}

core::Result<std::int64_t> count_failed_device_attempts(Storage& storage,
                                                        std::string_view message_id,
                                                        std::string_view device_id) {
  // Attempts recorded with another state are left out, and the count is 0 when nothing was
  // recorded. The literal must stay equal to kDeviceAttemptFailed, or failures written with that
  // constant would no longer be counted.
  return detail::query_count(storage,
                             "SELECT COUNT(*) FROM outbox_device_attempts WHERE message_id = ?1 "
                             "AND device_id = ?2 AND state = 'failed'",
                             {message_id, device_id});
}

}  // namespace halvo::storage
