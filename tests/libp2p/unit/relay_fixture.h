// Helpers for the circuit relay tests: two upgraded connections over an in-memory pipe, and a
// wait for a condition that other coroutines on the same io_context make true.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/connection.h"
#include "libp2p/unit/pipe_fixture.h"

namespace halvo::libp2p::test {

inline Multiaddr addr(std::string_view text) {
  return Multiaddr::parse(text).value();
}

struct ConnectionPair {
  std::shared_ptr<Connection> dialer;    // outbound, remote peer = listener's identity
  std::shared_ptr<Connection> listener;  // inbound
};

// `dialer_id` dials `listener_id`, which is reachable at `listener_address`.
inline ConnectionPair connect_pair(asio::io_context& io, const Keypair& dialer_id,
                                   const Keypair& listener_id, const Multiaddr& listener_address) {
  auto [a, b] = make_pipe(io.get_executor());
  std::optional<Expected<std::shared_ptr<Connection>>> inbound;
  asio::co_spawn(
      io,
      [&, b = std::move(b)]() mutable -> Task<void> {
        inbound = co_await upgrade_inbound(std::move(b), listener_id, listener_address,
                                           addr("/ip4/192.0.2.10/tcp/5000"), UpgradeConfig{});
      },
      asio::detached);
  auto outbound = run_task(
      io, upgrade_outbound(std::move(a), dialer_id, listener_id.peer_id(),
                           addr("/ip4/192.0.2.10/tcp/5000"), listener_address, UpgradeConfig{}));
  io.restart();
  io.poll();
  if (!outbound || !inbound || !*inbound) {
    ADD_FAILURE() << "connection upgrade failed";
    throw std::runtime_error("connection upgrade failed");
  }
  return {std::move(*outbound), std::move(**inbound)};
}

// Waits (in 1 ms steps) until `done` holds or `limit` passes; false on time-out.
inline Task<bool> wait_until(std::function<bool()> done,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      co_return false;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace halvo::libp2p::test
