/*
 * Runs a relay reservation against a scripted relay at the other end of an in-memory connection
 * and checks what it reports to its owner. The relay coroutine and the reservation share one
 * io_context, which moves only while run_task drives it. A recorder collects the callbacks in
 * order, so the tests can compare whole event sequences from the first address to the close.
 * Timing is tested with short real intervals and with a manually advanced clock.
 */
#include "libp2p/relay_reservation.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "libp2p/unit/relay_fixture.h"

namespace halvo::libp2p {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::run_task;
using test::wait_until;

// The callbacks capture this, so a Recorder must stay in place and outlive the reservation; the
// tests declare it first for that reason.
struct Recorder {
  std::vector<ReservationAccepted> accepted;
  std::vector<std::string> events;  // "+addr", "-addr", "closed" / "closed: reason"
  // The outer optional is empty until on_closed runs; the inner one is empty when the close
  // carried no error.
  std::optional<std::optional<Error>> closed;

  RelayReservationEvents events_sink() {
    return RelayReservationEvents{
        .on_accepted = [this](const ReservationAccepted& a) { accepted.push_back(a); },
        .on_new_listen_address =
            [this](const Multiaddr& a) { events.push_back("+" + a.to_string()); },
        .on_expired_listen_address =
            [this](const Multiaddr& a) { events.push_back("-" + a.to_string()); },
        .on_closed =
            [this](const std::optional<Error>& e) {
              closed = e;
              events.push_back(e ? "closed: " + e->message() : "closed");
            },
    };
  }
};

// A relay that answers each RESERVE with `answer(n)` (n counts from 0).
void run_scripted_relay(asio::io_context& io, std::shared_ptr<Connection> relay_side,
                        std::function<HopMessage(int)> answer, int& requests) {
  // The lambda is passed uncalled, so co_spawn keeps it and its captures alive with the coroutine.
  // It holds requests by reference, so the caller's counter must exist for as long as the
  // io_context runs.
  asio::co_spawn(
      io,
      [relay_side, answer, &requests]() -> Task<void> {
        const std::array<std::string, 1> hop{std::string(kCircuitHopProtocol)};
        // Serves one stream at a time, so n follows the order in which requests arrive. The loop
        // ends when accept_stream fails.
        for (;;) {
          auto s = co_await relay_side->accept_stream(hop);
          if (!s)
            co_return;
          auto body = co_await read_circuit_frame(*s->stream);
          if (!body)
            continue;
          auto asked = decode_hop_message(*body);
          // Anything but a readable RESERVE is dropped without an answer and does not count in
          // requests.
          if (!asked || asked->type != HopType::Reserve)
            continue;
          (void)co_await write_circuit_frame(*s->stream, encode_hop_message(answer(requests++)));
          (void)co_await read_to_end(*s->stream, 16);
        }
      },
      asio::detached);
}

HopMessage grant(std::chrono::system_clock::time_point expires, std::vector<Multiaddr> addrs) {
  HopMessage m;
  m.type = HopType::Status;
  m.status = CircuitStatus::Ok;
  m.reservation = ReservationGrant{expires, std::move(addrs), {}, std::nullopt};
  // The first test compares an accepted grant with these same limits, so change both together.
  m.limit = CircuitLimit{120s, 131072};
  return m;
}

HopMessage refusal(CircuitStatus status) {
  HopMessage m;
  m.type = HopType::Status;
  m.status = status;
  return m;
}

// Members are initialised in the order declared, and later ones use earlier ones: pair needs io
// and both keys, r needs relay_id, listen needs r. With io first it is also destroyed last, after
// the connections that run on it.
struct Bench {
  asio::io_context io;
  Keypair me = Keypair::generate();
  Keypair relay_id = Keypair::generate();
  test::ConnectionPair pair =
      test::connect_pair(io, me, relay_id, addr("/ip4/203.0.113.5/tcp/4001"));
  std::string r = relay_id.peer_id().to_string();
  Multiaddr listen = addr("/ip4/203.0.113.5/tcp/4001/p2p/" + r + "/p2p-circuit");
};

// Reserved, renewed twice on the (shortened) renewal interval, then closed by its owner: the
// listen addresses come and go, renewals are marked, the relay sees one RESERVE per period.
TEST(RelayReservation, ReservesRenewsAndReportsItsAddresses) {
  Bench b;
  int requests = 0;
  // The expiry is an hour off and the renewal interval 20 ms, so the interval decides when
  // renewals go out.
  const auto far = std::chrono::system_clock::now() + 1h;
  run_scripted_relay(
      b.io, b.pair.listener,
      [&](int n) {
        // The relay announces a second address from the second grant on.
        std::vector<Multiaddr> addrs{addr("/ip4/203.0.113.5/tcp/4001/p2p/" + b.r)};
        if (n >= 1)
          addrs.push_back(addr("/dns4/relay.example/tcp/443/wss"));
        return grant(far, addrs);
      },
      requests);
  Recorder rec;
  RelayReservationConfig config;
  config.renew_after = 20ms;
  auto reservation = RelayReservation::start(b.pair.dialer, b.listen, config, rec.events_sink());
  ASSERT_TRUE(reservation.has_value()) << reservation.error().message();
  auto task = [&]() -> Task<bool> {
    // Three grants are the first reservation and two renewals.
    const bool renewed = co_await wait_until([&] { return rec.accepted.size() >= 3; });
    EXPECT_TRUE((*reservation)->holds_reservation());
    (*reservation)->close();
    const bool closed = co_await wait_until([&] { return rec.closed.has_value(); });
    co_return renewed&& closed;
  };
  ASSERT_TRUE(run_task(b.io, task()));
  ASSERT_GE(rec.accepted.size(), 3u);
  EXPECT_FALSE(rec.accepted[0].renewed);
  EXPECT_TRUE(rec.accepted[1].renewed);
  EXPECT_TRUE(rec.accepted[2].renewed);
  EXPECT_EQ(rec.accepted[0].relay, b.relay_id.peer_id());
  EXPECT_EQ(rec.accepted[0].grant.limit, (CircuitLimit{120s, 131072}));
  // Compared with the number of grants, not with 3, because the wait polls and another renewal may
  // get in before the close.
  EXPECT_EQ(requests, static_cast<int>(rec.accepted.size()));
  // The relay announced this address without a peer id; the reported one has the relay's id and
  // /p2p-circuit added.
  const std::string wss = "/dns4/relay.example/tcp/443/wss/p2p/" + b.r + "/p2p-circuit";
  // An address repeated in later grants is reported once only. On close the addresses are
  // withdrawn in the order they were announced, before the closing event.
  const std::vector<std::string> expected{"+" + b.listen.to_string(), "+" + wss,
                                          "-" + b.listen.to_string(), "-" + wss, "closed"};
  EXPECT_EQ(rec.events, expected);
  EXPECT_FALSE((*reservation)->holds_reservation());
  EXPECT_FALSE(*rec.closed);  // a close by the owner has no error
}

TEST(RelayReservation, RefusalOrLossOfTheRelayClosesTheListenerWithItsReason) {
  struct Row {
    const char* name;
    std::function<HopMessage(int)> answer;
    bool drop_relay_after_grant;
    const char* reason_part;
    // Number of grants that must be reported before the close.
    std::size_t accepted;
  };
  const auto far = std::chrono::system_clock::now() + 1h;
  const std::vector<Row> rows = {
      {"first reservation refused", [](int) { return refusal(CircuitStatus::ReservationRefused); },
       false, "ReservationReqDenied", 0},
      {"renewal over the relay's limits",
       [&](int n) {
         return n == 0 ? grant(far, {}) : refusal(CircuitStatus::ResourceLimitExceeded);
       },
       false, "ResourceLimitExceeded", 1},
      {"relay connection ends while the slot is held", [&](int) { return grant(far, {}); }, true,
       "relay connection closed", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b;
    int requests = 0;
    run_scripted_relay(b.io, b.pair.listener, row.answer, requests);
    Recorder rec;
    RelayReservationConfig config;
    // The dropped connection must be what ends the reservation, so renewal is moved an hour away
    // in that case. The others use 20 ms to reach a refused renewal quickly.
    config.renew_after = row.drop_relay_after_grant ? std::chrono::milliseconds(1h) : 20ms;
    auto reservation = RelayReservation::start(b.pair.dialer, b.listen, config, rec.events_sink());
    ASSERT_TRUE(reservation.has_value());
    auto task = [&]() -> Task<bool> {
      if (row.drop_relay_after_grant) {
        // The awaited result goes to a local: GCC 12 mishandles temporaries (here the
        // std::function) in a condition that awaits.
        const bool granted = co_await wait_until([&] { return !rec.accepted.empty(); });
        if (!granted)
          co_return false;
        // Aborts the relay's end; the owner is expected to see "relay connection closed", not the
        // text given here.
        b.pair.listener->session().abort(Error(ErrorKind::ConnectionClosed, "relay stopped"));
      }
      co_return co_await wait_until([&] { return rec.closed.has_value(); });
    };
    ASSERT_TRUE(run_task(b.io, task()));
    // The task has shown that on_closed ran; this checks that it carried an error, which the lines
    // below read.
    ASSERT_TRUE(*rec.closed);
    EXPECT_NE((*rec.closed)->message().find(row.reason_part), std::string::npos)
        << (*rec.closed)->message();
    EXPECT_EQ(rec.accepted.size(), row.accepted);
    // Every address that was reported is withdrawn before the close.
    std::vector<std::string> expected;
    // A grant that lists no addresses still reports the address the reservation was started with.
    if (row.accepted > 0)
      expected = {"+" + b.listen.to_string(), "-" + b.listen.to_string()};
    expected.push_back("closed: " + (*rec.closed)->message());
    EXPECT_EQ(rec.events, expected);
    EXPECT_FALSE((*reservation)->holds_reservation());
  }
}

// On virtual time: the renewal goes out exactly when it is due (the renewal interval, or the
// relay's expiry less the margin when that comes first), not a moment before, with no sleep.
TEST(RelayReservation, RenewsExactlyWhenDueOnVirtualTime) {
  struct Row {
    const char* name;
    std::chrono::seconds slot;  // how long each grant holds
    std::chrono::milliseconds due;
  };
  // With renew_after 30 min and a margin of 60 s, a 2 h slot is due at min(30, 119) = 30 min and a
  // 10 min slot at min(30, 9) = 9 min.
  const Row rows[] = {
      {"the renewal interval comes first", 2h, std::chrono::minutes(30)},
      {"the relay's expiry less the margin comes first", 10min, std::chrono::minutes(9)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b;
    int requests = 0;
    core::ManualClock clock(
        std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));
    // Expiry is counted from the virtual time of each request, so a renewal gets a full slot
    // again.
    run_scripted_relay(
        b.io, b.pair.listener, [&](int) { return grant(clock.wall_now() + row.slot, {}); },
        requests);
    Recorder rec;
    RelayReservationConfig config;
    config.renew_after = 30min;
    config.expiry_margin = 60s;
    config.clock = &clock;
    auto reservation = RelayReservation::start(b.pair.dialer, b.listen, config, rec.events_sink());
    ASSERT_TRUE(reservation.has_value());
    auto task = [&]() -> Task<void> {
      // The first grant must be in before the clock moves, since the due time counts from it.
      const bool granted = co_await wait_until([&] { return rec.accepted.size() == 1; });
      EXPECT_TRUE(granted);
      clock.advance(row.due - 1ms);
      // Many polling steps of the timer pass in real time; the clock is still short of the due
      // time, so no renewal may go out.
      const bool early = co_await wait_until([&] { return requests > 1; }, 30ms);
      EXPECT_FALSE(early) << "renewed before it was due";
      // Completes row.due exactly: 9 min less 1 ms, plus 1 ms.
      clock.advance(1ms);
      const bool renewed = co_await wait_until([&] { return rec.accepted.size() == 2; });
      EXPECT_TRUE(renewed);
      // The clock now stands still and the next renewal is a whole interval away, so there can be
      // no third request.
      EXPECT_EQ(requests, 2);
      (*reservation)->close();
      co_await wait_until([&] { return rec.closed.has_value(); });
    };
    run_task(b.io, task());
    ASSERT_EQ(rec.accepted.size(), 2u);
    EXPECT_TRUE(rec.accepted[1].renewed);
  }
}

TEST(RelayReservation, RefusesAddressesThatAreNoListenAddressOnThisRelay) {
  Bench b;
  const Keypair other = Keypair::generate();
  // In turn: the relay part names another peer, a destination peer follows the circuit, and the
  // circuit part is missing.
  for (const std::string& text :
       {"/ip4/203.0.113.5/tcp/4001/p2p/" + other.peer_id().to_string() + "/p2p-circuit",
        "/ip4/203.0.113.5/tcp/4001/p2p/" + b.r + "/p2p-circuit/p2p/" + other.peer_id().to_string(),
        "/ip4/203.0.113.5/tcp/4001/p2p/" + b.r}) {
    SCOPED_TRACE(text);
    // The io_context is not run here, so the error has to come from start itself, and empty
    // callbacks are enough.
    auto reservation = RelayReservation::start(b.pair.dialer, addr(text), {}, {});
    ASSERT_FALSE(reservation.has_value());
    EXPECT_EQ(reservation.error().kind(), ErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace halvo::libp2p
