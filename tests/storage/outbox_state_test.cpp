// The outbox state view: the rule table, the aggregate query, and a model-based run of random
// outcome writes against an in-memory outbox.
#include "storage/outbox_state.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "core/time.h"
#include "outbox_fixture.h"
#include "storage/outbox.h"

namespace halvo::storage {
namespace {

using testing::OutboxRowFields;
using testing::test_peer_id;
using testing::test_time;
using testing::test_time_text;

// The rules apply in a fixed order: without a count there is no view; if all of a positive count
// are deferred the state is "deferred"; without a time it is "queued"; with a time, the retry
// count chooses between "no_route" for 0 and "retrying" above it. The time "t" shows that only its
// presence matters.
TEST(OutboxStateView, RuleTable) {
  using O = std::optional<std::int64_t>;
  using T = std::optional<std::string>;
  struct Case {
    O retries;
    T next;
    O count;
    O deferred;
    std::optional<std::string> state;  // none: no view
  };
  const Case cases[] = {
      {O{}, T{}, O{}, O{}, std::nullopt},       // no open rows
      {O{5}, T{"t"}, O{}, O{1}, std::nullopt},  // the count alone decides presence
      {O{0}, T{}, O{2}, O{2}, "deferred"},      // every open row deferred
      {O{3}, T{"t"}, O{2}, O{2}, "deferred"},   // ... whatever the times
      {O{0}, T{}, O{2}, O{1}, "queued"},        // mixed: judged by the other rules
      {O{0}, T{"t"}, O{1}, O{0}, "no_route"},   // a time without a failed attempt
      {O{}, T{"t"}, O{1}, O{}, "no_route"},     // absent counts read as 0
      {O{3}, T{"t"}, O{1}, O{0}, "retrying"},
      {O{3}, T{}, O{1}, O{0}, "queued"},  // no time: queued even after failures
      {O{0}, T{}, O{0}, O{0}, "queued"},  // deferred 0 never means "deferred"
  };
  for (const auto& c : cases) {
    const auto view = outbox_state_view(c.retries, c.next, c.count, c.deferred);
    // This must be fatal, since the code below reads *c.state whenever there is a view.
    ASSERT_EQ(view.has_value(), c.state.has_value());
    if (view) {
      EXPECT_EQ(view->state, *c.state);
      // An absent retry count is also reported as 0 in the view, not just treated as 0 by the
      // rules.
      EXPECT_EQ(view->retry_count, c.retries.value_or(0));
      EXPECT_EQ(view->next_retry_at, c.next);
      EXPECT_EQ(view->pending_recipient_count, *c.count);
    }
  }
}

class OutboxStateQuery : public testing::DeliveryDb {};

// In the case with extremes, the closed "sent" row has both the most retries, 9, and the earliest
// time, -9000. The view must show 4 and -1800 from the pending rows and count 2 recipients.
TEST_F(OutboxStateQuery, AggregatesComeFromOpenRowsOnly) {
  struct Row {
    const char* status;
    std::int64_t retries;
    std::optional<std::string> next;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::optional<OutboxStateView> view;
  };
  const Case cases[] = {
      {"only closed rows", {{"sent", 4, "a"}, {"delivered", 0, {}}, {"failed", 9, "b"}}, {}},
      {"two deferred", {{"deferred", 0, {}}, {"deferred", 1, {}}}, {{"deferred", 1, {}, 2}}},
      {"deferred and due", {{"deferred", 0, {}}, {"pending", 0, {}}}, {{"queued", 0, {}, 2}}},
      {"extremes from different rows",
       {{"pending", 1, test_time_text(0)},
        {"pending", 4, test_time_text(-1800)},
        {"sent", 9, test_time_text(-9000)}},
       {{"retrying", 4, test_time_text(-1800), 2}}},
      {"mailbox row is open",
       {{"mailbox_wait", 0, test_time_text(60)}},
       {{"no_route", 0, test_time_text(60), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database and reuse the ids from "r0" on, so the rows of the previous
    // case have to go first.
    exec("DELETE FROM outbox");
    int n = 0;
    for (const auto& row : c.rows) {
      add_outbox({.id = "r" + std::to_string(n++),
                  .status = row.status,
                  .retry_count = row.retries,
                  .next_retry_at = row.next});
    }
    // A deferred row of another message is present in every case. If the query did not filter by
    // message, the case with only closed rows would get a view with a count of 1.
    add_outbox({.id = "other", .message_id = "m2", .status = "deferred"});
    auto view = outbox_state_for_message(storage_, "m1");
    ASSERT_TRUE(view.has_value()) << view.error().debug();
    // The outer result says that the query worked; the optional inside it is empty when the
    // message has no open row.
    EXPECT_EQ(*view, c.view);
  }
}

// Random outcome writes, wakes and expedites on a few messages with several recipients each;
// after every step the stored statuses and every message's view must equal those of a simple
// model of the transition rules.
TEST_F(OutboxStateQuery, ModelBasedRandomOperations) {
  struct ModelRow {
    std::string message_id;
    std::string status = "pending";
    std::int64_t retries = 0;
    std::optional<std::string> next;
    std::string updated;
  };
  // Every row added below keeps the default chat "chat-1" and recipient "pk-a", which belong to
  // this one contact. A wake for this peer thus concerns the whole table, and the model can walk
  // all its rows.
  const std::string peer = test_peer_id(7);
  add_contact("c1", peer, "pk-a");
  add_chat("chat-1");
  add_member("chat-1", std::string("c1"), "pk-a");

  // The fixed seed repeats the same run each time. The numbers are reduced with % because the
  // standard fixes the output of mt19937 but not that of its distributions.
  std::mt19937 rng(20260301);
  std::map<std::string, ModelRow> model;
  int next_id = 0;
  auto now_text = [&] { return core::format_rfc3339(clock_.wall_now()); };
  // The model must not be empty here, as the remainder would divide by zero; the loop forces an
  // insert in that case. The map is ordered by id, so the same random number picks the same row in
  // each run.
  auto pick = [&]() -> std::string {
    auto it = model.begin();
    std::advance(it, static_cast<long>(rng() % model.size()));
    return it->first;
  };
  // Measures the gap from the last update, not from the current time, in whole seconds and with
  // the limit included. A row without a time is not short, so the expedite case has to accept it
  // separately.
  auto is_short = [](const ModelRow& row) {
    if (!row.next) {
      return false;
    }
    const auto next = core::parse_rfc3339(*row.next);
    const auto updated = core::parse_rfc3339(row.updated);
    return next && updated &&
           std::chrono::duration_cast<std::chrono::seconds>(*next - *updated).count() <=
               kShortRetryWindowSeconds;
  };

  for (int step = 0; step < 400; ++step) {
    // The clock moves by 0 to 199 seconds, so successive steps can also fall on the same time.
    clock_.advance(std::chrono::seconds(rng() % 200));
    const int op = model.empty() ? 0 : static_cast<int>(rng() % 9);
    const std::string now = now_text();
    if (op == 0) {
      const std::string id = "row-" + std::to_string(next_id++);
      // Four message names are shared by all rows, so a message soon has several recipients in
      // different states. The retry time equals the update time, a gap of 0, which makes a new row
      // short.
      ModelRow row{.message_id = "m" + std::to_string(rng() % 4), .next = now, .updated = now};
      add_outbox({.id = id,
                  .message_id = row.message_id,
                  .next_retry_at = now,
                  .created_at = now,
                  .updated_at = now});
      model[id] = row;
      // An insert skips the comparison at the end of the loop; the next step with another
      // operation checks the new row along with the rest.
      continue;
    }
    const std::string id = pick();
    ModelRow& row = model[id];
    // Changes only the status and the update time, and only if the transition is allowed. The
    // retry count and the retry time are the business of the individual cases.
    auto apply = [&](bool allowed, const std::string& status) {
      if (allowed) {
        row.status = status;
        row.updated = now;
      }
      return allowed;
    };
    bool expected = false;
    core::Result<bool> actual = false;
    // This is a reference, so it shows the new status as soon as apply has run. Conditions that
    // depend on the old status have to be evaluated before that call.
    const auto& s = row.status;
    switch (op) {
      case 1:
        // No operation writes "sent"; a row can still be found in it (left by an earlier
        // build), and every outcome must treat it as the transition table says.
        expected = apply(s == "pending", "sent");
        if (expected) {
          exec("UPDATE outbox SET status = 'sent', updated_at = '" + now + "' WHERE id = '" + id +
               "'");
        }
        actual = expected;
        break;
      case 2:
        // Even a failed row can become delivered; only a second delivery is refused. The retry
        // count and time stay as they were.
        expected = apply(s != "delivered", "delivered");
        actual = mark_outbox_row_delivered(storage_, id, clock_);
        break;
      case 3: {
        const auto at = clock_.wall_now() + std::chrono::seconds(rng() % 900);
        // The time is set before apply, which would turn the status into "mailbox_wait" and make
        // this condition false. The retry count does not change here.
        if (s == "pending" || s == "sent") {
          row.next = core::format_rfc3339(at);
        }
        expected = apply(s == "pending" || s == "sent", "mailbox_wait");
        actual = mark_outbox_row_mailbox_wait(storage_, id, DeliveryPath::Relay, at, clock_);
        break;
      }
      case 4: {
        const auto at = clock_.wall_now() + std::chrono::seconds(rng() % 900);
        // Deferred rows count as open here: one with 2 retries goes back to "pending" with 3.
        // Delivered and failed rows refuse the call and keep their time and count.
        const bool open = s != "delivered" && s != "failed";
        if (open) {
          row.next = core::format_rfc3339(at);
          ++row.retries;
        }
        expected = apply(open, "pending");
        actual = reschedule_outbox_row(storage_, id, at, clock_);
        break;
      }
      case 5:
        // The retry time is left in place, so a deferred row can still supply the earliest time of
        // its message's view.
        expected = apply(s == "pending" || s == "sent" || s == "mailbox_wait", "deferred");
        actual = defer_outbox_row(storage_, id, clock_);
        break;
      case 6:
        expected = apply(s != "delivered" && s != "failed", "failed");
        actual = fail_outbox_row(storage_, id, clock_);
        break;
      case 7: {
        std::int64_t count = 0;
        for (auto& [key, r] : model) {
          // Pending rows are counted even if they are due already, and mailbox waits return to
          // "pending". Deferred and sent rows stay as they are, and no retry count is reset.
          if (r.status == "pending" || r.status == "mailbox_wait") {
            r.status = "pending";
            r.next.reset();
            r.updated = now;
            ++count;
          }
        }
        auto woken = wake_outbox_for_peer(storage_, peer, clock_);
        ASSERT_TRUE(woken.has_value());
        EXPECT_EQ(*woken, count);
        // This operation returns a count, which was compared above. Copying the initial false
        // keeps the shared check of the boolean result satisfied.
        expected = actual.value();
        break;
      }
      case 8: {
        std::int64_t count = 0;
        for (auto& [key, r] : model) {
          // Rows without a time are counted and get a new update time too. Mailbox waits are left
          // alone, however short their gap.
          if (r.status == "pending" && (!r.next || is_short(r))) {
            r.next.reset();
            r.updated = now;
            ++count;
          }
        }
        auto expedited = expedite_short_outbox_retries(storage_, clock_);
        ASSERT_TRUE(expedited.has_value());
        EXPECT_EQ(*expedited, count);
        expected = actual.value();
        break;
      }
      default:
        break;
    }
    ASSERT_TRUE(actual.has_value());
    ASSERT_EQ(*actual, expected) << "step " << step << " op " << op << " row " << id;

    // All rows are compared, not just the picked one, so a write that also hits other rows is
    // noticed. The update time is not compared directly, but it decides which rows a later
    // expedite finds short.
    for (const auto& [key, r] : model) {
      auto stored = get_outbox_row(storage_, key);
      ASSERT_TRUE(stored.has_value() && stored->has_value());
      ASSERT_EQ((*stored)->status, r.status) << "step " << step << " row " << key;
      ASSERT_EQ((*stored)->retry_count, r.retries);
      ASSERT_EQ((*stored)->next_retry_at, r.next);
    }
    for (int m = 0; m < 4; ++m) {
      const std::string message = "m" + std::to_string(m);
      // These stay empty when a message has no open row, and outbox_state_view then gives no view,
      // just as the query must.
      std::optional<std::int64_t> retries, count, deferred;
      std::optional<std::string> next;
      for (const auto& [key, r] : model) {
        if (r.message_id != message ||
            (r.status != "pending" && r.status != "mailbox_wait" && r.status != "deferred")) {
          continue;
        }
        retries = std::max(retries.value_or(0), r.retries);
        count = count.value_or(0) + 1;
        deferred = deferred.value_or(0) + (r.status == "deferred" ? 1 : 0);
        // Comparing texts finds the earliest time as long as format_rfc3339 writes all of them in
        // one form.
        if (r.next && (!next || *r.next < *next)) {
          next = r.next;
        }
      }
      auto view = outbox_state_for_message(storage_, message);
      ASSERT_TRUE(view.has_value());
      // The rule function is applied to the model's own aggregates, so this step checks the
      // query's aggregation; the rules themselves are covered by the table test.
      ASSERT_EQ(*view, outbox_state_view(retries, next, count, deferred))
          << "step " << step << " message " << message;
    }
  }
}

}  // namespace
}  // namespace halvo::storage
