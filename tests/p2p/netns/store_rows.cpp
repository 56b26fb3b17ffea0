/*
 * Turns rows of a profile's database into plain text lines that a test can compare as whole
 * strings. Each query function hands its SQL, its parameters and a row formatter to one shared
 * reader, which opens the database, prepares, binds and steps until the rows run out. The
 * connection lives for one call, so nothing is kept between calls. A failure at any step comes
 * back as the error of the result, not as a shorter list.
 */
#include "store_rows.h"

#include <functional>

#include "storage/db.h"
#include "storage/statement.h"

namespace halvo::test {

namespace {

// Runs the query and turns each row into a line; an unreadable row fails the whole read.
core::Result<std::vector<std::string>> read_rows(
    const std::filesystem::path& profile, std::string_view sql,
    std::initializer_list<storage::SqlParam> params,
    const std::function<std::optional<std::string>(const storage::Statement&)>& line_of) {
  auto db = storage::open_db(profile);
  if (!db)
    return core::fail(db.error());
  auto query = db->prepare(sql);
  if (!query)
    return core::fail(query.error());
  // Binding comes before the first step, since the rows depend on the values; the first item of
  // the list fills ?1.
  if (auto bound = query->bind_all(params); !bound)
    return core::fail(bound.error());
  std::vector<std::string> lines;
  for (;;) {
    // A step has three outcomes: an error, false once the rows are used up, or true with a row
    // ready to read.
    auto row = query->step();
    if (!row)
      return core::fail(row.error());
    if (!*row)
      return lines;
    // The formatter reads the statement's current row, so it has to run before the next step moves
    // on.
    auto line = line_of(*query);
    if (!line)
      return core::fail(core::AppError::internal("an unreadable row"));
    lines.push_back(std::move(*line));
  }
}

}  // namespace

core::Result<std::vector<std::string>> stored_route_rows(const std::filesystem::path& profile,
                                                         const std::string& peer_id) {
  // The last column is 0 or 1 for whether a block time is stored at all, so a route whose block
  // has already run out still reads "blocked". A route with 2 successes, 1 failure and no block
  // time ends in "2 1 unblocked".
  return read_rows(
      profile,
      "SELECT multiaddr, source, success_count, failure_count, blocked_until IS NOT NULL "
      "FROM contact_peer_routes WHERE peer_id = ?1 ORDER BY multiaddr",
      {peer_id}, [](const storage::Statement& row) -> std::optional<std::string> {
        auto addr = row.column_text(0);
        auto source = row.column_text(1);
        auto successes = row.column_int(2);
        auto failures = row.column_int(3);
        auto blocked = row.column_int(4);
        // These checks ask whether a value could be read, not whether it is nonzero: a count of 0
        // passes.
        if (!addr || !source || !successes || !failures || !blocked)
          return std::nullopt;
        return *addr + " " + *source + " " + std::to_string(*successes) + " " +
               std::to_string(*failures) + " " + (*blocked ? "blocked" : "unblocked");
      });
}

core::Result<std::vector<std::string>> relay_reservation_rows(
    const std::filesystem::path& profile) {
  return read_rows(profile,
                   "SELECT relay_peer_id, status FROM relay_reservations ORDER BY relay_peer_id",
                   {}, [](const storage::Statement& row) -> std::optional<std::string> {
                     auto relay = row.column_text(0);
                     auto status = row.column_text(1);
                     if (!relay || !status)
                       return std::nullopt;
                     return *relay + " " + *status;
                   });
}

core::Result<std::vector<std::string>> outbox_rows(const std::filesystem::path& profile,
                                                   const std::string& message_id) {
  // The third field is a difference of Unix seconds taken when the query runs. A pending row never
  // tried and due in half an hour reads "pending 0 1800", a time already past gives a negative
  // number, and a missing time gives "-". The number shrinks as the test runs, so an exact match
  // is fragile.
  return read_rows(
      profile,
      "SELECT status, retry_count, CASE WHEN next_retry_at IS NULL THEN '-' ELSE "
      "CAST(strftime('%s', next_retry_at) - strftime('%s', 'now') AS TEXT) END FROM outbox "
      "WHERE message_id = ?1 ORDER BY id",
      {message_id}, [](const storage::Statement& row) -> std::optional<std::string> {
        auto status = row.column_text(0);
        auto retries = row.column_int(1);
        auto next = row.column_text(2);
        if (!status || !retries || !next)
          return std::nullopt;
        return *status + " " + std::to_string(*retries) + " " + *next;
      });
}

core::Result<std::int64_t> outbox_status_count(const std::filesystem::path& profile,
                                               const std::string& status) {
  // COUNT yields one row even when nothing matches, so an unused status gives the line "0". The
  // count travels as text only to fit the shared reader.
  auto rows = read_rows(profile, "SELECT COUNT(*) FROM outbox WHERE status = ?1", {status},
                        [](const storage::Statement& row) -> std::optional<std::string> {
                          auto n = row.column_int(0);
                          if (!n)
                            return std::nullopt;
                          return std::to_string(*n);
                        });
  if (!rows)
    return core::fail(rows.error());
  // The empty check keeps front() from being called on an empty vector.
  return rows->empty() ? 0 : std::stoll(rows->front());
}

core::Result<std::vector<std::string>> message_rows(const std::filesystem::path& profile) {
  // The order is that of the ids, not of sending or arrival.
  return read_rows(profile,
                   "SELECT message_id, direction, status FROM messages ORDER BY message_id", {},
                   [](const storage::Statement& row) -> std::optional<std::string> {
                     auto id = row.column_text(0);
                     auto direction = row.column_text(1);
                     auto status = row.column_text(2);
                     if (!id || !direction || !status)
                       return std::nullopt;
                     return *id + " " + *direction + " " + *status;
                   });
}

}  // namespace halvo::test
