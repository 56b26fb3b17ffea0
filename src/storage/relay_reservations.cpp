/*
 * Writes a relay peer's reservation in two steps: it looks up an id to write to, then upserts on
 * that id. The conflict target is the id and not the relay, so the lookup is what turns a second
 * call for the same relay into an update instead of another row.
 */
#include "storage/relay_reservations.h"

#include "core/try.h"
#include "core/uuid.h"
#include "storage/statement.h"

namespace halvo::storage {

core::Result<void> upsert_relay_reservation(Storage& storage, std::string_view relay_peer_id,
                                            std::string_view reserved_at,
                                            std::string_view expires_at, std::string_view status,
                                            const std::optional<std::string>& last_error) {
  std::string id;
  {
    // With rows reserved at 10:00 and 11:00, the 11:00 row is taken and the older one stays
    // untouched.
    HALVO_TRY_ASSIGN(auto select, storage.prepare_cached(
                                      "SELECT id FROM relay_reservations WHERE relay_peer_id = ?1 "
                                      "ORDER BY reserved_at DESC LIMIT 1"));
    HALVO_TRY(select.bind_all({relay_peer_id}));
    HALVO_TRY_ASSIGN(bool row, select.step());
    if (row) {
      HALVO_TRY_ASSIGN(id, select.column_text(0));
    }
  }
  if (id.empty())
    id = core::new_uuid_v4();
  // An absent last_error overwrites the stored one, so an old error does not outlive a later call
  // without one.
  HALVO_TRY_ASSIGN(
      auto changed,
      storage.execute("INSERT INTO relay_reservations (id, relay_peer_id, "
                      "reserved_at, expires_at, status, last_error) VALUES (?1, ?2, "
                      "?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET reserved_at = "
                      "excluded.reserved_at, expires_at = excluded.expires_at, "
                      "status = excluded.status, last_error = excluded.last_error",
                      {id, relay_peer_id, reserved_at, expires_at, status, last_error}));
  (void)changed;
  return {};
}

}  // namespace halvo::storage
