// The TCP dial of a hole punch on loopback: it leaves from a port a listener already holds, and
// it upgrades in the role the hole punch gave it, the far end taking the other role.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/tcp_stream.h"
#include "libp2p/tcp_transport.h"
#include "libp2p/unit/pipe_fixture_impl.h"

namespace halvo::libp2p {
namespace {

using test::run_task;

// What each end of the punched connection saw; the connections close before the loop ends.
struct End {
  std::optional<ErrorKind> error;
  std::string message;
  std::optional<PeerId> remote;
  ConnectionDirection direction = ConnectionDirection::Outbound;
};
struct Ends {
  End near;
  End far;
};

Task<End> summarise(Expected<std::shared_ptr<Connection>> connection) {
  End out;
  if (!connection) {
    out.error = connection.error().kind();
    out.message = connection.error().message();
    co_return out;
  }
  out.remote = (*connection)->remote_peer();
  out.direction = (*connection)->direction();
  co_await (*connection)->close();
  co_return out;
}

// The far end accepts one connection and upgrades it as the dialling end when the near end
// punches as the listening end, and the other way round. With `port_held_elsewhere`, a socket
// without SO_REUSEADDR holds the near listener's port on another loopback address, as another
// program's can.
Ends punch(bool as_listener, const Keypair& near_key, const Keypair& far_key,
           const PeerId& expected, bool port_held_elsewhere = false) {
  asio::io_context io;
  // A listener of the near node on its port, as the swarm holds it.
  asio::ip::tcp::acceptor near_listener(io);
  near_listener.open(asio::ip::tcp::v4());
  near_listener.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  set_reuse_port(near_listener, ec);
  near_listener.bind({asio::ip::make_address("127.0.0.1"), 0});
  near_listener.listen();
  const std::uint16_t near_port = near_listener.local_endpoint().port();
  asio::ip::tcp::socket elsewhere(io);
  if (port_held_elsewhere) {
    elsewhere.open(asio::ip::tcp::v4());
    elsewhere.bind({asio::ip::make_address("127.0.0.2"), near_port});
  }

  asio::ip::tcp::acceptor far(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto far_address =
      Multiaddr::parse(fmt::format("/ip4/127.0.0.1/tcp/{}", far.local_endpoint().port())).value();
  UpgradeConfig config;
  config.upgrade_timeout = std::chrono::seconds(5);
  auto task = [&]() -> Task<Ends> {
    auto far_side = [&]() -> Task<Expected<std::shared_ptr<Connection>>> {
      auto [accept_ec, socket] = co_await far.async_accept(asio::as_tuple(asio::use_awaitable));
      if (accept_ec)
        co_return fail(ErrorKind::Io, accept_ec.message());
      // The near end left from the listener's port.
      EXPECT_EQ(socket.remote_endpoint().port(), near_port);
      auto stream = std::make_unique<TcpStream>(std::move(socket));
      Multiaddr local = stream->local_address();
      Multiaddr remote = stream->remote_address();
      if (as_listener)
        co_return co_await upgrade_outbound(std::move(stream), far_key, std::nullopt,
                                            std::move(local), std::move(remote), config);
      co_return co_await upgrade_inbound(std::move(stream), far_key, std::move(local),
                                         std::move(remote), config);
    };
    // Started now (an awaited co_spawn would wait to be awaited), collected after the dial.
    std::optional<Expected<std::shared_ptr<Connection>>> far_result;
    asio::co_spawn(io, far_side(),
                   [&](std::exception_ptr, Expected<std::shared_ptr<Connection>> r) {
                     far_result = std::move(r);
                   });
    auto near = co_await dial_tcp_from_listen_port(io.get_executor(), far_address,
                                                   near_listener.local_endpoint(), as_listener,
                                                   near_key, expected, config);
    // A dial that failed before it connected leaves the far end waiting for a connection that
    // will not come: closing its acceptor ends that wait, so the test fails instead of hanging.
    if (!near)
      far.close();
    while (!far_result)
      co_await asio::post(io, asio::use_awaitable);
    End near_end = co_await summarise(std::move(near));
    End far_end = co_await summarise(std::move(*far_result));
    co_return Ends{std::move(near_end), std::move(far_end)};
  };
  return run_task(io, task());
}

TEST(HolePunchDial, UpgradesInTheGivenRoleFromTheListenPort) {
  const Keypair near_key = Keypair::generate();
  const Keypair far_key = Keypair::generate();
  for (const bool as_listener : {false, true}) {
    SCOPED_TRACE(as_listener);
    auto ends = punch(as_listener, near_key, far_key, far_key.peer_id());
    ASSERT_FALSE(ends.near.error) << ends.near.message;
    ASSERT_FALSE(ends.far.error) << ends.far.message;
    EXPECT_EQ(ends.near.remote, far_key.peer_id());
    EXPECT_EQ(ends.far.remote, near_key.peer_id());
    EXPECT_EQ(ends.near.direction,
              as_listener ? ConnectionDirection::Inbound : ConnectionDirection::Outbound);
  }
}

// A punch leaves from the listener's own address: bound to every address it would conflict with
// the other socket and fail its bind with "Address already in use".
TEST(HolePunchDial, APortHeldOnAnotherAddressDoesNotStopThePunch) {
  const Keypair near_key = Keypair::generate();
  const Keypair far_key = Keypair::generate();
  auto ends = punch(false, near_key, far_key, far_key.peer_id(), true);
  ASSERT_FALSE(ends.near.error) << ends.near.message;
  ASSERT_FALSE(ends.far.error) << ends.far.message;
  EXPECT_EQ(ends.near.remote, far_key.peer_id());
}

TEST(HolePunchDial, AnotherPeerAtTheAddressIsRefusedInEitherRole) {
  const Keypair near_key = Keypair::generate();
  const Keypair far_key = Keypair::generate();
  const PeerId meant = Keypair::generate().peer_id();
  for (const bool as_listener : {false, true}) {
    SCOPED_TRACE(as_listener);
    auto ends = punch(as_listener, near_key, far_key, meant);
    EXPECT_EQ(ends.near.error, ErrorKind::WrongPeerId) << ends.near.message;
  }
}

}  // namespace
}  // namespace halvo::libp2p
