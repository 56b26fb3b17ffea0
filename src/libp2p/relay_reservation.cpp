/*
 * Holds a relay slot with one coroutine. start() checks the address and spawns run(), which loops
 * over an exchange on a fresh stream, a report of the granted addresses and a wait until renewal
 * is due or the connection ends. Leaving the loop leads to finish(), which drops the grant,
 * expires the reported addresses and closes the listener. close() only sets a flag and cancels the
 * wait, so run() does the ending when it next resumes. The state has no lock, hence the single
 * strand.
 */
#include "libp2p/relay_reservation.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/spawn_logged.h"
#include "core/try.h"
#include "libp2p/detail/timeout.h"
#include "libp2p/relay_client.h"

namespace halvo::libp2p {
namespace {

const core::Logger kLog{"halvo::libp2p::relay"};

}  // namespace

// A bad address is returned here before anything is spawned and fires no event; later failures
// arrive through on_closed.
Expected<std::shared_ptr<RelayReservation>> RelayReservation::start(
    std::shared_ptr<Connection> relay, const Multiaddr& listen_address,
    RelayReservationConfig config, RelayReservationEvents events) {
  HALVO_TRY_ASSIGN(const auto parsed, parse_circuit_listen_address(listen_address));
  if (parsed.relay != relay->remote_peer())
    return fail(ErrorKind::InvalidInput,
                fmt::format("listen address {} names another relay than {}",
                            listen_address.to_string(), relay->remote_peer().to_string()));
  std::shared_ptr<RelayReservation> reservation(
      new RelayReservation(relay, listen_address, config, std::move(events)));
  // run() catches what escapes it and closes the listener; spawn_logged logs anything else.
  core::spawn_logged(relay->executor(), reservation->run(), kLog, "relay reservation");
  return reservation;
}

// The timer's initializer reads relay_ and, through clock(), config_, so both must stay declared
// before wait_timer_.
RelayReservation::RelayReservation(std::shared_ptr<Connection> relay, Multiaddr listen_address,
                                   RelayReservationConfig config, RelayReservationEvents events)
    : relay_(std::move(relay)),
      listen_address_(std::move(listen_address)),
      config_(config),
      events_(std::move(events)),
      wait_timer_(std::make_unique<ClockTimer>(relay_->executor(), clock())) {}

const core::Clock& RelayReservation::clock() const noexcept {
  return config_.clock ? *config_.clock : core::SystemClock::instance();
}

void RelayReservation::close() {
  // Set before the cancel, because run() tells a close from a due renewal by this flag. During an
  // exchange the flag takes effect only once that exchange has answered or timed out.
  closing_ = true;
  wait_timer_->cancel();
}

Task<Expected<ReservationGrant>> RelayReservation::reserve_once() {
  // The connection is a parameter, not a capture, so the coroutine frame owns its reference.
  auto exchange = [](std::shared_ptr<Connection> relay) -> Task<Expected<ReservationGrant>> {
    const std::array<std::string, 1> hop{std::string(kCircuitHopProtocol)};
    auto opened = co_await relay->open_stream(hop);
    if (!opened)
      co_return std::unexpected(opened.error().with_context("relay hop stream"));
    auto grant = co_await reserve_on_stream(*opened->stream);
    if (!grant) {
      opened->stream->reset();
      co_return std::unexpected(grant.error());
    }
    (void)co_await opened->stream->close_write();
    co_return grant;
  };
  co_return co_await detail::with_timeout(exchange(relay_), config_.request_timeout,
                                          "relay reservation", clock());
}

Task<void> RelayReservation::run() {
  using namespace boost::asio::experimental::awaitable_operators;
  // Keeps the object alive across the suspensions below, even if the owner lets go.
  auto self = shared_from_this();
  bool renewed = false;
  try {
    for (;;) {
      auto grant = co_await reserve_once();
      // Tested before the grant, so a close during a failing exchange still ends without an error.
      if (closing_)
        break;
      if (!grant) {
        // A failed renewal is not retried: it ends the listener just as a failed first request
        // does.
        finish(grant.error());
        co_return;
      }
      grant_ = *grant;
      report_addresses(*grant);
      if (events_.on_accepted)
        events_.on_accepted(ReservationAccepted{relay_->remote_peer(), renewed, *grant});
      renewed = true;
      wait_timer_->expires_after(renewal_delay(*grant));
      // The first to finish cancels the other; index 0 is the timer, index 1 the session's end.
      auto woke = co_await (wait_timer_->wait() || relay_->session().wait_closed());
      if (closing_)
        break;
      if (woke.index() == 1) {
        finish(std::get<1>(woke).with_context("relay connection closed"));
        co_return;
      }
    }
  } catch (const std::exception& e) {
    finish(Error(ErrorKind::Io, fmt::format("relay reservation failed: {}", e.what())));
    co_return;
  }
  finish(std::nullopt);
}

// With the default settings, a grant expiring in 3600 s is renewed after 1800 s, one expiring in
// 600 s after 540 s, and one expiring in 30 s after the 1 s floor, since 30 - 60 is negative.
std::chrono::steady_clock::duration RelayReservation::renewal_delay(
    const ReservationGrant& grant) const {
  const auto now = clock().wall_now();
  const auto until_expiry = grant.expires_at - now - config_.expiry_margin;
  std::chrono::steady_clock::duration delay = config_.renew_after;
  if (until_expiry < delay)
    delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(until_expiry);
  // The smaller of the two, so a renew_after below min_renew_delay is not stretched.
  const std::chrono::steady_clock::duration floor =
      std::min<std::chrono::steady_clock::duration>(config_.renew_after, config_.min_renew_delay);
  return std::max(delay, floor);
}

// The listen addresses of a grant: the address listened on, and each address the relay says
// it is reachable at followed by /p2p-circuit.
void RelayReservation::report_addresses(const ReservationGrant& grant) {
  const auto& relay = relay_->remote_peer();
  std::vector<Multiaddr> wanted{listen_address_};
  for (const auto& addr : grant.relay_addrs) {
    if (addr.contains(Protocol::P2pCircuit))
      continue;
    const auto last = addr.last_peer_id();
    if (last && *last != relay)
      continue;
    Multiaddr circuit = addr.without_trailing_peer_id().with_peer_id(relay).with(
        Component{Protocol::P2pCircuit, {}});
    if (std::find(wanted.begin(), wanted.end(), circuit) == wanted.end())
      wanted.push_back(std::move(circuit));
  }
  // Only differences are reported: going from {A, B} to {A, C} expires B, then announces C, and an
  // unchanged renewal reports nothing.
  for (const auto& old : reported_) {
    if (std::find(wanted.begin(), wanted.end(), old) == wanted.end() &&
        events_.on_expired_listen_address)
      events_.on_expired_listen_address(old);
  }
  for (const auto& addr : wanted) {
    if (std::find(reported_.begin(), reported_.end(), addr) == reported_.end() &&
        events_.on_new_listen_address)
      events_.on_new_listen_address(addr);
  }
  reported_ = std::move(wanted);
}

void RelayReservation::finish(std::optional<Error> reason) {
  if (finished_)
    return;
  finished_ = true;
  // Reset before the callbacks, since the listener reads holds_reservation() to tell addresses
  // expiring at the end from those a renewal dropped.
  grant_.reset();
  auto reported = std::move(reported_);
  reported_.clear();
  if (events_.on_expired_listen_address) {
    for (const auto& addr : reported)
      events_.on_expired_listen_address(addr);
  }
  if (events_.on_closed)
    events_.on_closed(reason);
}

}  // namespace halvo::libp2p
