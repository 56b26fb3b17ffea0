// The relay reservation rows: one row per relay peer, reused by every later write, and rows of
// other relays left alone.
#include "storage/relay_reservations.h"

#include <gtest/gtest.h>

#include "storage/db.h"
#include "store_fixture.h"

namespace halvo::storage {
namespace {

using testing::RawDb;
using testing::TempDir;

// Runs upsert_relay_reservation through a real Storage in a temporary directory, then reads
// halvo.sqlite3 with a separate raw connection, so the checks see what reached the file and not
// what the call reported. Each Storage sits in an inner block that ends before its writes are read
// back. The first test interleaves two relays to show that writes are matched by relay_peer_id.
// The second plants duplicate rows first and shows which one a write picks.
TEST(UpsertRelayReservation, OneRowPerRelayCarriesTheLatestWrite) {
  TempDir dir;
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(upsert_relay_reservation(*db, "relay-a", "2026-03-01T10:00:00+00:00",
                                         "2026-03-01T10:30:00+00:00", "active", std::nullopt)
                    .has_value());
    ASSERT_TRUE(upsert_relay_reservation(*db, "relay-b", "2026-03-01T10:00:01+00:00",
                                         "2026-03-01T10:00:01+00:00", "pending", std::nullopt)
                    .has_value());
    ASSERT_TRUE(upsert_relay_reservation(*db, "relay-a", "2026-03-01T10:05:00+00:00",
                                         "2026-03-01T10:05:00+00:00", "expired",
                                         std::string("listener_closed"))
                    .has_value());
  }
  RawDb raw(dir.path() / "halvo.sqlite3");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM relay_reservations"), "2");
  EXPECT_EQ(raw.scalar("SELECT reserved_at || ' ' || expires_at || ' ' || status || ' ' || "
                       "last_error FROM relay_reservations WHERE relay_peer_id = 'relay-a'"),
            "2026-03-01T10:05:00+00:00 2026-03-01T10:05:00+00:00 expired listener_closed");
  // IFNULL is needed because joining a NULL with || makes the whole SQL result NULL, which would
  // hide the status as well.
  EXPECT_EQ(raw.scalar("SELECT status || ' ' || IFNULL(last_error, '<null>') FROM "
                       "relay_reservations WHERE relay_peer_id = 'relay-b'"),
            "pending <null>");
}

// The first open only creates the schema, so that raw SQL can plant two rows for relay 'r'. The
// upsert then moves reserved_at of the February row to March and leaves the January row as it was:
// duplicates are neither merged nor deleted.
TEST(UpsertRelayReservation, ReusesTheNewestOfSeveralOlderRows) {
  TempDir dir;
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db.has_value());
  }
  RawDb raw(dir.path() / "halvo.sqlite3");
  raw.exec(
      "INSERT INTO relay_reservations (id, relay_peer_id, reserved_at, expires_at, status) "
      "VALUES ('old', 'r', '2026-01-01T00:00:00+00:00', 'x', 'expired'), ('new', 'r', "
      "'2026-02-01T00:00:00+00:00', 'x', 'active')");
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(upsert_relay_reservation(*db, "r", "2026-03-01T00:00:00+00:00",
                                         "2026-03-01T00:30:00+00:00", "active", std::nullopt)
                    .has_value());
  }
  EXPECT_EQ(raw.scalar("SELECT reserved_at FROM relay_reservations WHERE id = 'new'"),
            "2026-03-01T00:00:00+00:00");
  EXPECT_EQ(raw.scalar("SELECT reserved_at FROM relay_reservations WHERE id = 'old'"),
            "2026-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace halvo::storage
