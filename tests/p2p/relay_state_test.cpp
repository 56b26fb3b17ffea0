// The relay state's own bookkeeping on virtual time: a reached base starts its back-off over and
// frees its dial lease, a dial lease refuses a second dial while it runs, and a closed listener
// settles its relay's reservation by what the record held and what other listeners remain.
#include "p2p/base/relay_state.h"

#include <gtest/gtest.h>

#include "core/clock.h"

#include "node_fixture.h"

namespace halvo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ma;
using testing::test_peer;
using testing::test_time;

// A back-off and a dial lease are both kept per relay and base, so the quic and tcp addresses of
// one relay act as separate entries. The test gives quic a streak, a cooldown and a lease, gives
// tcp only a failure, and then reports quic alone as reached.
TEST(RelayState, AReachedBaseStartsItsBackOffOverAndFreesItsDialLease) {
  core::ManualClock clock{test_time()};
  RelayState relays;
  const PeerId relay = test_peer(31);
  const auto quic = ma("/ip4/203.0.113.5/udp/443/quic-v1");
  const auto tcp = ma("/ip4/203.0.113.5/tcp/4001");
  const Instant now = clock.monotonic_now();
  // Each call counts one more failure and doubles the cooldown: 180 s for the first, 360 s for the
  // second. Both use the same instant, so the growth comes from the streak and not from time
  // passing.
  EXPECT_EQ(relays.back_off_base(relay, quic, now).cooldown, 180s);
  EXPECT_EQ(relays.back_off_base(relay, quic, now).cooldown, 360s);
  (void)relays.back_off_base(relay, tcp, now);
  // The claim returns the time left on a lease that stands in the way, so an empty result means
  // the lease was granted. It now runs for 30 s from now.
  EXPECT_FALSE(relays.claim_dial_lease(relay, quic, now, now + 30s));

  EXPECT_TRUE(relays.note_base_reached(relay, quic));   // a back-off was running
  EXPECT_FALSE(relays.note_base_reached(relay, quic));  // none any more
  EXPECT_EQ(relays.base_failure_streak(relay, quic), 0u);
  EXPECT_EQ(relays.base_backoff_remaining(relay, quic, now), std::nullopt);
  // The clock has not moved, so the first lease would still have 30 s to run and would refuse this
  // claim had it not been dropped.
  EXPECT_FALSE(relays.claim_dial_lease(relay, quic, now, now + 30s));  // the lease was freed
  const BaseBackOff again = relays.back_off_base(relay, quic, now);
  EXPECT_EQ(again.streak, 1u);
  EXPECT_EQ(again.cooldown, 180s);
  // The other base keeps its streak and back-off.
  EXPECT_EQ(relays.base_failure_streak(relay, tcp), 1u);
  // The full 180 s are left because the clock stands still.
  EXPECT_EQ(relays.base_backoff_remaining(relay, tcp, now), std::chrono::nanoseconds(180s));
}

TEST(RelayState, ADialLeaseRefusesAnotherDialOfTheBaseWhileItRuns) {
  core::ManualClock clock{test_time()};
  RelayState relays;
  const PeerId relay = test_peer(32);
  const auto base = ma("/ip4/203.0.113.6/tcp/443");
  const Instant start = clock.monotonic_now();
  ASSERT_FALSE(relays.claim_dial_lease(relay, base, start, start + 30s));
  struct Step {
    const char* name;
    std::chrono::seconds at;  // since the first lease was taken
    std::optional<std::chrono::nanoseconds> refused_for;
  };
  // The steps share one relay state and build on each other, so their order matters: the third
  // takes the lease that the fourth is refused by.
  const Step steps[] = {
      {"while the lease runs", 10s, 20s},
      {"another host of the same transport and port is the same base", 29s, 1s},
      {"the lease ran out: taken again", 30s, std::nullopt},
      {"the new lease runs from then", 31s, 29s},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Instant now = start + step.at;
    const auto dialled = step.at == 29s ? ma("/ip4/198.51.100.7/tcp/443") : base;
    // A refused claim must not extend the running lease. The claim at 10 s asks for an end at 40
    // s, yet at 29 s only 1 s is left, counted to the first end at 30 s. The claim at 30 s is
    // granted until 60 s, which leaves 29 s at 31 s.
    EXPECT_EQ(relays.claim_dial_lease(relay, dialled, now, now + 30s), step.refused_for);
  }
  // The relay is part of the key: another relay gets a lease on the same base while the first
  // relay's lease still runs.
  EXPECT_FALSE(relays.claim_dial_lease(test_peer(33), base, start + 31s, start + 61s));
}

TEST(RelayState, AClosedListenerSettlesTheReservationOfItsRelay) {
  core::ManualClock clock{test_time()};
  const WallTime reserved = clock.wall_now();
  const WallTime now = reserved + 60s;
  const WallTime renew = reserved + 1800s;
  struct Case {
    const char* name;
    std::optional<ReservationStatus> record;  // none: no record
    bool other_listener;
    ReservationStatus status;
    WallTime renew_at;
  };
  const Case cases[] = {
      {"no record: nothing is written", std::nullopt, false, ReservationStatus::Expired, now},
      {"active expires", ReservationStatus::Active, true, ReservationStatus::Expired, now},
      {"pending alone fails, retried later", ReservationStatus::Pending, false,
       ReservationStatus::Failed, now + 90s},
      {"pending with another listener stays pending", ReservationStatus::Pending, true,
       ReservationStatus::Pending, renew},
      {"failed expires", ReservationStatus::Failed, false, ReservationStatus::Expired, now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayState relays;
    const PeerId relay = test_peer(34);
    const Instant started = clock.monotonic_now();
    (void)relays.listeners.insert_or_assign(
        1, RelayListener{relay, ma("/ip4/192.0.2.1/tcp/1"), started});
    (void)relays.listeners.insert_or_assign(
        2, RelayListener{test_peer(35), ma("/ip4/192.0.2.2/tcp/1"), started});
    // Listener 2 belongs to another relay and stays open in each case, so it must not count here.
    // Only listener 3 keeps a pending reservation pending.
    if (c.other_listener) {
      (void)relays.listeners.insert_or_assign(
          3, RelayListener{relay, ma("/ip4/192.0.2.3/tcp/1"), started});
    }
    if (c.record) {
      auto& record = relays.reservations.get_or_insert(relay);
      // Marking the record active first fills its reservation and renewal times. The status is
      // overwritten afterwards, so pending and failed records carry the same times.
      record.mark_active(reserved, renew);
      record.status = *c.record;
    }
    // The listener is taken out before settling, because settling is told only the relay and not
    // which listener closed.
    ASSERT_TRUE(relays.take_listener(1));
    // The 90 s are the retry delay, and only the pending reservation without another listener uses
    // them: its renewal time becomes now + 90 s.
    const auto settled = relays.settle_closed_listener(relay, now, "gone", 90s);
    EXPECT_EQ(settled.previous, c.record);
    EXPECT_EQ(settled.status, c.status);
    EXPECT_EQ(settled.renew_at, c.renew_at);
    const auto* record = relays.reservation(relay);
    // Settling a relay without a record still reports Expired, but must not create a record.
    ASSERT_EQ(record != nullptr, c.record.has_value());
    if (record != nullptr) {
      EXPECT_EQ(settled.reserved_for_ms, 60'000);
      EXPECT_EQ(record->status, c.status);
      EXPECT_EQ(record->renew_at, c.renew_at);
      EXPECT_EQ(record->last_error, "gone");
    }
  }
}

}  // namespace
}  // namespace halvo::p2p
