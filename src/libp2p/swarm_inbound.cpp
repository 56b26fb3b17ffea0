// Inbound TCP connections from their accept to their upgrade: the pending slot each takes
// (pending_admission.h), the eviction of a silent one to make room, the first-byte deadline and
// the checks before a connection is established.
#include "libp2p/swarm.h"

#include "libp2p/swarm_state.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/detail/timeout.h"
#include "libp2p/tcp_stream.h"

namespace halvo::libp2p {

namespace {

// Why a pending inbound upgrade ended early (see ConnectionCounter::admit_pending_incoming).
Error evicted_error(const ConnectionLimits& limits, bool within_share) {
  if (within_share) {
    return Error(ErrorKind::LimitExceeded,
                 fmt::format("evicted for a newer incoming connection: at most {} pending incoming "
                             "connections per remote address, and it had not sent a byte",
                             limits.max_pending_incoming_per_ip.value_or(0)));
  }
  return Error(ErrorKind::LimitExceeded,
               fmt::format("evicted for a newer incoming connection: at most {} pending incoming "
                           "connections, and its address group held the most of them",
                           limits.max_pending_incoming.value_or(0)));
}

}  // namespace

std::optional<Error> Swarm::make_room_for_pending(const asio::ip::address& remote) {
  // Whether a pending upgrade has sent a byte: its first-byte wait saw one, or one waits in its
  // socket now (the wait may not have run yet while the accept loop takes a burst).
  const PendingSpoke spoke = [this](PendingInboundId id) {
    auto it = pending_upgrades_.find(id);
    return it != pending_upgrades_.end() && it->second->has_spoken();
  };
  auto admission = counter_.admit_pending_incoming(remote, spoke);
  if (admission.refused)
    return admission.refused;
  if (admission.evict) {
    // The slot is free from now on; the evicted upgrade ends on its own strand turn.
    counter_.remove_pending_incoming(*admission.evict);
    auto it = pending_upgrades_.find(*admission.evict);
    if (it != pending_upgrades_.end()) {
      it->second->evict(admission.within_share);
      pending_upgrades_.erase(it);
    }
  }
  return std::nullopt;
}

Task<void> Swarm::upgrade_inbound_connection(std::unique_ptr<TcpStream> stream, ConnectionId id,
                                             Multiaddr local, Multiaddr remote,
                                             PendingInboundId pending,
                                             std::shared_ptr<PendingUpgrade> upgrade) {
  // Evicted before it ran: the upgrade does not start at all.
  if (upgrade->evicted) {
    emit(IncomingConnectionError{id, local, remote,
                                 evicted_error(config_.limits, upgrade->within_share)});
    co_return;
  }
  // An eviction from now on shuts the connection down, which ends the upgrade at whatever step.
  auto connection = co_await upgrade_inbound_stream(std::move(stream), local, remote, *upgrade);
  if (upgrade->evicted) {
    // Evicted as its upgrade was completing: the connection goes all the same.
    if (connection)
      co_await (*connection)->close();
    connection = std::unexpected(evicted_error(config_.limits, upgrade->within_share));
  } else {
    upgrade->release();
    counter_.remove_pending_incoming(pending);
    pending_upgrades_.erase(pending);
  }
  if (!connection) {
    emit(IncomingConnectionError{id, local, remote, connection.error()});
    co_return;
  }
  auto c = std::move(*connection);
  const auto refused = deny_inbound(*c);
  if (refused) {
    emit(IncomingConnectionError{id, local, remote, *refused});
    co_await c->close();
    co_return;
  }
  establish(std::move(c), id,
            ConnectedPoint{ConnectedPoint::Role::Listener, std::move(local), std::move(remote)});
}

std::optional<Error> Swarm::deny_inbound(const Connection& c) const {
  if (closed_)
    return Error(ErrorKind::ConnectionClosed, "swarm closed");
  if (c.remote_peer() == local_peer_id())
    return Error(ErrorKind::InvalidInput, "the remote is this node");
  return counter_.deny_established(c.remote_peer(), ConnectionDirection::Inbound);
}

Task<Expected<std::shared_ptr<Connection>>> Swarm::upgrade_inbound_stream(
    std::unique_ptr<TcpStream> stream, Multiaddr local, Multiaddr remote, PendingUpgrade& upgrade) {
  // A dialler speaks first (multistream-select), so a socket that stays silent past the
  // first-byte deadline is no dialler and gives its pending slot back long before the upgrade
  // time-out would. Readability also reports a close or reset, which the upgrade then sees.
  auto first_byte = [&]() -> Task<Expected<void>> {
    auto [wait_ec] = co_await stream->socket().async_wait(asio::socket_base::wait_read,
                                                          asio::as_tuple(asio::use_awaitable));
    if (wait_ec)
      co_return fail(ErrorKind::Io, "waiting for the first byte: " + wait_ec.message());
    co_return Expected<void>{};
  };
  auto spoke = co_await detail::with_timeout(
      first_byte(), config_.upgrade.inbound_first_byte_timeout, "inbound first byte", clock());
  if (!spoke)
    co_return std::unexpected(spoke.error());
  // From now on the upgrade reads what the socket holds: it counts as spoken, not silent.
  upgrade.spoke = true;
  auto connection =
      co_await upgrade_inbound(std::move(stream), identity_, local, remote, config_.upgrade);
  co_return connection;
}

}  // namespace halvo::libp2p
